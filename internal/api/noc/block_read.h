#pragma once
// One statement of an operator view read apart from the others: the views
// answer with whatever they could read, so a failed statement is a value
// the view inspects, not an exception that ends the request.
#include <optional>
#include <string>

#include "internal/api/handler.h"
#include "internal/ctx/context.h"
#include "internal/db/db.h"
#include "internal/json/writer.h"

namespace quorvel::api::noc {

struct BlockRead {
  db::Result rows;
  // The database client's text of what failed the statement, never empty.
  std::optional<std::string> error;
  bool ok() const { return !error; }
};

enum class Rows { any, one };

// Runs the statement; Rows::one makes no row a failure (the client's
// "no rows" error) as well.
// Pass the parameters named (async.h says why); the caller awaits at once,
// so they outlive the statement.
async::Task<BlockRead> readBlock(Server& s, ctx::Ctx c, const char* sql, const db::Params& params,
                                 Rows want = Rows::any);
async::Task<BlockRead> readBlock(Server& s, ctx::Ctx c, const char* sql, Rows want = Rows::any);

// A grouped statement's (key, count) rows as one object, key → count; empty
// when the statement failed.
void writeCountsByKey(json::Writer& out, const BlockRead& grouped);

}  // namespace quorvel::api::noc
