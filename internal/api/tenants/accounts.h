#pragma once
// Tenant accounts: tenant creation with the bootstrap key, self-service
// sign-up and login, logout, the caller's own record and API-key rotation.
#include <string>
#include <string_view>

#include "internal/api/handler.h"

namespace quorvel::api::tenants {

// POST /v1/tenants: a tenant without e-mail or password (bootstrap key).
async::Task<void> handleCreateTenant(Server& s, Response& w, Request& r);
// POST /v1/logout: ends the presented session (tenant or operator).
async::Task<void> handleLogout(Server& s, Response& w, Request& r);
// POST /v1/signup: a tenant, its API key (shown once) and a first session.
async::Task<void> handleSignup(Server& s, Response& w, Request& r);
// POST /v1/login: a tenant session for e-mail and password.
async::Task<void> handleLogin(Server& s, Response& w, Request& r);
// GET /v1/me: the calling tenant.
async::Task<void> handleMe(Server& s, Response& w, Request& r);
// POST /v1/me/rotate-key: a new API key; the old one stops working.
async::Task<void> handleRotateKey(Server& s, Response& w, Request& r);

// A URL-safe slug from a display name: lower-cased, a-z and 0-9 kept, runs of
// spaces, "-" and "_" as one dash, everything else dropped, at most 50
// characters, no dash at either end; "tenant" when nothing is left.
std::string slugFromName(std::string_view name);

// An e-mail address as accounts store it (trimmed, lower-cased): what
// anything looking a tenant up by address compares with.
std::string storedEmail(std::string_view email);

// A bare address local@domain (both dot-atoms), as sign-up accepts it.
bool validEmail(std::string_view email);

}  // namespace quorvel::api::tenants
