/*
 * Converts a rollout's stored strategy and progress JSON documents to and from their structs, and
 * writes rollout state inside a caller's transaction. Reads never throw: anything missing,
 * mistyped or unparsable falls back to empty lists, empty text or 0. Writes serialize every field,
 * so a later read returns them unchanged. The two UPDATE helpers only execute on the given
 * transaction, so their effect appears when the caller commits, and both stamp updated_at.
 */
#include "internal/api/noc/releases/rollout_helpers.h"

#include <nlohmann/json.hpp>

#include "internal/json/json.h"

namespace quorvel::api::noc::releases {

namespace {

const char* const kSetRolloutState =
    "UPDATE rollouts SET state = $2, pause_reason = $3, updated_at = now() WHERE id = $1";
const char* const kSaveRolloutProgress =
    "UPDATE rollouts SET state = $2, progress = $3::jsonb, updated_at = now() WHERE id = $1";

using Json = nlohmann::ordered_json;

Json parseObject(std::string_view stored) {
  // Parsing with exceptions disabled yields a discarded value on bad text. The is_object test then
  // turns it, or any non-object, into an empty object, so the lookups below never fail.
  Json doc = Json::parse(stored, nullptr, false);
  return doc.is_object() ? doc : Json::object();
}

// A list of strings, or empty when the member is missing or is not one.
std::vector<std::string> stringList(const Json& doc, const char* key) {
  std::vector<std::string> out;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return out;
  for (const Json& item : *it) {
    // A single non-string item empties the whole list instead of being skipped. For example, ["a",
    // 1] reads as [].
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

int64_t integer(const Json& doc, const char* key) {
  auto it = doc.find(key);
  // Only integer JSON numbers count. 2.5 or "3" reads as 0.
  return it != doc.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

std::string text(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

rolloutProgressT rolloutProgress(std::string_view stored) {
  const Json doc = parseObject(stored);
  rolloutProgressT p;
  p.targets = stringList(doc, "targets");
  p.done = stringList(doc, "done");
  p.failed = stringList(doc, "failed");
  p.pending = stringList(doc, "pending");
  p.batches = integer(doc, "batches");
  return p;
}

std::string progressDocument(const rolloutProgressT& p) {
  const Json doc{{"targets", p.targets}, {"done", p.done}, {"failed", p.failed}, {"pending", p.pending},
                 {"batches", p.batches}};
  return json::dumpText(doc);
}

rolloutStrategyT rolloutStrategy(std::string_view stored) {
  const Json doc = parseObject(stored);
  return {integer(doc, "batch_size"), integer(doc, "canary_count"), text(doc, "component"), text(doc, "version")};
}

std::string strategyDocument(const rolloutStrategyT& s) {
  const Json doc{{"batch_size", s.batchSize}, {"canary_count", s.canaryCount}, {"component", s.component},
                 {"version", s.version}};
  return json::dumpText(doc);
}

// For example, {"a","b"} gives "{a,b}". An empty vector gives "{}", an empty array, which ANY
// matches against nothing.
std::string uuidArray(const std::vector<std::string>& ids) {
  std::string out = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += ids[i];
  }
  return out + "}";
}

async::Task<void> setRolloutState(db::Tx& tx, const std::string& id, const std::string& state,
                                  const std::string& reason) {
  const db::Params params{id, state, reason};
  // The parameters map to $1 = id, $2 = state, $3 = pause_reason. An empty reason stores empty
  // text.
  co_await tx.exec(kSetRolloutState, params);
}

async::Task<void> saveRolloutProgress(db::Tx& tx, const std::string& id, const std::string& state,
                                      const rolloutProgressT& progress) {
  // progressDocument writes all five members, so the stored document always holds four arrays and
  // batches.
  const db::Params params{id, state, progressDocument(progress)};
  co_await tx.exec(kSaveRolloutProgress, params);
}

}  // namespace quorvel::api::noc::releases
