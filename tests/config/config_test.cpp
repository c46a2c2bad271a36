#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::config {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;
using StrMap = std::map<std::string, std::string>;

Lookup lookupIn(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

Config fromEnv(const Env& env) { return FromEnv(lookupIn(env)); }

// base64 of 32 bytes 0x00..0x1f.
const std::string kKey32B64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// ---- Reading rules ----------------------------------------------------------

TEST(GoDuration, ParsesLikeGo) {
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"1h2m3.5s", 3723500000000},
      {"300ms", 300000000},
      {"2us", 2000},
      {"2\xC2\xB5s", 2000},  // micro sign
      {"2\xCE\xBCs", 2000},  // Greek mu
      {"7ns", 7},
      {"-1.5h", -5400000000000},
      {"+5s", 5000000000},
      {"1h30m", 5400000000000},
      {".5s", 500000000},
      {"5.s", 5000000000},
      {"1.0000000001s", 1000000000},
      {"0", 0},
      {"-0", 0},
      {"0s", 0},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h", 2562047LL * 3600 * 1000000000},
      {"9223372036854775808ns", std::nullopt},
      {"2562048h", std::nullopt},
      {"45", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"1..5s", std::nullopt},
      {"1x", std::nullopt},
      {"1S", std::nullopt},
      {" 1s", std::nullopt},
      {"1s ", std::nullopt},
      {"1d", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    const auto got = parseGoDuration(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (want) {
      EXPECT_EQ(got->count(), *want) << text;
    }
  }
}

TEST(FromEnvReading, DurationsFallBackToDefault) {
  const std::vector<std::pair<std::string, std::chrono::nanoseconds>> cases = {
      {"45", 30s}, {"0", 0s}, {"-1m", -1min}, {"1h30m", 90min}, {"", 30s}, {"abc", 30s}, {"1.5s", 1500ms},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(fromEnv({{"NODE_TTL", text}}).NodeTTL, want) << text;
}

TEST(FromEnvReading, IntegersAreStrictBase10) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"4", 4},
      {"+4", 4},
      {"-7", -7},
      {"0", 0},
      {" 4", 3},
      {"4 ", 3},
      {"4.0", 3},
      {"1_000", 3},
      {"0x10", 3},
      {"+", 3},
      {"", 3},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 3},
      {"-9223372036854775809", 3},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(fromEnv({{"MAX_ATTEMPTS", text}}).MaxAttempts, want) << text;
}

TEST(FromEnvReading, Booleans) {
  for (const char* yes : {"true", "TRUE", "True", "tRuE", "1"}) {
    EXPECT_TRUE(fromEnv({{"QUORVEL_REGISTRY_ENABLED", yes}}).RegistryEnabled) << yes;
  }
  for (const char* no : {"yes", "on", "01", "t", "T", "true ", "truee", "0", "false", ""}) {
    EXPECT_FALSE(fromEnv({{"QUORVEL_REGISTRY_ENABLED", no}}).RegistryEnabled) << no;
  }
  EXPECT_FALSE(fromEnv({}).RegistryEnabled);
}

TEST(FromEnvReading, Lists) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"  /srv/oci , ,/data/images\t,", {"/srv/oci", "/data/images"}},
      {"/b,/a,/b", {"/b", "/a", "/b"}},
      {"\xC2\xA0/x\xE3\x80\x80", {"/x"}},  // Unicode blanks are trimmed too
      {" , ,", {}},
      {"", {}},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(fromEnv({{"QUORVEL_API_ALLOW_OCI_DIRS", text}}).AllowOCIDirs, want) << text;
  }
  EXPECT_TRUE(fromEnv({}).AllowOCIDirs.empty());
}

