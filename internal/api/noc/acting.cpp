/*
 * Gives handlers the operator an operator chain put on the request, refusing with a 401 when none
 * did, and the author id to record, null for service tokens.
 */
#include "internal/api/noc/acting.h"

#include "internal/api/request_context.h"
#include "internal/api/respond.h"

namespace quorvel::api::noc {

model::operatorIdentity actingOperator(const Request& r, std::string_view refusal) {
  std::optional<model::operatorIdentity> caller = operatorFrom(r);
  if (!caller) throw ClientError(401, std::string(refusal));
  return *caller;
}

std::optional<std::string> recordedOperator(const Request& r, const model::operatorIdentity& caller) {
  if (isServiceToken(r)) return std::nullopt;
  return caller.ID;
}

}  // namespace quorvel::api::noc
