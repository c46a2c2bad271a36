// Datacenter, cluster and white-label records. The schema's slug pattern is
// the final judge of a slug: this file checks only its length, so a slug of
// the right length in the wrong alphabet fails the insert (500).
#include "internal/api/noc/records.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/api/audit.h"
#include "internal/api/noc/acting.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/auth/tokens.h"
#include "internal/db/db.h"
#include "internal/text/go_text.h"
#include "internal/text/unicode_case.h"

namespace quorvel::api::noc {

namespace {

const char* const kInsertDatacenter = "INSERT INTO datacenters (id, slug, name) VALUES ($1, $2, $3)";
const char* const kInsertCluster =
    "INSERT INTO clusters (id, datacenter_id, slug, name, region) VALUES ($1, $2, $3, $4, $5)";
// theme and support are edited outside the API: a PUT keeps them.
const char* const kUpsertWhitelabel =
    "INSERT INTO whitelabels (datacenter_id, brand_name, domain, verified, updated_at) "
    "VALUES ($1, $2, $3, $4, now()) "
    "ON CONFLICT (datacenter_id) DO UPDATE SET brand_name = EXCLUDED.brand_name, domain = EXCLUDED.domain, "
    "verified = EXCLUDED.verified, updated_at = now()";

constexpr std::size_t kMinSlugBytes = 2;
constexpr std::size_t kMaxSlugBytes = 63;
constexpr std::size_t kMaxBrandBytes = 100;
constexpr std::size_t kMaxDomainBytes = 253;
// The branding is shown inside the tenant console's pages.
constexpr std::string_view kMarkup = "<>\"'`";

void requireSlugLength(const std::string& slug) {
  if (slug.size() < kMinSlugBytes || slug.size() > kMaxSlugBytes) {
    throw ClientError(400, "slug must be 2..63 chars");
  }
}

bool hasMarkup(std::string_view text) { return text.find_first_of(kMarkup) != std::string_view::npos; }

// A record known by its slug, and what its creation answers and audits.
struct SlugRecord {
  const char* insert;
  bool (*taken)(const db::Error& e);
  const char* takenText;
  const char* action;
  const char* targetKind;
};

const SlugRecord kDatacenterRecord{
    kInsertDatacenter, [](const db::Error& e) { return e.isUniqueViolation(); }, "datacenter slug taken",
    "noc.datacenter.create", "datacenter"};
// 23503: the datacenter does not exist.
const SlugRecord kClusterRecord{
    kInsertCluster, [](const db::Error& e) { return e.isUniqueViolation() || e.sqlstate() == "23503"; },
    "cluster slug taken or datacenter unknown", "noc.cluster.create", "cluster"};

// Inserts the record, audits it with the slug as sent and answers its id.
async::Task<void> insertSlugRecord(Server& s, Response& w, Request& r, const SlugRecord& record,
                                   const model::operatorIdentity& caller, const std::string& id,
                                   const std::string& slug, const db::Params& params) {
  try {
    co_await s.pool().exec(r.ctx, record.insert, params);
  } catch (const db::Error& e) {
    if (record.taken(e)) throw ClientError(409, record.takenText);
    throw;
  }
  nlohmann::json detail{{"slug", slug}};
  co_await audit(s, r, "operator", caller.ID, record.action, record.targetKind, id, "ok", std::move(detail));
  writeJSON(w, 201, nlohmann::ordered_json{{"id", id}});
}

}  // namespace

async::Task<void> handleNocCreateDatacenter(Server& s, Response& w, Request& r) {
  const model::operatorIdentity caller = actingOperator(r);
  std::string slug, name;
  JsonRecord body;
  body.field("slug", &slug).field("name", &name);
  co_await requireJSON(r, body);
  requireSlugLength(slug);
  if (text::goTrimSpace(name).empty()) name = slug;
  const std::string id = auth::newUUID();
  const db::Params params{id, text::lowerUnicode(slug), name};
  co_await insertSlugRecord(s, w, r, kDatacenterRecord, caller, id, slug, params);
}

async::Task<void> handleNocCreateCluster(Server& s, Response& w, Request& r) {
  const model::operatorIdentity caller = actingOperator(r);
  const std::string datacenterID = requirePathUUID(r, "id", "bad datacenter id");
  std::string slug, name, region;
  JsonRecord body;
  body.field("slug", &slug).field("name", &name).field("region", &region);
  co_await requireJSON(r, body);
  requireSlugLength(slug);
  const std::string id = auth::newUUID();
  const db::Params params{id, datacenterID, text::lowerUnicode(slug), name, region};
  co_await insertSlugRecord(s, w, r, kClusterRecord, caller, id, slug, params);
}

async::Task<void> handleNocWhitelabel(Server& s, Response& w, Request& r) {
  const model::operatorIdentity caller = actingOperator(r);
  const std::string datacenterID = requirePathUUID(r, "id", "bad datacenter id");
  std::string brand, domain;
  bool verified = false;
  JsonRecord body;
  body.field("brand_name", &brand).field("domain", &domain).field("verified", &verified);
  co_await requireJSON(r, body);
  if (brand.size() > kMaxBrandBytes || domain.size() > kMaxDomainBytes) {
    throw ClientError(400, "brand/domain too long");
  }
  if (hasMarkup(brand) || hasMarkup(domain)) throw ClientError(400, "no markup allowed in branding");
  // A datacenter that does not exist fails the reference: 500.
  const db::Params params{datacenterID, brand, text::lowerUnicode(domain), verified};
  co_await s.pool().exec(r.ctx, kUpsertWhitelabel, params);
  nlohmann::json detail{{"domain", domain}, {"verified", verified}};
  co_await audit(s, r, "operator", caller.ID, "noc.whitelabel.update", "datacenter", datacenterID, "ok",
                 std::move(detail));
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

}  // namespace quorvel::api::noc
