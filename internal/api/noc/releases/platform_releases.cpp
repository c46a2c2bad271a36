// Platform releases and release policies. A platform release's signature is
// stored and shown, not verified: no key or canonical text is defined for
// it, and `signed` records only that one was supplied. Nothing here issues
// work; rollouts deliver component releases one at a time.
#include "internal/api/noc/releases/platform_releases.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/audit.h"
#include "internal/api/noc/acting.h"
#include "internal/api/noc/releases/rollout_helpers.h"
#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/row_stream.h"
#include "internal/api/server.h"
#include "internal/api/values.h"
#include "internal/auth/tokens.h"
#include "internal/db/db.h"
#include "internal/db/json_cells.h"
#include "internal/json/json.h"
#include "internal/text/ascii.h"
#include "internal/text/go_text.h"
#include "internal/text/uuid.h"

namespace quorvel::api::noc::releases {

namespace {

// How many of the named component releases exist, and how many of those
// carry another version than the platform's.
const char* const kCountLinkedReleases =
    "SELECT count(*) AS found, count(*) FILTER (WHERE version <> $2) AS other_version FROM releases "
    "WHERE id = ANY($1::uuid[])";
// The manifest arrives as JSON text and is cast to jsonb by the database. A second release with
// the same platform_version fails on its unique key, which the handler turns into 409.
const char* const kInsertPlatformRelease =
    "INSERT INTO platform_releases (id, platform_version, git_commit, source_fingerprint, manifest, signature, "
    "signing_key_id, signed, channel, created_by) VALUES ($1, $2, $3, $4, $5::jsonb, $6, $7, $8, $9, $10)";
// unnest expands the id array into one row per element, each paired with the same platform release
// id; three ids give three link rows.
const char* const kInsertLinks =
    "INSERT INTO platform_release_components (platform_release_id, release_id) "
    "SELECT $1::uuid, unnest($2::uuid[])";
// Newest first, at most 100 rows. The component count comes from a per-row subquery, so a release
// shows its number of linked component releases without a join.
const char* const kListPlatformReleases =
    "SELECT p.id, p.platform_version, p.channel, p.signed, p.signing_key_id, p.git_commit, "
    "(SELECT count(*) FROM platform_release_components c WHERE c.platform_release_id = p.id) AS components, "
    "p.created_at "
    "FROM platform_releases p ORDER BY p.created_at DESC LIMIT 100";
// The manifest is read back as text so the handler can embed it in the answer as JSON again. The
// lookup is by version, not by id.
const char* const kSelectPlatformRelease =
    "SELECT id, platform_version, channel, git_commit, source_fingerprint, manifest::text AS manifest, signature, "
    "signing_key_id, signed, created_at FROM platform_releases WHERE platform_version = $1";
// Rows are sorted by component, then os, then arch, although only component is returned, so builds
// of one component for different targets stay in a stable order.
const char* const kSelectLinkedReleases =
    "SELECT r.id, r.component, r.version, r.artifact_uri, r.sha256 FROM platform_release_components c "
    "JOIN releases r ON r.id = c.release_id WHERE c.platform_release_id = $1 ORDER BY r.component, r.os, r.arch";

// The EXISTS guard makes the SELECT produce no row for an unknown datacenter, so nothing is
// inserted and zero rows are affected, which the handler answers with 404. On conflict every
// policy field and updated_at are replaced.
const char* const kUpsertPolicy =
    "INSERT INTO datacenter_release_policy (datacenter_id, channel, desired_platform_version, pinned, updated_by) "
    "SELECT $1::uuid, $2::text, $3::text, $4::boolean, $5::uuid WHERE EXISTS (SELECT 1 FROM datacenters WHERE id = $1) "
    "ON CONFLICT (datacenter_id) DO UPDATE SET channel = EXCLUDED.channel, "
    "desired_platform_version = EXCLUDED.desired_platform_version, pinned = EXCLUDED.pinned, "
    "updated_by = EXCLUDED.updated_by, updated_at = now()";
const char* const kSelectPolicy =
    "SELECT channel, desired_platform_version, pinned FROM datacenter_release_policy WHERE datacenter_id = $1";
// The channel's newest release by creation time, used when a policy names no desired version.
const char* const kNewestOnChannel =
    "SELECT platform_version FROM platform_releases WHERE channel = $1 ORDER BY created_at DESC LIMIT 1";

// Each entry names a column of kListPlatformReleases and the JSON form its cell takes when
// writeRowsJSON streams the rows.
constexpr db::JSONField kListFields[] = {
    {"id", db::JSONForm::text},
    {"platform_version", db::JSONForm::text},
    {"channel", db::JSONForm::text},
    {"signed", db::JSONForm::boolean},
    {"signing_key_id", db::JSONForm::text},
    {"git_commit", db::JSONForm::text},
    {"components", db::JSONForm::integer},
    {"created_at", db::JSONForm::time},
};

// Shared by publishing and by setting a policy, which both check a channel against the same list.
const char* const kErrChannel = "channel must be candidate|beta|stable|hotfix";

// An exact, case-sensitive match against platformChannels: "Stable" is rejected.
bool isPlatformChannel(const std::string& channel) {
  return std::find(platformChannels.begin(), platformChannels.end(), channel) != platformChannels.end();
}

}  // namespace

// Every check that needs no database runs first. The counting query then runs outside the
// transaction, and the two inserts run inside it. The audit entry is written only after a commit.
async::Task<void> handleCreatePlatformRelease(Server& s, Response& w, Request& r) {
  const model::operatorIdentity caller = actingOperator(r, kUnauthorized);
  std::string version, gitCommit, fingerprint, signature, signingKeyID, channel;
  nlohmann::ordered_json manifest;
  std::vector<std::string> releaseIDs;
  bool allowUnsigned = false;
  JsonRecord body;
  body.field("platform_version", &version)
      .field("git_commit", &gitCommit)
      .field("source_fingerprint", &fingerprint)
      .field("manifest", &manifest)
      .field("signature", &signature)
      .field("signing_key_id", &signingKeyID)
      .field("channel", &channel)
      .field("release_ids", &releaseIDs)
      .field("allow_unsigned", &allowUnsigned);
  co_await requireJSON(r, body);

  if (!matches(semverPattern, version)) throw ClientError(400, "platform_version must be semver X.Y.Z");
  // A publish without a channel lands on candidate, while a policy without one follows stable.
  if (channel.empty()) channel = "candidate";
  if (!isPlatformChannel(channel)) throw ClientError(400, kErrChannel);
  if (releaseIDs.empty()) throw ClientError(400, "release_ids must link at least one component release");
  // A signature of only whitespace counts as none, so it needs allow_unsigned. A non-blank
  // signature is accepted whether or not allow_unsigned is set.
  const bool isSigned = !text::goTrimSpace(signature).empty();
  if (!allowUnsigned && !isSigned) {
    throw ClientError(400, "signature required (unsigned bundles need allow_unsigned)");
  }
  // One unparsable id rejects the whole request before any query runs.
  std::vector<std::string> ids;
  for (const std::string& raw : releaseIDs) {
    auto id = text::parseUUID(raw);
    if (!id) throw ClientError(400, "bad release id");
    ids.push_back(*id);
  }
  // One query answers both checks. The version check comes first, so a request with a
  // wrong-version release and a missing one gets 400, not 404. Example: ids for releases at 1.4.0,
  // 1.4.0 and 1.3.9 with version 1.4.0 give other_version 1, so 400.
  const db::Params count{uuidArray(ids), version};
  db::Result counted = co_await s.pool().exec(r.ctx, kCountLinkedReleases, count);
  if (counted.i64(0, "other_version") > 0) {
    throw ClientError(400, "all linked releases must have version == platform_version (unified release)");
  }
  // A repeated id counts once, so it lands here too.
  if (counted.i64(0, "found") != static_cast<long long>(ids.size())) {
    throw ClientError(404, "one or more component releases not found");
  }

  // The id is made before the transaction so the links, the audit entry and the answer all use the
  // same value.
  const std::string id = auth::newUUID();
  try {
    db::Tx tx = co_await s.pool().begin(r.ctx);
    // The signature is stored lower-cased (ASCII only), and signed records whether a non-blank one
    // was sent.
    const db::Params row{id,
                         version,
                         gitCommit,
                         fingerprint,
                         json::dumpText(manifest),
                         text::asciiLower(signature),
                         signingKeyID,
                         isSigned,
                         channel,
                         recordedOperator(r, caller)};
    co_await tx.exec(kInsertPlatformRelease, row);
    const db::Params links{id, uuidArray(ids)};
    co_await tx.exec(kInsertLinks, links);
    // The release row and its links are committed together, only after both inserts succeed.
    co_await tx.commit();
  } catch (const db::Error& e) {
    // Only a duplicate platform_version becomes 409. Any other database failure, including a link
    // insert error, propagates unchanged.
    if (e.isUniqueViolation("platform_releases_platform_version_key")) {
      throw ClientError(409, "platform release already published");
    }
    throw;
  }
  // After the found check this equals the number of distinct linked releases.
  const auto components = static_cast<long long>(ids.size());
  nlohmann::json detail{{"platform_version", version}, {"channel", channel}, {"components", components}};
  co_await audit(s, r, "operator", caller.ID, "noc.platform-release.publish", "platform_release", id, "ok",
                 std::move(detail));
  writeJSON(w, 201, nlohmann::ordered_json{{"id", id}, {"components", components}});
}

async::Task<void> handleListPlatformReleases(Server& s, Response& w, Request& r) {
  // No paging or filter: the query's fixed limit bounds the answer.
  db::Result rows = co_await s.pool().exec(r.ctx, kListPlatformReleases);
  co_await writeRowsJSON(w, r, 200, std::move(rows), kListFields);
}

async::Task<void> handleGetPlatformRelease(Server& s, Response& w, Request& r) {
  // The path's version is passed as sent. The query matches it exactly, so "v1.2.3" finds nothing
  // where "1.2.3" exists.
  const db::Params byVersion{r.pathValue("version")};
  db::Result row;
  try {
    row = co_await s.pool().exec(r.ctx, kSelectPlatformRelease, byVersion);
  } catch (const db::Error& e) {
    // A version text the database cannot take (a data exception) is no
    // release either; any other failure is one the log must show.
    if (!e.sqlstate().starts_with("22")) warnBestEffortFailed(s.logger(), "platform release lookup");
  }
  // A lookup that threw leaves row empty, so a failure answers 404 just as an unknown version
  // does.
  if (row.empty()) throw ClientError(404, "platform release not found");
  const std::string id = row.str(0, "id");
  const db::Params byID{id};
  db::Result linked = co_await s.pool().exec(r.ctx, kSelectLinkedReleases, byID);

  nlohmann::ordered_json components = nlohmann::ordered_json::array();
  // Column positions are looked up once so the loop indexes by number.
  const int idCol = linked.column("id"), componentCol = linked.column("component"),
            versionCol = linked.column("version"), artifactCol = linked.column("artifact_uri"),
            sha256Col = linked.column("sha256");
  for (int i = 0; i < linked.rows(); ++i) {
    components.push_back(nlohmann::ordered_json{{"id", linked.str(i, idCol)},
                                                {"component", linked.str(i, componentCol)},
                                                {"version", linked.str(i, versionCol)},
                                                {"artifact_uri", linked.str(i, artifactCol)},
                                                {"sha256", linked.str(i, sha256Col)}});
  }
  // The manifest text is turned back into JSON rather than sent as a string. created_at goes
  // through jsonTimeOf, and the components list is empty when no links exist.
  writeJSON(w, 200,
            nlohmann::ordered_json{{"id", id},
                                   {"platform_version", row.str(0, "platform_version")},
                                   {"channel", row.str(0, "channel")},
                                   {"git_commit", row.str(0, "git_commit")},
                                   {"source_fingerprint", row.str(0, "source_fingerprint")},
                                   {"manifest", jsonBytes(row.str(0, "manifest"))},
                                   {"signature", row.str(0, "signature")},
                                   {"signing_key_id", row.str(0, "signing_key_id")},
                                   {"signed", row.boolean(0, "signed")},
                                   {"created_at", jsonTimeOf(row.str(0, "created_at"))},
                                   {"components", std::move(components)}});
}

// Creates or replaces the one policy row of a datacenter. The datacenter id is checked as a UUID
// before the body is read.
async::Task<void> handleSetReleasePolicy(Server& s, Response& w, Request& r) {
  const model::operatorIdentity caller = actingOperator(r, kUnauthorized);
  const std::string datacenter = requirePathUUID(r, "id", "bad datacenter id");
  std::string channel, desired;
  bool pinned = false;
  JsonRecord body;
  body.field("channel", &channel).field("desired_platform_version", &desired).field("pinned", &pinned);
  co_await requireJSON(r, body);
  if (channel.empty()) channel = "stable";
  if (!isPlatformChannel(channel)) throw ClientError(400, kErrChannel);
  // An empty desired version is allowed and means "follow the channel", which
  // handleGetReleasePolicy resolves to the channel's newest release.
  if (!desired.empty() && !matches(semverPattern, desired)) {
    throw ClientError(400, "desired_platform_version must be semver");
  }
  const db::Params upsert{datacenter, channel, desired, pinned, recordedOperator(r, caller)};
  // affected() is zero only when the datacenter row is missing, since the upsert otherwise inserts
  // or updates exactly one row.
  if ((co_await s.pool().exec(r.ctx, kUpsertPolicy, upsert)).affected() == 0) {
    throw ClientError(404, "datacenter not found");
  }
  nlohmann::json detail{{"channel", channel}, {"desired", desired}, {"pinned", pinned}};
  co_await audit(s, r, "operator", caller.ID, "noc.release-policy.set", "datacenter", datacenter, "ok",
                 std::move(detail));
  // The answer echoes the channel after defaulting, so an empty request channel comes back as
  // "stable".
  writeJSON(w, 200, nlohmann::ordered_json{{"datacenter", datacenter}, {"channel", channel}});
}

// Answers the stored policy together with the version it resolves to. Both reads are best effort,
// so this handler answers 200 whatever they do.
async::Task<void> handleGetReleasePolicy(Server& s, Response& w, Request& r) {
  const std::string datacenter = requirePathUUID(r, "id", "bad datacenter id");
  // A datacenter without a policy follows stable with no desired version;
  // a read that fails reads the same.
  std::string channel = "stable", desired, effective;
  bool pinned = false;
  // The lambda writes straight into the locals above. When bestEffort swallows a failure, they
  // keep their defaults.
  auto readPolicy = [&]() -> async::Task<void> {
    const db::Params byDatacenter{datacenter};
    db::Result policy = co_await s.pool().exec(r.ctx, kSelectPolicy, byDatacenter);
    if (policy.empty()) co_return;
    channel = policy.str(0, "channel");
    desired = policy.str(0, "desired_platform_version");
    pinned = policy.boolean(0, "pinned");
  };
  co_await bestEffort(s.logger(), "read release policy", readPolicy);
  // A desired version wins outright. Without one, the channel's newest release is used. Example:
  // channel beta, desired "", newest beta 2.1.0 gives effective 2.1.0. With no release on the
  // channel, effective stays "".
  effective = desired;
  auto readNewest = [&]() -> async::Task<void> {
    const db::Params byChannel{channel};
    db::Result newest = co_await s.pool().exec(r.ctx, kNewestOnChannel, byChannel);
    if (!newest.empty()) effective = newest.str(0, "platform_version");
  };
  // pinned plays no part in choosing the effective version here. It is only reported.
  if (effective.empty()) co_await bestEffort(s.logger(), "read newest platform release", readNewest);
  writeJSON(w, 200,
            nlohmann::ordered_json{{"datacenter", datacenter},
                                   {"channel", channel},
                                   {"desired_platform_version", desired},
                                   {"pinned", pinned},
                                   {"effective_platform_version", effective}});
}

}  // namespace quorvel::api::noc::releases
