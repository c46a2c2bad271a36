#include "internal/config/config.h"

#include "internal/crypto/base64.h"
#include "internal/text/go_text.h"
#include "internal/text/ipv4.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace quorvel::config {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kDefaultKMSBase = "https://cloudkms.googleapis.com/v1";
constexpr const char* kDefaultRegistryImage = "registry.quorvel.local/platform/registry:1";

// Reads variables through a lookup where unset and empty mean the same.
class EnvReader {
 public:
  explicit EnvReader(const Lookup& lookup) : lookup_(lookup) {}

  std::string raw(const std::string& name) const {
    auto value = lookup_(name);
    return value ? std::move(*value) : std::string{};
  }

  std::string text(const std::string& name, const std::string& fallback = {}) const {
    auto value = raw(name);
    return value.empty() ? fallback : value;
  }

  std::chrono::nanoseconds dur(const std::string& name, std::chrono::nanoseconds fallback) const {
    const auto value = raw(name);
    if (value.empty()) return fallback;
    return parseGoDuration(value).value_or(fallback);
  }

  int64_t intEnv(const std::string& name, int64_t fallback) const {
    const auto value = raw(name);
    if (value.empty()) return fallback;
    return parseGoInt(value).value_or(fallback);
  }

  bool boolEnv(const std::string& name) const {
    const auto value = raw(name);
    if (value == "1") return true;
    if (value.size() != 4) return false;
    for (size_t i = 0; i < 4; ++i) {
      char c = value[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != "true"[i]) return false;
    }
    return true;
  }

