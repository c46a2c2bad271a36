// Bucket records and the storage routes' answers.
#include "internal/api/storage/records.h"

#include <iterator>
#include <utility>

#include "internal/api/respond.h"
#include "internal/db/db.h"
#include "internal/db/json_cells.h"
#include "internal/json/writer.h"

namespace quorvel::api::storage {

const char* const kBucketColumns =
    "b.id, b.tenant_id, b.pool_id, b.slug, b.name, b.status, b.quota_bytes, b.retention_days, b.usage_bytes,"
    " b.usage_objects, b.error, b.created_at, b.updated_at";

namespace {

using db::JSONForm;
using db::Omit;

constexpr db::JSONField kBucketFields[] = {
    {"id", 0, JSONForm::text},
    {"tenant_id", 1, JSONForm::text},
    {"pool_id", 2, JSONForm::textOrNull},
    {"slug", 3, JSONForm::text},
    {"name", 4, JSONForm::text},
    {"status", 5, JSONForm::text},
    {"quota_bytes", 6, JSONForm::integer, Omit::whenNull},
    {"retention_days", 7, JSONForm::integer, Omit::whenNull},
    {"usage_bytes", 8, JSONForm::integer},
    {"usage_objects", 9, JSONForm::integer},
    {"error", 10, JSONForm::text, Omit::whenNull},
    {"created_at", 11, JSONForm::time},
    {"updated_at", 12, JSONForm::time},
};
static_assert(std::size(kBucketFields) == kBucketColumnCount);

}  // namespace

void writeBucketFields(json::Writer& out, const db::Result& rows, int row) {
  db::writeFields(out, rows, row, kBucketFields);
}

void writeS3Place(json::Writer& out, const std::string& endpoint, const std::string& region) {
  if (!endpoint.empty()) out.key("endpoint").string(endpoint);
  if (!region.empty()) out.key("region").string(region);
}

void answerWritten(Response& w, int status, const std::function<void(json::Writer& out)>& write) {
  std::string text;
  json::Writer out(text);
  write(out);
  text.push_back('\n');
  w.status = status;
  w.headers.set("Content-Type", kContentTypeJSON);
  w.body = std::move(text);
}

}  // namespace quorvel::api::storage
