#pragma once
// The stored forms of buckets as answers write them, and a small answer
// written whole (lists go through writeRecordsJSON, internal/api/row_stream.h).
#include <functional>
#include <string>

#include "internal/api/handler.h"

namespace quorvel::json {
class Writer;
}
namespace quorvel::db {
class Result;
}

namespace quorvel::api::storage {

// The columns of a bucket record, which writeBucketFields reads by name,
// for a statement that names the table b.
extern const char* const kBucketColumns;

// The members of a bucket record from id to updated_at: pool_id null when
// the bucket is between pools, quota_bytes, retention_days and error left
// out when null.
void writeBucketFields(json::Writer& out, const db::Result& rows, int row);

// Where tenants reach the bucket: endpoint and region, each left out when
// empty.
void writeS3Place(json::Writer& out, const std::string& endpoint, const std::string& region);

// status with the text written by write as the whole JSON answer.
void answerWritten(Response& w, int status, const std::function<void(json::Writer& out)>& write);

}  // namespace quorvel::api::storage