TEST(FromEnvReading, ReplaceableMapsReplaceWholeOrNotAtAll) {
  const StrMap builtIn = fromEnv({}).DBVersions;
  ASSERT_EQ(builtIn.size(), 3u);
  EXPECT_EQ(builtIn.at("18"), "docker.io/library/postgres:18");
  for (const char* text : {"{}", "null", "[]", "[{\"1\":\"a\"}]", "not json", "{\"15\":1}", "{\"15\":\"a\"} x",
                           "{\"15\":\"a\"", "\"str\""}) {
    EXPECT_EQ(fromEnv({{"QUORVEL_DB_VERSIONS", text}}).DBVersions, builtIn) << text;
  }
  EXPECT_EQ(fromEnv({{"QUORVEL_DB_VERSIONS", " {\"15\":\"my/pg:15\"}\n"}}).DBVersions, (StrMap{{"15", "my/pg:15"}}));
  EXPECT_EQ(fromEnv({{"QUORVEL_CACHE_VERSIONS", "{\"9\":\"v:9\"}"}}).CacheVersions, (StrMap{{"9", "v:9"}}));
  EXPECT_EQ(fromEnv({{"QUORVEL_SECRETS_VERSIONS", "{\"3\":\"b:3\"}"}}).SecretsVersions, (StrMap{{"3", "b:3"}}));
  EXPECT_EQ(fromEnv({{"QUORVEL_S3_VERSIONS", "{\"2.4\":\"g:2.4\"}"}}).S3Versions, (StrMap{{"2.4", "g:2.4"}}));

  using IntMap = std::map<std::string, int64_t>;
  const IntMap retention = {{"db", 30}, {"cache", 14}, {"pitr", 7}, {"cp", 30}};
  EXPECT_EQ(fromEnv({}).S3RetentionDays, retention);
  for (const char* text : {"{\"db\":1,\"cache\":1.5}", "{\"db\":\"1\"}", "{\"db\":1e2}", "{\"db\":1.0}",
                           "{\"db\":9223372036854775808}", "{\"db\":true}"}) {
    EXPECT_EQ(fromEnv({{"QUORVEL_S3_RETENTION", text}}).S3RetentionDays, retention) << text;
  }
  EXPECT_EQ(fromEnv({{"QUORVEL_S3_RETENTION", "{\"db\":-1,\"x\":0}"}}).S3RetentionDays, (IntMap{{"db", -1}, {"x", 0}}));
}

TEST(FromEnvReading, NodeSubnets) {
  const std::vector<std::pair<std::string, StrMap>> cases = {
      {"", {}},
      {"{bad", {}},
      {"null", {}},
      {"{}", {}},
      {"{\"n1\":5}", {}},
      {"{\"n1\":\"10.240.1.0/24\",\"n2\":\"10.240.2.0/24\"}", {{"n1", "10.240.1.0/24"}, {"n2", "10.240.2.0/24"}}},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(fromEnv({{"QUORVEL_VM_NODE_SUBNETS", text}}).VMNodeSubnets, want) << text;
  }
}

TEST(FromEnvReading, Keys) {
  std::string bytes32;
  for (int i = 0; i < 32; ++i) bytes32 += static_cast<char>(i);
  const std::string notB64 = "this-is-a-32-char-raw-key-000000";  // '-' is not standard base64
  const std::string validB64_32 = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY";  // 24 bytes once decoded
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kKey32B64, bytes32},
      {kKey32B64.substr(0, 20) + "\r\n" + kKey32B64.substr(20) + "\n", bytes32},
      {notB64, notB64},
      {validB64_32, "ABCDEFGHIJKLMNOPQRSTUVWX"},
      {"QUJD", "ABC"},
      {"QUI=", "AB"},
      {"QQ==", "A"},
      {"QQ", "QQ"},           // padding is required
      {"QQ==QQ==", "QQ==QQ=="},  // nothing may follow the padding
      {"Q===", "Q==="},
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    const auto c = fromEnv({{"QUORVEL_MASTER_KEY", text}, {"QUORVEL_MASTER_KEY_PREVIOUS", text}});
    EXPECT_EQ(c.MasterKey, want) << text;
    EXPECT_EQ(c.MasterKeyPrevious, want) << text;
  }
}

