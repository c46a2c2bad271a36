#pragma once
// The stored forms of buckets as answers write them, and the two ways the
// storage routes answer with rows: a list streamed a piece at a time (its
// size grows with the rows) and a single record written whole.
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

// The columns of a bucket record, in the order writeBucketFields reads
// them, for a statement that names the table b.
extern const char* const kBucketColumns;
// The number of them: further columns of the statement follow.
inline constexpr int kBucketColumnCount = 13;

// The members of a bucket record from id to updated_at: pool_id null when
// the bucket is between pools, quota_bytes, retention_days and error left
// out when null.
void writeBucketFields(json::Writer& out, const db::Result& rows, int row);

// Where tenants reach the bucket: endpoint and region, each left out when
// empty.
void writeS3Place(json::Writer& out, const std::string& endpoint, const std::string& region);

// One record of a row, written as a whole object.
using RecordWriter = std::function<void(json::Writer& out, const db::Result& rows, int row)>;

// 200 with a JSON array of one record per row, streamed.
void answerList(Response& w, db::Result rows, RecordWriter record);
// status with the text written by write as the whole JSON answer.
void answerWritten(Response& w, int status, const std::function<void(json::Writer& out)>& write);

}  // namespace quorvel::api::storage
