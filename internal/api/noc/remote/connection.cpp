// Datacenter connections. The token is sealed before it is stored and
// unsealed for each remote call; it never reaches an answer, an audit
// detail, a log line or an error text, and no path here logs at all.
#include "internal/api/noc/remote/connection.h"

#include <cctype>
#include <map>
#include <utility>

#include "internal/api/audit.h"
#include "internal/api/noc/acting.h"
#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/auth/tokens.h"
#include "internal/crypto/envelope.h"
#include "internal/db/array.h"
#include "internal/db/db.h"
#include "internal/text/ascii.h"
#include "internal/text/go_text.h"
#include "internal/text/uuid.h"

namespace quorvel::api::noc::remote {

namespace {

// The control-plane row is kept when the connection is removed, so a second
// PUT finds it and keeps its id.
const char* const kSelectDatacenter = "SELECT 1 FROM datacenters WHERE id = $1";
// The conflict branch replaces only endpoints, so status stays as it was, and RETURNING yields the
// existing row's id; the freshly generated $1 is used only on a first insert. The credential
// upsert keys on whichever id comes back.
const char* const kUpsertControlPlane =
    "INSERT INTO control_planes (id, datacenter_id, status, endpoints) VALUES ($1, $2, 'unknown', $3::jsonb) "
    "ON CONFLICT (datacenter_id) DO UPDATE SET endpoints = EXCLUDED.endpoints RETURNING id";
// One credential per control plane: a later PUT overwrites the ciphertext, time and actor in place
// instead of adding a row.
const char* const kUpsertCredential =
    "INSERT INTO control_plane_credentials (control_plane_id, token_ciphertext, updated_at, updated_by) "
    "VALUES ($1, $2, now(), $3) ON CONFLICT (control_plane_id) DO UPDATE "
    "SET token_ciphertext = EXCLUDED.token_ciphertext, updated_at = EXCLUDED.updated_at, "
    "updated_by = EXCLUDED.updated_by";
// The LEFT JOIN keeps a plane without a credential, which then reads with has_credential false and
// a null updated_at. An empty ciphertext counts as no credential.
const char* const kSelectConnectionView =
    "SELECT cp.endpoints::text AS endpoints, cc.updated_at, "
    "coalesce(cc.token_ciphertext, '') <> '' AS has_credential "
    "FROM control_planes cp LEFT JOIN control_plane_credentials cc ON cc.control_plane_id = cp.id "
    "WHERE cp.datacenter_id = $1";
// Removes the credential of the datacenter's plane but leaves the plane row itself.
const char* const kDeleteCredential =
    "DELETE FROM control_plane_credentials WHERE control_plane_id IN "
    "(SELECT id FROM control_planes WHERE datacenter_id = $1)";
// Empties the list instead of deleting the row, so the plane id survives for a later PUT.
// firstHTTPSURL returns "" for "[]", so the datacenter resolves as not connected, and GET shows
// the local form.
const char* const kEmptyEndpoints = "UPDATE control_planes SET endpoints = '[]'::jsonb WHERE datacenter_id = $1";
// One read for any number of datacenters (the fleet fan-out resolves them
// all before its fetches start); control_planes_datacenter_id_key serves it.
const char* const kSelectConnections =
    "SELECT cp.datacenter_id::text AS datacenter_id, cp.endpoints::text AS endpoints, "
    "coalesce(cc.token_ciphertext, '') AS token_ciphertext "
    "FROM control_planes cp LEFT JOIN control_plane_credentials cc ON cc.control_plane_id = cp.id "
    "WHERE cp.datacenter_id = ANY($1::uuid[])";

// Checked by handleSetDCConnection, matching its "1..3" error text.
constexpr std::size_t kMaxEndpoints = 3;
constexpr const char* kErrSchemeRefused = "endpoints must be https (http only in dev or cluster-internal)";

// What the connection rules need of a URL, read as Go's url.Parse reads one
// (the peers' tools parse the same lists that way): the scheme in lower
// case and the authority's host with its port. nullopt where Go's parser
// fails; an opaque or relative URL parses with an empty host.
struct URLParts {
  std::string scheme;
  std::string host;
};

// Empty, or ':' followed only by digits. ":" alone passes, and no range is checked, so ":99999"
// passes too.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The bytes a host may hold unescaped (Go's shouldEscape in host mode) and
// well-formed percent escapes; bytes beyond ASCII pass.
bool validHostText(std::string_view host) {
  // Includes ':' and the brackets, so "[::1]:8443" passes as a whole.
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:[]<>\"";
  for (std::size_t i = 0; i < host.size(); ++i) {
    const auto c = static_cast<unsigned char>(host[i]);
    if (c >= 0x80 || std::isalnum(c) || kAllowed.find(static_cast<char>(c)) != std::string_view::npos) continue;
    // A '%' needs two hex digits after it, e.g. "a%41b" skips to the 'b'; a trailing "%4" fails.
    if (c == '%' && i + 2 < host.size() && isHex(host[i + 1]) && isHex(host[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// Control bytes anywhere fail the whole URL before any splitting.
std::optional<URLParts> parseURL(std::string_view u) {
  for (char c : u) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  // The fragment is dropped before the scheme scan, so a ':' inside it cannot become a scheme.
  u = u.substr(0, u.find('#'));
  URLParts out;
  std::string_view rest = u;
  for (std::size_t i = 0; i < u.size(); ++i) {
    const auto c = static_cast<unsigned char>(u[i]);
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // a colon with no scheme before it
      out.scheme = text::asciiLower(u.substr(0, i));
      rest = u.substr(i + 1);
    }
    break;
  }
  // The query is cut after the scheme, so "?" inside it never splits the scheme.
  rest = rest.substr(0, rest.find('?'));
  // Opaque form: "host:8443" yields scheme "host" and an empty host. Callers reject that because
  // the host is empty.
  if (!rest.starts_with('/')) {
    // Opaque ("host:8443" reads as scheme "host") or a relative path, whose
    // first segment may not hold a colon.
    if (out.scheme.empty() && rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return std::nullopt;
    }
    return out;
  }
  // A single-slash path like "https:/x" has no authority, so the host stays empty.
  if (!rest.starts_with("//")) return out;
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  std::string_view host = authority;
  // The last '@' ends userinfo, so an '@' inside a password does not leak into the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) host = authority.substr(at + 1);
  // In a bracketed literal the port comes after ']', e.g. "[::1]:8443". Without brackets the text
  // after the last ':' must be a port, so "h:x" fails.
  if (host.starts_with('[')) {
    auto close = host.rfind(']');
    if (close == std::string_view::npos || !validOptionalPort(host.substr(close + 1))) return std::nullopt;
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  if (!validHostText(host)) return std::nullopt;
  out.host = std::string(host);
  return out;
}

std::string trimmed(std::string_view s) { return std::string(text::goTrimSpace(s)); }

std::string_view stripQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// The stored list as texts; a stored value that is not a list of texts
// has none (the writer here stores only such lists).
std::vector<std::string> endpointList(std::string_view stored) {
  std::vector<std::string> out;
  std::optional<json::Json> parsed = json::parseJSONDocument(stored);
  if (!parsed || !parsed->is_array()) return out;
  for (const json::Json& item : *parsed) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// The unsealed token, or nullopt. The key provider may be a cloud KMS (a
// network call) and is never run on the I/O thread.
async::Task<std::vector<std::optional<std::string>>> unsealAll(const crypto::Envelope* envelope, ctx::Ctx c,
                                                               std::vector<std::string> sealed) {
  // One slot per sealed input, in input order, all nullopt until unsealed.
  std::vector<std::optional<std::string>> out(sealed.size());
  if (!envelope || sealed.empty()) co_return out;
  // Captures by reference; it finishes inside the offload await, while out and sealed are still
  // alive.
  auto openAll = [&] {
    for (std::size_t i = 0; i < sealed.size(); ++i) {
      crypto::Result<std::string> opened = envelope->UnwrapValue(c, sealed[i]);
      // An unwrap error or an empty plaintext leaves the slot nullopt, which callers read as not
      // connected.
      if (!opened.err && !opened.value.empty()) out[i] = std::move(opened.value);
    }
  };
  co_await async::offload(openAll);
  co_return out;
}

}  // namespace

// ---- the remote side's entry points ----

std::string firstHTTPSURL(std::string_view stored) {
  const std::string_view text = text::goTrimSpace(stored);
  // Shortcut for the empty forms; endpointList would also yield nothing for these.
  if (text.empty() || text == "[]" || text == "{}" || text == "null") return "";
  for (const std::string& item : endpointList(text)) {
    std::string_view piece = stripQuotes(text::goTrimSpace(item));
    std::optional<URLParts> u = parseURL(piece);
    // http is accepted here as well; the prod scheme rule is applied only when
    // handleSetDCConnection stores the list.
    if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https")) continue;
    if (piece.ends_with('/')) piece.remove_suffix(1);
    return std::string(piece);
  }
  return "";
}

bool isClusterInternal(std::string_view host) {
  // Everything after the last ':' is cut as a port: "API.ns.SVC:8443" gives "api.ns.svc", which is
  // true. "[::1]:8443" gives "[::1]", which is false.
  std::string h = text::asciiLower(text::goTrimSpace(host));
  if (auto colon = h.rfind(':'); colon != std::string::npos) h.resize(colon);
  return h == "localhost" || h.ends_with(".svc") || h.ends_with(".cluster.local") || h.ends_with(".svc.cluster.local");
}

async::Task<std::vector<std::optional<remoteConnection>>> resolveConnections(Server& s, ctx::Ctx c,
                                                                            std::vector<std::string> datacenterIDs) {
  // One slot per requested id, in request order, even for duplicates or unparsable ids.
  std::vector<std::optional<remoteConnection>> out(datacenterIDs.size());
  const crypto::Envelope* envelope = s.envelope();
  // Without an envelope nothing could be unsealed, so the database is not read at all.
  if (!envelope || datacenterIDs.empty()) co_return out;

  db::ArrayText ids;
  std::vector<std::string> canonical;
  for (const std::string& id : datacenterIDs) {
    std::optional<std::string> parsed = text::parseUUID(id);
    // An unparsable id keeps an empty slot that matches no row, so its position stays nullopt;
    // only parsed ids go into the query array.
    canonical.push_back(parsed.value_or(""));
    if (parsed) ids.add(std::string_view(*parsed));
  }
  db::Result rows;
  try {
    const db::Params params{ids.param()};
    rows = co_await s.pool().exec(c, kSelectConnections, params);
  } catch (const std::exception&) {
    warnBestEffortFailed(s.logger(), "datacenter connections read");
    // A failed read is a datacenter that is not connected, like any other.
    co_return out;
  }

  // datacenter_id is unique in control_planes, so each id maps to at most one row.
  std::map<std::string, std::pair<std::string, std::string>> byID;  // id -> endpoint, sealed token
  const int idCol = rows.column("datacenter_id"), endpointsCol = rows.column("endpoints"),
            tokenCol = rows.column("token_ciphertext");
  for (int i = 0; i < rows.rows(); ++i) {
    std::string endpoint = firstHTTPSURL(rows.view(i, endpointsCol));
    std::string sealed = rows.str(i, tokenCol);
    // Rows without a usable endpoint or a stored credential are dropped here, before any unseal
    // work.
    if (endpoint.empty() || sealed.empty()) continue;
    byID.emplace(rows.str(i, idCol), std::make_pair(std::move(endpoint), std::move(sealed)));
  }
  // sealed and positions run in parallel, so tokens[k] belongs to out[positions[k]]. A duplicated
  // id is unsealed once per occurrence.
  std::vector<std::string> sealed;
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < canonical.size(); ++i) {
    auto it = byID.find(canonical[i]);
    if (it == byID.end()) continue;
    sealed.push_back(it->second.second);
    positions.push_back(i);
  }
  std::vector<std::optional<std::string>> tokens = co_await unsealAll(envelope, c, std::move(sealed));
  for (std::size_t k = 0; k < positions.size(); ++k) {
    if (!tokens[k]) continue;
    const std::size_t i = positions[k];
    out[i] = remoteConnection{canonical[i], byID.at(canonical[i]).first, std::move(*tokens[k])};
  }
  co_return out;
}

async::Task<std::optional<remoteConnection>> resolveConnection(Server& s, ctx::Ctx c, std::string datacenterID) {
  std::vector<std::string> one{std::move(datacenterID)};
  std::vector<std::optional<remoteConnection>> got = co_await resolveConnections(s, std::move(c), std::move(one));
  // front() always exists, since exactly one id went in.
  co_return std::move(got.front());
}

// An operator's id, or "" without one. For a service-token caller a non-empty relayed actor
// replaces it.
std::string remoteActor(const Request& r) {
  std::optional<model::operatorIdentity> caller = operatorFrom(r);
  std::string actor = caller ? caller->ID : "";
  if (isServiceToken(r)) {
    std::string relayed = auditNocActor(r);
    if (!relayed.empty()) actor = std::move(relayed);
  }
  return actor;
}

// A new HTTP client per call, limited by the server's RemoteCall timeout.
nocremote::Client clientOf(const Server& s, const remoteConnection& conn, std::string actor) {
  httpclient::Options options = nocremote::httpOptions();
  options.timeout = s.outbound().RemoteCall;
  nocremote::Client client;
  client.HTTP = httpclient::Client(options);
  client.Endpoint = conn.Endpoint;
  client.Token = conn.Token;
  client.Actor = std::move(actor);
  return client;
}

async::Task<std::optional<nocremote::Client>> remoteClient(Server& s, const Request& r, std::string datacenterID) {
  std::optional<remoteConnection> conn = co_await resolveConnection(s, r.ctx, std::move(datacenterID));
  if (!conn) co_return std::nullopt;
  co_return clientOf(s, *conn, remoteActor(r));
}

// ---- handlers ----

async::Task<void> handleSetDCConnection(Server& s, Response& w, Request& r) {
  const model::operatorIdentity caller = actingOperator(r, kUnauthorized);
  const std::string id = requirePathUUID(r, "id", "bad datacenter id");

  std::vector<std::string> endpoints;
  std::string token;
  JsonRecord body;
  body.field("endpoints", &endpoints).field("token", &token);
  co_await requireJSON(r, body);

  // The count is checked before any URL, so an empty or four-item list fails without parsing.
  if (endpoints.empty() || endpoints.size() > kMaxEndpoints) throw ClientError(400, "provide 1..3 endpoint URLs");
  const bool prod = s.cfg().Env == "prod";
  for (const std::string& endpoint : endpoints) {
    // Only the check trims; the list stores endpoints as sent, and firstHTTPSURL trims each again
    // when resolving.
    std::optional<URLParts> u = parseURL(text::goTrimSpace(endpoint));
    if (!u || u->host.empty()) throw ClientError(400, "bad endpoint URL");
    const bool allowed = u->scheme == "https" || (u->scheme == "http" && (!prod || isClusterInternal(u->host)));
    if (!allowed) throw ClientError(400, kErrSchemeRefused);
  }
  const std::string plainToken = trimmed(token);
  if (plainToken.empty()) throw ClientError(400, "service token required");
  // Both checks come before any database access, so a refused request writes nothing.
  if (!s.envelope()) throw ClientError(400, "server has no credential envelope (set QUORVEL_MASTER_KEY)");

  bool exists = false;
  try {
    const db::Params params{id};
    // A failed lookup is treated like a missing row and answers 404.
    exists = !(co_await s.pool().exec(r.ctx, kSelectDatacenter, params)).empty();
  } catch (const std::exception&) {
    warnBestEffortFailed(s.logger(), "datacenter connect: datacenter lookup");
    exists = false;
  }
  if (!exists) throw ClientError(404, "datacenter not found");

  // Sealing happens before the transaction, so a sealing failure leaves stored rows untouched.
  crypto::Result<Server::StoredSecret> sealed = co_await s.wrapSecret(r.ctx, plainToken);
  if (sealed.err) throw ClientError(500, "cannot seal credential");

  json::Json list = json::Json::array();
  for (const std::string& endpoint : endpoints) list.push_back(endpoint);
  {
    // The plane and its credential are written in one transaction, the credential keyed on the
    // plane id just returned.
    db::Tx tx = co_await s.pool().begin(r.ctx);
    const db::Params planeRow{auth::newUUID(), id, json::dumpText(list)};
    db::Result plane = co_await tx.queryRow(kUpsertControlPlane, planeRow);
    const db::Params credentialRow{plane.str(0, "id"), sealed.value.text, caller.ID};
    co_await tx.exec(kUpsertCredential, credentialRow);
    co_await tx.commit();
  }

  // The audit detail lists endpoints only; the token never appears.
  nlohmann::json detail{{"endpoints", endpoints}};
  co_await audit(s, r, "operator", caller.ID, "noc.dc-connection.set", "datacenter", id, "ok", std::move(detail));
  writeJSON(w, 200, json::Json{{"datacenter", id}, {"endpoints", list}});
}

async::Task<void> handleGetDCConnection(Server& s, Response& w, Request& r) {
  const std::string id = requirePathUUID(r, "id", "bad datacenter id");
  db::Result row;
  try {
    const db::Params params{id};
    row = co_await s.pool().exec(r.ctx, kSelectConnectionView, params);
  } catch (const std::exception&) {
    warnBestEffortFailed(s.logger(), "datacenter connection read");
    // A failed read, an unknown id and an emptied list all end in the same local answer.
    row = db::Result();  // a failed read shows the local form
  }
  std::vector<std::string> endpoints;
  if (!row.empty()) endpoints = endpointList(row.str(0, "endpoints"));
  if (endpoints.empty()) {
    writeJSON(w, 200,
              json::Json{{"datacenter", id}, {"endpoints", json::Json::array()}, {"has_credential", false},
                         {"mode", "local"}});
    co_return;
  }
  // Null when no credential row joined.
  json::Json updatedAt = row.isNull(0, "updated_at") ? json::Json(nullptr)
                                                    : json::Json(jsonTimeOf(row.str(0, "updated_at")));
  writeJSON(w, 200,
            json::Json{{"datacenter", id},
                       {"endpoints", endpoints},
                       {"has_credential", row.boolean(0, "has_credential")},
                       {"updated_at", std::move(updatedAt)},
                       {"mode", "remote"}});
}

async::Task<void> handleDeleteDCConnection(Server& s, Response& w, Request& r) {
  const model::operatorIdentity caller = actingOperator(r, kUnauthorized);
  const std::string id = requirePathUUID(r, "id", "bad datacenter id");
  // Two statements without a common transaction: a failure between them
  // leaves endpoints without a credential, which resolves as not connected.
  const db::Params params{id};
  co_await s.pool().exec(r.ctx, kDeleteCredential, params);
  co_await s.pool().exec(r.ctx, kEmptyEndpoints, params);
  // Audited only after both statements have run; a throw from either skips it.
  co_await audit(s, r, "operator", caller.ID, "noc.dc-connection.delete", "datacenter", id, "ok");
  writeJSON(w, 200, json::Json{{"mode", "local"}});
}

}  // namespace quorvel::api::noc::remote