  std::vector<std::string> splitList(const std::string& name) const {
    std::vector<std::string> out;
    const auto value = raw(name);
    if (value.empty()) return out;
    std::string_view rest = value;
    while (true) {
      const auto comma = rest.find(',');
      const auto piece = text::goTrimSpace(rest.substr(0, comma));
      if (!piece.empty()) out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return out;
  }

 private:
  const Lookup& lookup_;
};

// Decodes a JSON object whose values all have type V, as Go's encoding/json
// would into a map: a JSON null as a whole gives an empty map, a null value
// gives V's zero value, and any other mismatch fails the whole object.
template <typename V>
std::optional<std::map<std::string, V>> parseObject(const std::string& text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  std::map<std::string, V> out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return std::nullopt;
  for (const auto& [key, value] : doc.items()) {
    if (value.is_null()) {
      out[key] = V{};
    } else if constexpr (std::is_same_v<V, std::string>) {
      if (!value.is_string()) return std::nullopt;
      out[key] = value.template get<std::string>();
    } else {
      if (value.is_number_unsigned()) {
        const auto n = value.template get<uint64_t>();
        if (n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        out[key] = static_cast<int64_t>(n);
      } else if (value.is_number_integer()) {
        out[key] = value.template get<int64_t>();
      } else {
        return std::nullopt;
      }
    }
  }
  return out;
}

// A replaceable map: a non-empty parsed object replaces the built-in one
// entirely; anything else leaves the built-in map.
template <typename V>
std::map<std::string, V> replaceableMap(const EnvReader& env, const std::string& name,
                                        std::map<std::string, V> builtIn) {
  const auto value = env.raw(name);
  if (value.empty()) return builtIn;
  auto parsed = parseObject<V>(value);
  if (!parsed || parsed->empty()) return builtIn;
  return std::move(*parsed);
}

std::map<std::string, std::string> dbVersions(const EnvReader& env) {
  return replaceableMap<std::string>(env, "QUORVEL_DB_VERSIONS",
                                     {{"18", "docker.io/library/postgres:18"},
                                      {"17", "docker.io/library/postgres:17"},
                                      {"16", "docker.io/library/postgres:16"}});
}

std::map<std::string, std::string> cacheVersions(const EnvReader& env) {
  return replaceableMap<std::string>(env, "QUORVEL_CACHE_VERSIONS", {{"8", "docker.io/valkey/valkey:8"}});
}

std::map<std::string, std::string> secretsVersions(const EnvReader& env) {
  return replaceableMap<std::string>(
      env, "QUORVEL_SECRETS_VERSIONS",
      {{"2", "docker.io/openbao/openbao@sha256:5b2486ab0fb90bbc788cc345b0a08616dfb375873ee8be5df3a2fd4d378a67e0"}});
}

std::map<std::string, std::string> s3Versions(const EnvReader& env) {
  return replaceableMap<std::string>(env, "QUORVEL_S3_VERSIONS", {{"2.3", "docker.io/dxflrs/garage:v2.3.0"}});
}

std::map<std::string, int64_t> s3Retention(const EnvReader& env) {
  return replaceableMap<int64_t>(env, "QUORVEL_S3_RETENTION", {{"db", 30}, {"cache", 14}, {"pitr", 7}, {"cp", 30}});
}

// Unlike the replaceable maps, an empty object is kept: production
// validation reports a missing or empty map.
std::map<std::string, std::string> vmNodeSubnets(const EnvReader& env) {
  const auto value = env.raw("QUORVEL_VM_NODE_SUBNETS");
  if (value.empty()) return {};
  return parseObject<std::string>(value).value_or(std::map<std::string, std::string>{});
}

// A key that is not valid base64 is taken as its own bytes, so a 32-character
// raw key works as is; Validate checks the length either way.
// Line breaks are skipped so a wrapped base64 value still decodes.
std::string masterKeyBytes(const std::string& text) {
  if (text.empty()) return {};
  std::string joined;
  for (char c : text) {
    if (c != '\r' && c != '\n') joined += c;
  }
  std::string decoded, err;
  if (crypto::base64Decode(joined, decoded, err)) return decoded;
  return text;
}

using text::Prefix4;
using text::parseCanonicalPrefix4;

bool isPrivate4(uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
}

std::string requiresNonDefault(const char* name) {
  return std::string("QUORVEL_ENV=prod requires ") + name + " to be set to a non-default value";
}

std::string checkNodeSubnets(const Config& c, const Prefix4& pool) {
  if (c.VMNodeSubnets.empty()) return "QUORVEL_ENV=prod requires QUORVEL_VM_NODE_SUBNETS (hostname -> CIDR)";
  std::vector<Prefix4> accepted;
  for (const auto& [host, cidr] : c.VMNodeSubnets) {
    const auto subnet = parseCanonicalPrefix4(cidr);
    if (host.empty() || !subnet || subnet->bits < pool.bits || subnet->bits > 30 || !pool.contains(subnet->addr)) {
      return "QUORVEL_VM_NODE_SUBNETS has invalid subnet for " + text::goQuote(host);
    }
    for (const auto& other : accepted) {
      if (subnet->overlaps(other)) return "QUORVEL_VM_NODE_SUBNETS contains overlapping CIDRs";
    }
    accepted.push_back(*subnet);
  }
  return {};
}

std::string requireMasterKey(const Config& c) {
  if (c.MasterKey.empty()) return "QUORVEL_ENV=prod requires QUORVEL_MASTER_KEY (base64 of a 32-byte key)";
  if (c.MasterKey.size() != 32) {
    return "QUORVEL_MASTER_KEY must decode to exactly 32 bytes, got " + std::to_string(c.MasterKey.size());
  }
  if (!c.MasterKeyPrevious.empty() && c.MasterKeyPrevious.size() != 32) {
    return "QUORVEL_MASTER_KEY_PREVIOUS must decode to exactly 32 bytes, got " +
           std::to_string(c.MasterKeyPrevious.size());
  }
  if (c.KMSMode != "env" && c.KMSMode != "gcp") return "QUORVEL_KMS must be env or gcp, got " + text::goQuote(c.KMSMode);
  if (c.KMSMode == "gcp" && c.KMSKey.empty()) return "QUORVEL_KMS=gcp requires QUORVEL_KMS_KEY (cryptoKey resource name)";
  return {};
}

std::optional<std::string> processEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string Config::RegistryRef(const std::string& ref) const {
  if (!RegistryEnabled) return ref;
  if (ref.starts_with("oci:")) return ref;
  if (ref.starts_with(RegistryHost)) return ref;
  const auto slash = ref.find('/');
  const std::string rest = slash == std::string::npos ? ref : ref.substr(slash + 1);
  return RegistryHost + "/library/" + rest;
}

Config FromEnv() { return FromEnv(processEnv); }

Config FromEnv(const Lookup& lookup) {
  const EnvReader env(lookup);
  Config c;
  c.Env = env.text("QUORVEL_ENV", "dev");
  c.Mode = env.text("QUORVEL_MODE", "datacenter");
  c.DatabaseURL = env.text("DATABASE_URL", kDevDatabaseURL);
  c.HTTPBind = env.text("HTTP_BIND", ":8080");
  c.InternalBind = env.text("INTERNAL_BIND", ":8081");
  c.InternalTLSCertFile = env.text("INTERNAL_TLS_CERT_FILE");
  c.InternalTLSKeyFile = env.text("INTERNAL_TLS_KEY_FILE");
  c.AgentClientCAFile = env.text("AGENT_CLIENT_CA_FILE");
  c.NOCBind = env.text("NOC_BIND", ":8082");
  c.BootstrapAPIKey = env.text("BOOTSTRAP_API_KEY");
  c.GatewayToken = env.text("GATEWAY_TOKEN", kDevGatewayToken);
  c.InstallToken = env.text("AGENT_INSTALL_TOKEN", kDevInstallToken);
  c.RouteDomain = env.text("ROUTE_DOMAIN", kDevRouteDomain);
  c.DatacenterID = env.text("QUORVEL_DATACENTER_ID");
  c.VMNetworkPool = env.text("QUORVEL_VM_NETWORK_POOL", "10.240.0.0/16");
  c.VMNodeSubnets = vmNodeSubnets(env);
  c.PublicHost = env.text("QUORVEL_PUBLIC_HOST");
  c.GitRoot = env.text("QUORVEL_GIT_ROOT", "/var/lib/quorvel/git");
  c.AllowOCIDirs = env.splitList("QUORVEL_API_ALLOW_OCI_DIRS");
  c.NodeTTL = env.dur("NODE_TTL", 30s);
  c.ClaimTTL = env.dur("CLAIM_TTL", 60s);
  c.BootTimeout = env.dur("BOOT_TIMEOUT", 90s);
  c.MaxAttempts = env.intEnv("MAX_ATTEMPTS", 3);
  c.WorkerTick = env.dur("WORKER_TICK", 1s);
  c.PollTimeout = env.dur("POLL_TIMEOUT", 20s);
  c.HealthProbeInterval = env.dur("QUORVEL_HEALTH_PROBE_INTERVAL", 10s);
  c.HealthProbeTimeout = env.dur("QUORVEL_HEALTH_PROBE_TIMEOUT", 2s);
  c.HealthProbeFailures = env.intEnv("QUORVEL_HEALTH_PROBE_FAILURES", 3);
  c.TasksRetentionDays = env.intEnv("RETENTION_TASKS_DAYS", 7);
  c.DeploymentsRetentionDays = env.intEnv("RETENTION_DEPLOYMENTS_DAYS", 30);
  c.MetricsCollectInterval = env.dur("METRICS_COLLECT_INTERVAL", 10s);
  c.MetricsRetention = env.dur("METRICS_RETENTION", 24h);
  c.DBVersions = dbVersions(env);
  c.DBBackupDir = env.text("QUORVEL_DB_BACKUP_DIR", "/var/backups/quorvel/db");
  c.BackupJobs = env.intEnv("QUORVEL_BACKUP_JOBS", 2 * static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency())));
  c.DBPortBase = env.intEnv("QUORVEL_DB_PORT_BASE", 54320);
  c.CacheVersions = cacheVersions(env);
  c.CacheBackupDir = env.text("QUORVEL_CACHE_BACKUP_DIR", "/var/backups/quorvel/cache");
  c.CachePortBase = env.intEnv("QUORVEL_CACHE_PORT_BASE", 63920);
  c.SecretsVersions = secretsVersions(env);
  c.SecretsBackupDir = env.text("QUORVEL_SECRETS_BACKUP_DIR", "/var/backups/quorvel/secrets");
  c.SecretsPortBase = env.intEnv("QUORVEL_SECRETS_PORT_BASE", 64020);
  c.S3Versions = s3Versions(env);
  c.S3PortBase = env.intEnv("QUORVEL_S3_PORT_BASE", 64120);
  c.S3PoolSizeMB = env.intEnv("QUORVEL_S3_POOL_SIZE_MB", 10240);
  c.S3Region = env.text("QUORVEL_S3_REGION", "br-mg-1");
  c.S3AdminBase = env.text("QUORVEL_S3_ADMIN_BASE");
  c.S3RetentionDays = s3Retention(env);
  c.RegistryEnabled = env.boolEnv("QUORVEL_REGISTRY_ENABLED");
  c.RegistryHost = env.text("QUORVEL_REGISTRY_HOST", "registry." + c.RouteDomain);
  c.RegistryBase = env.text("QUORVEL_REGISTRY_BASE");
  c.RegistryPort = env.intEnv("QUORVEL_REGISTRY_PORT", 5050);
  c.RegistryPortBase = env.intEnv("QUORVEL_REGISTRY_PORT_BASE", 64220);
  c.RegistryHMACKey = env.text("QUORVEL_REGISTRY_HMAC_KEY", kDevRegistryHMACKey);
  c.RegistryImage = env.text("QUORVEL_REGISTRY_IMAGE", kDefaultRegistryImage);
  c.RegistryCISecret = env.text("QUORVEL_REGISTRY_CI_SECRET");
  c.RegistryGCGraceSecs = env.intEnv("QUORVEL_REGISTRY_GC_GRACE_SECS", 300);
  c.RegistryGCUploadTTL = env.intEnv("QUORVEL_REGISTRY_GC_UPLOAD_TTL_SECS", 3600);
  c.KMSMode = env.text("QUORVEL_KMS", "env");
  c.KMSBase = env.text("QUORVEL_KMS_URL", kDefaultKMSBase);
  c.KMSToken = env.text("QUORVEL_KMS_TOKEN");
  c.KMSKey = env.text("QUORVEL_KMS_KEY");
  c.CertsDir = env.text("QUORVEL_CERTS_DIR", "/var/lib/quorvel/certs");
  c.AlertWebhook = env.text("QUORVEL_ALERT_WEBHOOK");
  c.AlertMinInterval = env.dur("QUORVEL_ALERT_MIN_INTERVAL", 1h);
  c.MasterKey = masterKeyBytes(env.raw("QUORVEL_MASTER_KEY"));
  c.MasterKeyPrevious = masterKeyBytes(env.raw("QUORVEL_MASTER_KEY_PREVIOUS"));
  return c;
}