TEST(FromEnvReading, DefaultsAndText) {
  const auto c = fromEnv({});
  EXPECT_EQ(c.Env, "dev");
  EXPECT_EQ(c.Mode, "datacenter");
  EXPECT_EQ(c.DatabaseURL, "postgres://quorvel:pw4Zetn@localhost:5432/quorvel");
  EXPECT_EQ(c.HTTPBind, ":8080");
  EXPECT_EQ(c.InternalBind, ":8081");
  EXPECT_EQ(c.NOCBind, ":8082");
  EXPECT_EQ(c.GatewayToken, "lcl-bridge-Kx72mq");
  EXPECT_EQ(c.InstallToken, "lcl-enroll-Pw58zr");
  EXPECT_EQ(c.RegistryHMACKey, "lcl-signing-mqx-Vq4z1");
  EXPECT_TRUE(c.RouteDomain.ends_with(".local"));
  EXPECT_EQ(c.RegistryHost, "registry." + c.RouteDomain);
  EXPECT_EQ(c.RegistryImage, c.RegistryHost + "/platform/registry:1");
  EXPECT_EQ(c.VMNetworkPool, "10.240.0.0/16");
  EXPECT_TRUE(c.VMNodeSubnets.empty());
  EXPECT_EQ(c.NodeTTL, 30s);
  EXPECT_EQ(c.ClaimTTL, 60s);
  EXPECT_EQ(c.BootTimeout, 90s);
  EXPECT_EQ(c.PollTimeout, 20s);
  EXPECT_EQ(c.MetricsRetention, 24h);
  EXPECT_EQ(c.AlertMinInterval, 1h);
  EXPECT_EQ(c.DBPortBase, 54320);
  EXPECT_EQ(c.RegistryPort, 5050);
  EXPECT_EQ(c.S3Region, "br-mg-1");
  EXPECT_EQ(c.KMSMode, "env");
  EXPECT_TRUE(c.KMSBase.starts_with("https://") && c.KMSBase.ends_with("/v1"));
  EXPECT_TRUE(c.MasterKey.empty());
  EXPECT_TRUE(c.BootstrapAPIKey.empty());

  // Empty is unset; values are taken verbatim, without trimming or case changes.
  const auto set = fromEnv({{"GATEWAY_TOKEN", ""}, {"QUORVEL_ENV", " Prod "}, {"ROUTE_DOMAIN", "Example.COM"}});
  EXPECT_EQ(set.GatewayToken, "lcl-bridge-Kx72mq");
  EXPECT_EQ(set.Env, " Prod ");
  EXPECT_EQ(set.RegistryHost, "registry.Example.COM");
  EXPECT_EQ(set.RegistryImage, c.RegistryImage);  // fixed, does not follow the route domain
  EXPECT_EQ(fromEnv({{"ROUTE_DOMAIN", "a.io"}, {"QUORVEL_REGISTRY_HOST", "reg.b.io"}}).RegistryHost, "reg.b.io");
  EXPECT_EQ(fromEnv({{"ROUTE_DOMAIN", ""}, {"QUORVEL_REGISTRY_HOST", ""}}).RegistryHost, c.RegistryHost);
}

// ---- Validate ---------------------------------------------------------------

// A production environment that passes every rule in datacenter mode.
Env prodDatacenter() {
  return {
      {"QUORVEL_ENV", "prod"},
      {"BOOTSTRAP_API_KEY", "boot"},
      {"GATEWAY_TOKEN", "gw"},
      {"AGENT_INSTALL_TOKEN", "install"},
      {"DATABASE_URL", "postgres://u:p@db:5432/q"},
      {"QUORVEL_VM_NETWORK_POOL", "10.240.0.0/16"},
      {"QUORVEL_VM_NODE_SUBNETS", R"({"n1":"10.240.1.0/24","n2":"10.240.2.0/24"})"},
      {"QUORVEL_REGISTRY_HMAC_KEY", "hmac"},
      {"QUORVEL_MASTER_KEY", kKey32B64},
  };
}

Env prodNoc() {
  auto env = prodDatacenter();
  env["QUORVEL_MODE"] = "noc";
  env.erase("QUORVEL_VM_NETWORK_POOL");
  env.erase("QUORVEL_VM_NODE_SUBNETS");
  return env;
}

std::string validateEnv(const Env& env) { return Validate(FromEnv(lookupIn(env)), lookupIn(env)); }

