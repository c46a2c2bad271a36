#pragma once
// The whole configuration of the server, read once from the environment at
// start and never changed afterwards. Several settings are carried only for
// the worker program that shares the database; this program never reads them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/go_parse.h"

namespace quorvel::config {

// Looks up one environment variable; nothing when it is unset.
using Lookup = std::function<std::optional<std::string>(const std::string&)>;

// The development database, refused in production.
inline constexpr const char* kDevDatabaseURL = "postgres://quorvel:pw4Zetn@localhost:5432/quorvel";
inline constexpr const char* kDevRouteDomain = "quorvel.local";
// Development credentials: usable on a workstation, refused by Validate in
// production.
inline constexpr const char* kDevGatewayToken = "lcl-bridge-Kx72mq";
inline constexpr const char* kDevInstallToken = "lcl-enroll-Pw58zr";
inline constexpr const char* kDevRegistryHMACKey = "lcl-signing-mqx-Vq4z1";

struct Config {
  std::string Env;
  std::string Mode;
  std::string DatabaseURL;
  std::string HTTPBind;
  std::string InternalBind;
  std::string InternalTLSCertFile;
  std::string InternalTLSKeyFile;
  std::string AgentClientCAFile;
  std::string NOCBind;
  std::string BootstrapAPIKey;
  std::string GatewayToken;
  std::string InstallToken;
  std::string RouteDomain;
  std::string DatacenterID;
  std::string VMNetworkPool;
  std::map<std::string, std::string> VMNodeSubnets;  // host name -> CIDR
  std::string PublicHost;
  std::string GitRoot;
  std::vector<std::string> AllowOCIDirs;
  std::chrono::nanoseconds NodeTTL{};
  std::chrono::nanoseconds ClaimTTL{};
  std::chrono::nanoseconds BootTimeout{};
  int64_t MaxAttempts = 0;
  std::chrono::nanoseconds WorkerTick{};
  std::chrono::nanoseconds PollTimeout{};
  std::chrono::nanoseconds HealthProbeInterval{};
  std::chrono::nanoseconds HealthProbeTimeout{};
  int64_t HealthProbeFailures = 0;
  int64_t TasksRetentionDays = 0;
  int64_t DeploymentsRetentionDays = 0;
  std::chrono::nanoseconds MetricsCollectInterval{};
  std::chrono::nanoseconds MetricsRetention{};
  std::map<std::string, std::string> DBVersions;  // version key -> image
  std::string DBBackupDir;
  // Backup and restore jobs running at once; the others wait their turn.
  int64_t BackupJobs = 0;
  int64_t DBPortBase = 0;
  std::map<std::string, std::string> CacheVersions;
  std::string CacheBackupDir;
  int64_t CachePortBase = 0;
  std::map<std::string, std::string> SecretsVersions;
  std::string SecretsBackupDir;
  int64_t SecretsPortBase = 0;
  std::map<std::string, std::string> S3Versions;
  int64_t S3PortBase = 0;
  int64_t S3PoolSizeMB = 0;
  std::string S3Region;
  std::string S3AdminBase;
  std::map<std::string, int64_t> S3RetentionDays;
  bool RegistryEnabled = false;
  std::string RegistryHost;
  std::string RegistryBase;
  int64_t RegistryPort = 0;
  int64_t RegistryPortBase = 0;
  std::string RegistryHMACKey;
  std::string RegistryImage;
  std::string RegistryCISecret;
  int64_t RegistryGCGraceSecs = 0;
  int64_t RegistryGCUploadTTL = 0;
  std::string KMSMode;
  std::string KMSBase;
  std::string KMSToken;
  std::string KMSKey;
  std::string CertsDir;
  std::string AlertWebhook;
  std::chrono::nanoseconds AlertMinInterval{};
  std::string MasterKey;          // raw key bytes; empty when absent
  std::string MasterKeyPrevious;  // raw key bytes; empty when absent

  // The image reference to pull: with the internal registry enabled, public
  // references are rewritten onto it under "library/"; "oci:" paths and
  // references already on the registry stay as they are.
  std::string RegistryRef(const std::string& ref) const;

  bool operator==(const Config&) const = default;
};

// Reads the process environment. Never fails: unset, empty or unparsable
// values give the defaults.
Config FromEnv();
Config FromEnv(const Lookup& lookup);

// The production rules: "" when the record is acceptable, else the message of
// the first rule that fails. Only Env == "prod" (exactly) is checked. One rule
// looks at the environment itself (the VM pool must be set explicitly), hence
// the lookup.
std::string Validate(const Config& config);
std::string Validate(const Config& config, const Lookup& lookup);

}  // namespace quorvel::config
