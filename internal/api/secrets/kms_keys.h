#pragma once
// A tenant's encryption keys: the key material stays in a secrets pool's
// transit engine and the server only forwards encrypt and decrypt calls,
// counting each use. The `kms_keys` row keeps the metadata; a key's pool
// path joins the tenant's slug and the key's name and belongs to one key of
// one tenant only.
#include "internal/api/handler.h"

namespace quorvel::api::secrets {

// GET /v1/kms/keys: the live keys, newest first.
async::Task<void> handleListKmsKeys(Server& s, Response& w, Request& r);
// POST /v1/kms/keys: 201 KmsKey.
async::Task<void> handleCreateKmsKey(Server& s, Response& w, Request& r);
// POST /v1/kms/keys/{id}/encrypt: 200 {"ciphertext"}.
async::Task<void> handleKmsEncrypt(Server& s, Response& w, Request& r);
// POST /v1/kms/keys/{id}/decrypt: 200 {"plaintext"}.
async::Task<void> handleKmsDecrypt(Server& s, Response& w, Request& r);
// DELETE /v1/kms/keys/{id}: 204; the pool's key goes too.
async::Task<void> handleDeleteKmsKey(Server& s, Response& w, Request& r);
// GET /admin/kmskeys: up to 200 live keys of all tenants, most used first.
async::Task<void> handleAdminKmsKeys(Server& s, Response& w, Request& r);

}  // namespace quorvel::api::secrets
