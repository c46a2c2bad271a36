#pragma once
// A tenant's secrets and KMS keys as the API shows them. Values and key
// material live in a secrets pool, never in these records' rows: a Secret
// carries a value only on its way out of an answer that reveals it.
#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::model {

// Times are RFC 3339 text as answers write them.
struct Secret {
  std::string ID;
  std::string TenantID;
  std::string Slug;
  std::string Status;
  std::int64_t Version = 0;
  std::int64_t MaxVersions = 0;
  std::optional<std::int64_t> TTLSeconds;
  std::optional<std::string> ExpiresAt;
  std::optional<std::string> LastRotatedAt;
  std::optional<std::string> Error;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string Value;  // left out of the answer when empty
};

struct KmsKey {
  std::string ID;
  std::string TenantID;
  std::string Name;
  std::string KeyType;
  std::string Status;
  std::int64_t UsageCount = 0;
  std::optional<std::string> Error;
  std::string CreatedAt;
  std::string UpdatedAt;
};

}  // namespace quorvel::model
