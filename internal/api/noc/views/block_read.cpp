#include "internal/api/noc/views/block_read.h"

#include <exception>
#include <utility>

#include "internal/api/server.h"
#include "internal/log/logger.h"

namespace quorvel::api::noc::views {

const db::Result& okRows(const BlockRead& block) {
  static const db::Result none;
  return block.ok() ? block.rows : none;
}

void warnBlockFailed(Server& s, const BlockWarning& warning, std::string_view err) {
  log::Attrs attrs;
  if (warning.nameKey) attrs.emplace_back(warning.nameKey, warning.name);
  attrs.emplace_back("err", err);
  s.logger().warn(warning.message, attrs);
}

async::Task<BlockRead> readBlock(Server& s, ctx::Ctx c, const char* sql, const db::Params& params, Rows want,
                                 BlockWarning warning) {
  BlockRead out;
  bool missing = false;
  try {
    // Two statements rather than one conditional expression: g++ 12 mishandles
    // a co_await in each arm of ?: (async.h lists its coroutine faults).
    if (want == Rows::one) {
      out.rows = co_await s.pool().queryRow(c, sql, params);
    } else {
      out.rows = co_await s.pool().exec(c, sql, params);
    }
  } catch (const db::NoRows& e) {
    out.error = e.what();
    missing = true;
  } catch (const std::exception& e) {
    // A caller shows the text in place of the block: it must say something.
    out.error = *e.what() ? e.what() : "database error";
  }
  // The view still answers, so the cause would otherwise be seen nowhere.
  if (out.error && !missing) warnBlockFailed(s, warning, *out.error);
  co_return out;
}

async::Task<BlockRead> readBlock(Server& s, ctx::Ctx c, const char* sql, Rows want) {
  static const db::Params none;
  BlockRead out = co_await readBlock(s, std::move(c), sql, none, want);
  co_return out;
}

async::Task<std::optional<db::Result>> rowsOrNone(Server& s, ctx::Ctx c, const char* sql, const db::Params& params,
                                                  BlockWarning warning) {
  BlockRead block = co_await readBlock(s, std::move(c), sql, params, Rows::any, warning);
  if (!block.ok()) co_return std::nullopt;
  co_return std::move(block.rows);
}

void writeCountsByKey(json::Writer& out, const BlockRead& grouped) {
  out.beginObject();
  for (int i = 0; grouped.ok() && i < grouped.rows.rows(); ++i) {
    out.key(grouped.rows.view(i, 0)).number(grouped.rows.i64(i, 1));
  }
  out.endObject();
}

}  // namespace quorvel::api::noc::views
