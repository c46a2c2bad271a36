#pragma once
// One statement of an operator view read apart from the others: the views
// answer with whatever they could read, so a failed statement is a value
// the view inspects, not an exception that ends the request.
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/handler.h"
#include "internal/ctx/context.h"
#include "internal/db/db.h"
#include "internal/json/writer.h"

namespace quorvel::api::noc::views {

struct BlockRead {
  db::Result rows;
  // The database client's text of what failed the statement, never empty.
  std::optional<std::string> error;
  bool ok() const { return !error; }
};

// The block's rows, or none when its statement failed.
const db::Result& okRows(const BlockRead& block);

enum class Rows { any, one };

// How a failed block is logged: a warning with the message, naming the
// block under nameKey when the view names its blocks (nameKey null: it does
// not), and the failure's text under "err".
struct BlockWarning {
  const char* message = "operator view block failed";
  const char* nameKey = nullptr;
  const char* name = nullptr;
};

void warnBlockFailed(Server& s, const BlockWarning& warning, std::string_view err);

// Runs the statement; Rows::one makes no row a failure (the client's
// "no rows" error) as well, but one that is not logged: a record that is
// simply not there is no fault.
// Pass the parameters named (async.h says why); the caller awaits at once,
// so they outlive the statement.
async::Task<BlockRead> readBlock(Server& s, ctx::Ctx c, const char* sql, const db::Params& params,
                                 Rows want = Rows::any, BlockWarning warning = {});
async::Task<BlockRead> readBlock(Server& s, ctx::Ctx c, const char* sql, Rows want = Rows::any);

// The statement's rows, or none when it failed: for a view that shows a
// failed block as null rather than by its error.
async::Task<std::optional<db::Result>> rowsOrNone(Server& s, ctx::Ctx c, const char* sql, const db::Params& params,
                                                  BlockWarning warning);

// A grouped statement's (key, count) rows as one object, key → count; empty
// when the statement failed.
void writeCountsByKey(json::Writer& out, const BlockRead& grouped);

}  // namespace quorvel::api::noc::views