struct ValidateCase {
  const char* name;
  Env (*base)();
  Env changes;                      // "" removes the variable
  std::string want;                 // "" = accepted
};

TEST(Validate, RulesAndMessages) {
  const std::string needNonDefault = "QUORVEL_ENV=prod requires ";
  const std::string badPool = "QUORVEL_VM_NETWORK_POOL must be a canonical private IPv4 /16../30";
  const std::string overlap = "QUORVEL_VM_NODE_SUBNETS contains overlapping CIDRs";
  const std::string invalidN1 = "QUORVEL_VM_NODE_SUBNETS has invalid subnet for \"n1\"";
  const std::string needSubnets = "QUORVEL_ENV=prod requires QUORVEL_VM_NODE_SUBNETS (hostname -> CIDR)";
  const std::string needMaster = "QUORVEL_ENV=prod requires QUORVEL_MASTER_KEY (base64 of a 32-byte key)";
  const std::string dbDefault = needNonDefault + "DATABASE_URL to be set to a non-default value";
  const std::string gwDefault = needNonDefault + "GATEWAY_TOKEN to be set to a non-default value";
  const std::string installDefault = needNonDefault + "AGENT_INSTALL_TOKEN to be set to a non-default value";
  const std::string hmacDefault = needNonDefault + "QUORVEL_REGISTRY_HMAC_KEY to be set to a non-default value";
  const auto subnets = [](const std::string& json) { return Env{{"QUORVEL_VM_NODE_SUBNETS", json}}; };

  const std::vector<ValidateCase> cases = {
      {"datacenter ok", prodDatacenter, {}, ""},
      {"noc ok", prodNoc, {}, ""},
      {"Prod is not production", prodDatacenter,
       {{"QUORVEL_ENV", "Prod"}, {"BOOTSTRAP_API_KEY", ""}, {"QUORVEL_MODE", "x"}, {"QUORVEL_MASTER_KEY", ""}}, ""},
      {"dev ignores everything", prodDatacenter, {{"QUORVEL_ENV", ""}, {"QUORVEL_MODE", "bogus"}}, ""},
      {"mode", prodDatacenter, {{"QUORVEL_MODE", "NOC"}}, "QUORVEL_MODE must be datacenter|noc, got \"NOC\""},
      {"mode quoted", prodDatacenter, {{"QUORVEL_MODE", "a\"b\\c\n\x01"}},
       "QUORVEL_MODE must be datacenter|noc, got \"a\\\"b\\\\c\\n\\x01\""},
      {"bootstrap key", prodDatacenter, {{"BOOTSTRAP_API_KEY", ""}}, "QUORVEL_ENV=prod requires BOOTSTRAP_API_KEY"},
      {"gateway token", prodDatacenter, {{"GATEWAY_TOKEN", "lcl-bridge-Kx72mq"}}, gwDefault},
      {"gateway token unset", prodDatacenter, {{"GATEWAY_TOKEN", ""}}, gwDefault},
      {"install token", prodDatacenter, {{"AGENT_INSTALL_TOKEN", ""}}, installDefault},
      {"database url", prodDatacenter, {{"DATABASE_URL", ""}}, dbDefault},
      {"datacenter: tokens before database", prodDatacenter, {{"DATABASE_URL", ""}, {"GATEWAY_TOKEN", ""}},
       gwDefault},
      {"pool must be set explicitly", prodDatacenter, {{"QUORVEL_VM_NETWORK_POOL", ""}},
       "QUORVEL_ENV=prod requires QUORVEL_VM_NETWORK_POOL"},
      {"pool 192.168/16", prodDatacenter,
       {{"QUORVEL_VM_NETWORK_POOL", "192.168.0.0/16"}, {"QUORVEL_VM_NODE_SUBNETS", R"({"n1":"192.168.4.0/22"})"}}, ""},
      {"pool 172.16/30", prodDatacenter,
       {{"QUORVEL_VM_NETWORK_POOL", "172.31.0.4/30"}, {"QUORVEL_VM_NODE_SUBNETS", R"({"n1":"172.31.0.4/30"})"}}, ""},
      {"pool not canonical", prodDatacenter, {{"QUORVEL_VM_NETWORK_POOL", "10.240.0.1/16"}}, badPool},
      {"pool too short", prodDatacenter, {{"QUORVEL_VM_NETWORK_POOL", "10.0.0.0/8"}}, badPool},
      {"pool too long", prodDatacenter, {{"QUORVEL_VM_NETWORK_POOL", "10.240.0.0/31"}}, badPool},
      {"pool not private", prodDatacenter, {{"QUORVEL_VM_NETWORK_POOL", "100.64.0.0/16"}}, badPool},
      {"pool 172.32 not private", prodDatacenter, {{"QUORVEL_VM_NETWORK_POOL", "172.32.0.0/16"}}, badPool},
      {"pool ipv6", prodDatacenter, {{"QUORVEL_VM_NETWORK_POOL", "fd00::/16"}}, badPool},
      {"pool ipv4-mapped", prodDatacenter, {{"QUORVEL_VM_NETWORK_POOL", "::ffff:10.240.0.0/112"}}, badPool},
      {"pool leading zero bits", prodDatacenter, {{"QUORVEL_VM_NETWORK_POOL", "10.240.0.0/016"}}, badPool},
      {"pool leading zero octet", prodDatacenter, {{"QUORVEL_VM_NETWORK_POOL", "10.240.00.0/16"}}, badPool},
      {"pool no length", prodDatacenter, {{"QUORVEL_VM_NETWORK_POOL", "10.240.0.0"}}, badPool},
      {"subnets invalid json", prodDatacenter, subnets("{oops"), needSubnets},
      {"subnets empty", prodDatacenter, subnets("{}"), needSubnets},
      {"subnets unset", prodDatacenter, subnets(""), needSubnets},
      {"subnet equal to pool", prodDatacenter, subnets(R"({"n1":"10.240.0.0/16"})"), ""},
      {"same prefix twice", prodDatacenter, subnets(R"({"n1":"10.240.1.0/24","n2":"10.240.1.0/24"})"), overlap},
      {"nested prefixes", prodDatacenter, subnets(R"({"a":"10.240.0.0/20","b":"10.240.1.0/24"})"), overlap},
      {"subnet /31", prodDatacenter, subnets(R"({"n1":"10.240.1.0/31"})"), invalidN1},
      {"subnet shorter than pool", prodDatacenter, subnets(R"({"n1":"10.240.0.0/15"})"), invalidN1},
      {"subnet outside pool", prodDatacenter, subnets(R"({"n1":"10.241.0.0/24"})"), invalidN1},
      {"subnet not canonical", prodDatacenter, subnets(R"({"n1":"10.240.1.1/24"})"), invalidN1},
      {"subnet not a prefix", prodDatacenter, subnets(R"({"n1":""})"), invalidN1},
      {"subnet empty host", prodDatacenter, subnets(R"({"":"10.240.1.0/24"})"),
       "QUORVEL_VM_NODE_SUBNETS has invalid subnet for \"\""},
      {"registry key", prodDatacenter, {{"QUORVEL_REGISTRY_HMAC_KEY", "lcl-signing-mqx-Vq4z1"}}, hmacDefault},
      {"master key missing", prodDatacenter, {{"QUORVEL_MASTER_KEY", ""}}, needMaster},
      {"master key raw 32 bytes", prodDatacenter, {{"QUORVEL_MASTER_KEY", "this-is-a-32-char-raw-key-000000"}}, ""},
      {"master key 32 base64 chars", prodDatacenter, {{"QUORVEL_MASTER_KEY", "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY"}},
       "QUORVEL_MASTER_KEY must decode to exactly 32 bytes, got 24"},
      {"previous key", prodDatacenter, {{"QUORVEL_MASTER_KEY_PREVIOUS", "QUJD"}},
       "QUORVEL_MASTER_KEY_PREVIOUS must decode to exactly 32 bytes, got 3"},
      {"previous key ok", prodDatacenter, {{"QUORVEL_MASTER_KEY_PREVIOUS", "another-32-char-raw-key-00000000"}}, ""},
      {"kms mode", prodDatacenter, {{"QUORVEL_KMS", "aws"}}, "QUORVEL_KMS must be env or gcp, got \"aws\""},
      {"gcp needs key name", prodDatacenter, {{"QUORVEL_KMS", "gcp"}},
       "QUORVEL_KMS=gcp requires QUORVEL_KMS_KEY (cryptoKey resource name)"},
      {"gcp ok", prodDatacenter, {{"QUORVEL_KMS", "gcp"}, {"QUORVEL_KMS_KEY", "projects/p/keys/k"}}, ""},
      {"gcp still needs master key", prodDatacenter,
       {{"QUORVEL_KMS", "gcp"}, {"QUORVEL_KMS_KEY", "projects/p/keys/k"}, {"QUORVEL_MASTER_KEY", ""}}, needMaster},
      {"noc ignores pool and subnets", prodNoc,
       {{"QUORVEL_VM_NETWORK_POOL", "8.8.8.0/24"}, {"QUORVEL_VM_NODE_SUBNETS", "{bad"}}, ""},
      {"noc: database before tokens", prodNoc, {{"DATABASE_URL", ""}, {"GATEWAY_TOKEN", ""}}, dbDefault},
      {"noc gateway token", prodNoc, {{"GATEWAY_TOKEN", ""}}, gwDefault},
      {"noc install token", prodNoc, {{"AGENT_INSTALL_TOKEN", ""}}, installDefault},
      {"noc registry key", prodNoc, {{"QUORVEL_REGISTRY_HMAC_KEY", ""}}, hmacDefault},
      {"noc master key", prodNoc, {{"QUORVEL_MASTER_KEY", ""}}, needMaster},
      {"noc kms mode", prodNoc, {{"QUORVEL_KMS", "Env"}}, "QUORVEL_KMS must be env or gcp, got \"Env\""},
  };
  for (const auto& tc : cases) {
    Env env = tc.base();
    for (const auto& [name, value] : tc.changes) {
      if (value.empty()) {
        env.erase(name);
      } else {
        env[name] = value;
      }
    }
    EXPECT_EQ(validateEnv(env), tc.want) << tc.name;
  }
}

