#pragma once
// Human operators: the first administrator, login with password and second
// factor, logout, who is logged in, and the administrator's account list.
#include "internal/api/handler.h"

namespace quorvel::api::noc {

// POST /v1/noc/bootstrap: the first administrator, once per database.
async::Task<void> handleNocBootstrap(Server& s, Response& w, Request& r);
// POST /v1/noc/login: an operator session for e-mail, password and TOTP.
async::Task<void> handleNocLogin(Server& s, Response& w, Request& r);
// POST /v1/noc/logout: ends the presented session (tenant or operator).
async::Task<void> handleNocLogout(Server& s, Response& w, Request& r);
// GET /v1/noc/me: the operator of the session cookie.
async::Task<void> handleNocMe(Server& s, Response& w, Request& r);
// GET, POST /v1/noc/operators and PATCH /v1/noc/operators/{id} (human
// administrators only).
async::Task<void> handleListOperators(Server& s, Response& w, Request& r);
async::Task<void> handleCreateOperator(Server& s, Response& w, Request& r);
async::Task<void> handlePatchOperator(Server& s, Response& w, Request& r);

}  // namespace quorvel::api::noc