std::string Validate(const Config& c) { return Validate(c, processEnv); }

std::string Validate(const Config& c, const Lookup& lookup) {
  if (c.Env != "prod") return {};
  if (c.Mode != "datacenter" && c.Mode != "noc") return "QUORVEL_MODE must be datacenter|noc, got " + text::goQuote(c.Mode);
  if (c.BootstrapAPIKey.empty()) return "QUORVEL_ENV=prod requires BOOTSTRAP_API_KEY";
  const bool noc = c.Mode == "noc";
  if (noc && c.DatabaseURL == kDevDatabaseURL) return requiresNonDefault("DATABASE_URL");
  if (c.GatewayToken.empty() || c.GatewayToken == kDevGatewayToken) return requiresNonDefault("GATEWAY_TOKEN");
  if (c.InstallToken.empty() || c.InstallToken == kDevInstallToken) return requiresNonDefault("AGENT_INSTALL_TOKEN");
  if (!noc) {
    if (c.DatabaseURL == kDevDatabaseURL) return requiresNonDefault("DATABASE_URL");
    // The built-in pool must not be used by accident in production: every
    // node's subnet is carved from it, so it is asked for explicitly.
    const auto poolVar = lookup("QUORVEL_VM_NETWORK_POOL");
    if (!poolVar || poolVar->empty()) return "QUORVEL_ENV=prod requires QUORVEL_VM_NETWORK_POOL";
    const auto pool = parseCanonicalPrefix4(c.VMNetworkPool);
    if (!pool || pool->bits < 16 || pool->bits > 30 || !isPrivate4(pool->addr)) {
      return "QUORVEL_VM_NETWORK_POOL must be a canonical private IPv4 /16../30";
    }
    if (auto err = checkNodeSubnets(c, *pool); !err.empty()) return err;
  }
  if (c.RegistryHMACKey.empty() || c.RegistryHMACKey == kDevRegistryHMACKey) {
    return requiresNonDefault("QUORVEL_REGISTRY_HMAC_KEY");
  }
  // Checked in noc mode too: an operator hub keeps the credentials of remote
  // datacenters, which need the envelope. Required with either key provider.
  return requireMasterKey(c);
}

}  // namespace quorvel::config
