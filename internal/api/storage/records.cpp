// Bucket records and the storage routes' answers.
#include "internal/api/storage/records.h"

#include <utility>

#include "internal/api/respond.h"
#include "internal/db/db.h"
#include "internal/db/json_cells.h"
#include "internal/json/writer.h"

namespace quorvel::api::storage {

// writeBucketFields finds each column by name, so every name here must also stand in
// kBucketFields; the b. prefix needs the statement to call the bucket table b.
const char* const kBucketColumns =
    "b.id, b.tenant_id, b.pool_id, b.slug, b.name, b.status, b.quota_bytes, b.retention_days, b.usage_bytes,"
    " b.usage_objects, b.error, b.created_at, b.updated_at";

namespace {

using db::JSONForm;
using db::Omit;

constexpr db::JSONField kBucketFields[] = {
    {"id", JSONForm::text},
    {"tenant_id", JSONForm::text},
    {"pool_id", JSONForm::textOrNull},
    {"slug", JSONForm::text},
    {"name", JSONForm::text},
    {"status", JSONForm::text},
    {"quota_bytes", JSONForm::integer, Omit::whenNull},
    {"retention_days", JSONForm::integer, Omit::whenNull},
    {"usage_bytes", JSONForm::integer},
    {"usage_objects", JSONForm::integer},
    {"error", JSONForm::text, Omit::whenNull},
    {"created_at", JSONForm::time},
    {"updated_at", JSONForm::time},
};

}  // namespace

void writeBucketFields(json::Writer& out, const db::Result& rows, int row) {
  db::writeFields(out, rows, row, kBucketFields);
}

void writeS3Place(json::Writer& out, const std::string& endpoint, const std::string& region) {
  if (!endpoint.empty()) out.key("endpoint").string(endpoint);
  if (!region.empty()) out.key("region").string(region);
}

// The body is built whole before w is touched, so if write throws, w keeps its status, headers and
// body as they were; a newline ends the text.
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
