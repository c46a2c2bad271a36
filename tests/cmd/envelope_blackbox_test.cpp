// Start-up builds the credential envelope from the settings; a bad one ends
// the process before any listener opens.
#include <gtest/gtest.h>

#include "tests/support/pg.h"
#include "tests/support/process.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(EnvelopeStartup, BadSettingsEndStartUp) {
  testsupport::TestDatabase tdb{testsupport::TestDatabase::Schema::Migrated};
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string wantErr;  // empty: the server starts
  };
  const std::vector<Case> cases = {
      {"unknown mode", {{"QUORVEL_KMS", "foo"}}, "crypto: unknown kms mode \"foo\""},
      // 16 raw bytes as base64.
      {"short master key", {{"QUORVEL_MASTER_KEY", "AAECAwQFBgcICQoLDA0ODw=="}},
       "crypto: master key must be 32 bytes, got 16"},
      {"gcp without key name", {{"QUORVEL_KMS", "gcp"}}, "crypto: kms key name required"},
      {"32-byte master key", {{"QUORVEL_MASTER_KEY", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}}, ""},
      {"no key at all", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    for (const auto& [name, value] : testsupport::ListenerPorts().env(tdb.url())) env[name] = value;
    testsupport::ServerProcess proc(env);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(proc.waitForRecord("control plane listening", testsupport::kServerStartLimit)) << proc.stderrText();
      continue;
    }
    auto status = proc.waitExit(testsupport::kServerStartLimit);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    auto rec = proc.waitForRecord("secrets envelope", 1s);
    ASSERT_TRUE(rec) << proc.stderrText();
    EXPECT_EQ(rec->value("err", ""), c.wantErr);
    EXPECT_FALSE(proc.waitForRecord("control plane listening", 0ms));
  }
}

}  // namespace
}  // namespace quorvel