TEST(Validate, EmptyTokensInTheRecordAreRefused) {
  const auto env = prodDatacenter();
  auto c = FromEnv(lookupIn(env));
  ASSERT_EQ(Validate(c, lookupIn(env)), "");
  c.GatewayToken.clear();
  EXPECT_EQ(Validate(c, lookupIn(env)), "QUORVEL_ENV=prod requires GATEWAY_TOKEN to be set to a non-default value");
  c = FromEnv(lookupIn(env));
  c.RegistryHMACKey.clear();
  EXPECT_EQ(Validate(c, lookupIn(env)),
            "QUORVEL_ENV=prod requires QUORVEL_REGISTRY_HMAC_KEY to be set to a non-default value");
}

// ---- RegistryRef ------------------------------------------------------------

TEST(RegistryRef, RewritesPublicReferences) {
  auto c = fromEnv({{"QUORVEL_REGISTRY_ENABLED", "1"}, {"QUORVEL_REGISTRY_HOST", "reg.example"}});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"docker.io/valkey/valkey:8", "reg.example/library/valkey/valkey:8"},
      {c.DBVersions.at("18"), "reg.example/library/library/postgres:18"},
      {"nginx:1", "reg.example/library/nginx:1"},
      {"oci:/srv/oci/app", "oci:/srv/oci/app"},
      {"reg.example/acme/app:3", "reg.example/acme/app:3"},
      {"reg.example.evil/x:1", "reg.example.evil/x:1"},  // a plain prefix test
      {"", "reg.example/library/"},
  };
  for (const auto& [ref, want] : cases) EXPECT_EQ(c.RegistryRef(ref), want) << ref;

  c.RegistryEnabled = false;
  EXPECT_EQ(c.RegistryRef("docker.io/valkey/valkey:8"), "docker.io/valkey/valkey:8");
}

}  // namespace
}  // namespace quorvel::config
