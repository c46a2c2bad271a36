#pragma once
// Password hashing with bcrypt ("$2b$", cost 10) through libcrypt.
#include <string>
#include <string_view>

#include "internal/async/async.h"

namespace quorvel::auth {

inline constexpr int kBcryptCost = 10;

// The bcrypt text of the password. Throws std::runtime_error when hashing
// fails (random source or libcrypt).
std::string HashPassword(std::string_view password);

// True when the password matches the bcrypt text; an unreadable hash is a
// mismatch. Hashing and checking pass the password through the same
// pre-hash, so a password longer than bcrypt's 72 bytes is matched whole.
bool CheckPassword(std::string_view hash, std::string_view password);

// The same two, awaited: the bcrypt work (tens of milliseconds of CPU) runs
// on the pool for blocking work, never on the caller's I/O thread.
async::Task<std::string> hashPasswordOffloaded(std::string password);
async::Task<bool> checkPasswordOffloaded(std::string hash, std::string password);

// The bcrypt hash of a fixed 22-byte dummy password, built once at start;
// logins for unknown accounts compare against it so they cost the same.
const std::string& dummyPasswordHash();

}  // namespace quorvel::auth
