// Signed component releases. The signature is checked against the key the
// publisher sends: publishers are authenticated operators, and the node
// agents check the artifact against the signature again before installing.
#include "internal/api/noc/releases/releases.h"

#include <string>
#include <utility>

#include "internal/api/audit.h"
#include "internal/api/noc/acting.h"
#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/row_stream.h"
#include "internal/api/server.h"
#include "internal/api/values.h"
#include "internal/auth/tokens.h"
#include "internal/crypto/ed25519.h"
#include "internal/db/db.h"
#include "internal/db/json_cells.h"
#include "internal/text/ascii.h"
#include "internal/text/go_text.h"

namespace quorvel::api::noc::releases {

namespace {

// Binds fifteen parameters in the column order given, $1 to $15. The signature is stored
// lowercased, and created_by takes whatever recordedOperator returned. A unique violation on
// insert becomes the 409 in handleCreateRelease.
const char* const kInsertRelease =
    "INSERT INTO releases (id, version, component, os, arch, sha256, bytes, artifact_uri, protocol_min, "
    "protocol_max, schema_compatibility, signing_key_id, signature, channel, created_by) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15)";
// An empty filter matches every row.
const char* const kListReleases =
    "SELECT id, version, component, os, arch, sha256, bytes, artifact_uri, protocol_min, protocol_max, "
    "schema_compatibility, signing_key_id, channel, created_at FROM releases "
    "WHERE ($1 = '' OR component = $1) AND ($2 = '' OR channel = $2) AND ($3 = '' OR version = $3) "
    "ORDER BY created_at DESC LIMIT 200";

// These names and forms follow the columns of kListReleases one for one, and writeRowsJSON uses
// them to shape each row. The query never selects the signature, so the list cannot show it.
constexpr db::JSONField kReleaseFields[] = {
    {"id", db::JSONForm::text},
    {"version", db::JSONForm::text},
    {"component", db::JSONForm::text},
    {"os", db::JSONForm::text},
    {"arch", db::JSONForm::text},
    {"sha256", db::JSONForm::text},
    {"bytes", db::JSONForm::integer},
    {"artifact_uri", db::JSONForm::text},
    {"protocol_min", db::JSONForm::integer},
    {"protocol_max", db::JSONForm::integer},
    {"schema_compatibility", db::JSONForm::text},
    {"signing_key_id", db::JSONForm::text},
    {"channel", db::JSONForm::text},
    {"created_at", db::JSONForm::time},
};

// This is 2 << 30 = 2147483648 bytes, or 2 GiB. It is an inclusive upper bound: a bytes value of
// exactly 2147483648 is accepted.
constexpr int64_t kMaxArtifactBytes = int64_t{2} << 30;
// This limit is on size(), which counts bytes rather than characters. A version made of multi-byte
// characters therefore reaches the limit before 64 characters.
constexpr std::size_t kMaxVersionBytes = 64;
constexpr std::string_view kHTTPSPrefix = "https://";

// Text made only of whitespace counts as blank, because goTrimSpace reduces it to empty.
bool blank(std::string_view s) { return text::goTrimSpace(s).empty(); }

// Uppercase hex fails this check. handleCreateRelease trims and lowercases sha256 before calling
// it, so a digest sent in uppercase still passes.
bool isLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The first field of the signed text holding a line break. One would shift
// the text's lines, so that two different releases could share a canonical
// text, and with it a signature.
std::optional<std::string_view> fieldWithLineBreak(const ReleaseManifest& m) {
  // Only the text fields are checked. bytes and the protocol bounds reach the canonical text
  // through std::to_string, which cannot produce a line break.
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"component", &m.component}, {"version", &m.version},
      {"os", &m.os},               {"arch", &m.arch},
      {"sha256", &m.sha256},       {"artifact_uri", &m.artifactURI},
      {"schema_compatibility", &m.schemaCompatibility}};
  // Fields are tested in the listed order. If both component and version hold a line break, the
  // error names component.
  for (const auto& [name, value] : fields) {
    if (value->find_first_of("\r\n") != std::string::npos) return name;
  }
  return std::nullopt;
}

}  // namespace

// The line order is component, version, os, arch, sha256, bytes, artifact_uri, protocol_min,
// protocol_max, schema_compatibility. Publishers sign exactly this text, so reordering it
// invalidates every existing signature. Example: component "agent", version "1.2.3", linux, amd64,
// bytes 1024, protocols 1 and 2 give
// "release-manifest/v1\nagent\n1.2.3\nlinux\namd64\n<sha>\n1024\n<uri>\n1\n2\n<schema>\n".
std::string releaseCanonical(const ReleaseManifest& m) {
  std::string out = "release-manifest/v1\n";
  for (const std::string& line :
       {m.component, m.version, m.os, m.arch, m.sha256, std::to_string(m.bytes), m.artifactURI,
        std::to_string(m.protocolMin), std::to_string(m.protocolMax), m.schemaCompatibility}) {
    out += line;
    out += '\n';
  }
  return out;
}

std::optional<std::string> verifyReleaseSignature(std::string_view publicKeyHex, std::string_view signatureHex,
                                                  std::string_view canonical) {
  // The key must decode from hex to exactly 32 bytes before the strength check runs. The signature
  // must decode to 64 bytes.
  const auto key = text::hexDecode(publicKeyHex);
  if (!key || key->size() != 32 || !crypto::ed25519KeyStrong(*key)) return "bad signing public key";
  const auto sig = text::hexDecode(signatureHex);
  if (!sig || sig->size() != 64) return "bad signature encoding";
  if (!crypto::ed25519VerifyStrict(*key, *sig, canonical)) return "signature mismatch";
  return std::nullopt;
}

