#pragma once
// A list answer of this area: rows written as a JSON array of objects, one
// member per field, streamed to the client as it is written.
#include <span>

#include "internal/api/handler.h"
#include "internal/db/db.h"
#include "internal/db/json_cells.h"

namespace quorvel::api::noc {

// Answers 200 with the rows. The fields must outlive the answer (a
// constant table).
void answerRows(Response& w, db::Result rows, std::span<const db::JSONField> fields);

}  // namespace quorvel::api::noc
