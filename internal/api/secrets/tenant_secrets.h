#pragma once
// A tenant's named secrets: the value lives only in a secrets pool's
// key-value engine, the row in `secrets` keeps what lists, quotas, versions,
// expiry and the event trail need. Every route works on the requesting
// tenant's rows only; another tenant's id is simply not found.
#include <cstdint>
#include <string_view>

#include "internal/api/handler.h"

namespace quorvel::api::secrets {

// GET /v1/secrets/versions: the pool version catalog's keys, descending.
async::Task<void> handleSecretsVersions(Server& s, Response& w, Request& r);
// POST /v1/secrets: 201 Secret with its value.
async::Task<void> handleCreateSecret(Server& s, Response& w, Request& r);
// GET /v1/secrets: the live secrets, newest first, never a value.
async::Task<void> handleListSecrets(Server& s, Response& w, Request& r);
// GET /v1/secrets/{id}: the record with its value (?value=false: without,
// and without asking the pool); ?version=N reads an older version.
async::Task<void> handleGetSecret(Server& s, Response& w, Request& r);
// PATCH /v1/secrets/{id}: lifetime and versions kept; 200 {"status":"ok"}.
async::Task<void> handlePatchSecret(Server& s, Response& w, Request& r);
// POST /v1/secrets/{id}/rotate: a new value (the body's, or a random one).
async::Task<void> handleRotateSecret(Server& s, Response& w, Request& r);
// DELETE /v1/secrets/{id}: 204; the pool's copy goes too.
async::Task<void> handleDeleteSecret(Server& s, Response& w, Request& r);
// GET /admin/secrets: up to 200 live secrets of all tenants, degraded first.
async::Task<void> handleAdminSecrets(Server& s, Response& w, Request& r);

// A version asked for in a query: leading blanks, an optional sign and
// decimal digits, whatever follows ignored ("2abc" is 2); 0 for anything
// else, an empty text, or a number outside 64 bits.
std::int64_t strconvAtoiOr0(std::string_view text);

}  // namespace quorvel::api::secrets