// Order of work: decode the body, fill defaults, validate, verify the signature over the
// normalized manifest, insert, audit, then answer 201 with the new id.
async::Task<void> handleCreateRelease(Server& s, Response& w, Request& r) {
  const model::operatorIdentity caller = actingOperator(r, kUnauthorized);

  ReleaseManifest m;
  std::string signingKeyID, publicKey, signature, channel;
  JsonRecord body;
  body.field("component", &m.component)
      .field("version", &m.version)
      .field("os", &m.os)
      .field("arch", &m.arch)
      .field("sha256", &m.sha256)
      .field("bytes", &m.bytes)
      .field("artifact_uri", &m.artifactURI)
      .field("protocol_min", &m.protocolMin)
      .field("protocol_max", &m.protocolMax)
      .field("schema_compatibility", &m.schemaCompatibility)
      .field("signing_key_id", &signingKeyID)
      .field("signing_public_key", &publicKey)
      .field("signature", &signature)
      .field("channel", &channel);
  co_await requireJSON(r, body);

  if (!releaseComponents.contains(m.component)) throw ClientError(400, "unknown component");
  // The defaults are filled in before the canonical text is built. A publisher who omits os or
  // arch must therefore sign "linux" and "amd64".
  if (m.os.empty()) m.os = "linux";
  if (m.arch.empty()) m.arch = "amd64";
  if (channel.empty()) channel = "stable";
  if (channel != "stable" && channel != "candidate") throw ClientError(400, "channel must be stable|candidate");
  if (blank(m.version) || m.version.size() > kMaxVersionBytes) {
    throw ClientError(400, "version required (max 64 chars)");
  }
  // sha256 is trimmed and lowercased before the check and before signing. The signed text and the
  // stored row both hold this normalized form.
  m.sha256 = text::asciiLower(text::goTrimSpace(m.sha256));
  if (!isLowerHex64(m.sha256)) throw ClientError(400, "sha256 must be 64 hex chars");
  if (m.bytes < 1 || m.bytes > kMaxArtifactBytes) throw ClientError(400, "bytes must be 1..2GiB");
  if (!m.artifactURI.starts_with(kHTTPSPrefix)) throw ClientError(400, "artifact_uri must be https");
  if (m.protocolMin < 1 || m.protocolMax < m.protocolMin) throw ClientError(400, "invalid protocol range");
  // The public key is not tested for blankness here. A missing or malformed key fails in
  // verifyReleaseSignature as "bad signing public key".
  if (blank(signingKeyID) || blank(signature)) {
    throw ClientError(400, "signature and signing_key_id required (SHA256 alone does not authenticate the publisher)");
  }
  // This check runs after defaults and normalization, so it sees exactly the values that go into
  // the canonical text.
  if (auto field = fieldWithLineBreak(m)) {
    throw ClientError(400, std::string(*field) + " must not contain line breaks");
  }
  // The signature is verified against the text as sent. Only the stored copy is lowercased, below.
  if (auto cause = verifyReleaseSignature(publicKey, signature, releaseCanonical(m))) {
    throw ClientError(400, "release signature invalid: " + *cause);
  }

  const std::string id = auth::newUUID();
  const std::optional<std::string> createdBy = recordedOperator(r, caller);
  try {
    const db::Params params{id,
                            m.version,
                            m.component,
                            m.os,
                            m.arch,
                            m.sha256,
                            static_cast<long long>(m.bytes),
                            m.artifactURI,
                            static_cast<long long>(m.protocolMin),
                            static_cast<long long>(m.protocolMax),
                            m.schemaCompatibility,
                            signingKeyID,
                            text::asciiLower(signature),
                            channel,
                            createdBy};
    // The insert goes through the pool with no explicit transaction, so a single statement creates
    // the release.
    co_await s.pool().exec(r.ctx, kInsertRelease, params);
  } catch (const db::Error& e) {
    // The only unique key besides the fresh id: component, version, os, arch.
    if (e.isUniqueViolation()) throw ClientError(409, "release already published");
    // Any database error other than a unique violation propagates unchanged.
    throw;
  }
  nlohmann::json detail{{"component", m.component}, {"version", m.version}, {"channel", channel}};
  // The audit happens only once the insert has succeeded.
  co_await audit(s, r, "operator", caller.ID, "noc.release.publish", "release", id, "ok", std::move(detail));
  writeJSON(w, 201, nlohmann::ordered_json{{"id", id}});
}

async::Task<void> handleListReleases(Server& s, Response& w, Request& r) {
  // The filters bind to $1, $2 and $3 in this order. An empty value turns its condition off in the
  // SQL, so a request with no filters lists the 200 newest releases.
  const db::Params filters{r.query("component"), r.query("channel"), r.query("version")};
  db::Result rows = co_await s.pool().exec(r.ctx, kListReleases, filters);
  // Each row is streamed with kReleaseFields, which formats created_at as a time and the size and
  // protocol columns as integers.
  co_await writeRowsJSON(w, r, 200, std::move(rows), kReleaseFields);
}

}  // namespace quorvel::api::noc::releases
