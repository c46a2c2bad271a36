// The cache certificate authority against the real openssl: end dates read
// without the locale, the expiry probe's doubts, concurrent first issues
// sharing one authority, and the cut of openssl's output in errors.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "internal/api/services/cache_tls.h"
#include "internal/proc/proc.h"

namespace quorvel::api::services {
namespace {

namespace fs = std::filesystem;

// Drives a task to completion on the calling thread, so plain gtest bodies can use the coroutine
// API.
template <class T>
T run(async::Task<T> task) {
  return async::runBlocking(std::move(task));
}

class CacheTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so the template must be a writable array; it creates
    // a fresh directory that no other run shares.
    char tmpl[] = "/tmp/quorvel-tls-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // SetUp does not create this directory; the functions under test do.
  std::string certsDir() const { return dir_ + "/certs"; }

  proc::Output openssl(std::vector<std::string> args) {
    proc::Spec spec;
    spec.program = "openssl";
    spec.args = std::move(args);
    // Merging stderr into the output puts openssl's complaint into the failure message.
    spec.errToOut = true;
    // The spec is a by-value coroutine parameter, so the coroutine frame owns it while the process
    // runs; a reference to the caller's spec could dangle across suspension.
    auto task = [](proc::Spec spec) -> async::Task<proc::Output> {
      co_return co_await proc::run(ctx::Context::background(), std::move(spec), 1 << 20);
    };
    return run(task(std::move(spec)));
  }

  std::string dir_;
};

TEST(CertTime, ReadsOpensslEndDatesWithoutTheLocale) {
  // Each text is openssl's end-date form, and the expected value is epoch seconds or nullopt. A
  // day padded with one or two spaces and the leap day of a leap year are read. An impossible day,
  // a lowercase month, a zone other than GMT, missing seconds, hour 24, a two-digit year, trailing
  // text and the empty string are refused.
  const struct {
    std::string text;
    std::optional<int64_t> at;
  } cases[] = {
      {"Jan  5 12:00:00 2027 GMT", 1799150400},
      {"Jan 5 12:00:00 2027 GMT", 1799150400},
      {"Dec 31 23:59:59 2099 GMT", 4102444799},
      {"Feb 29 00:00:00 2028 GMT", 1835395200},
      {"Feb 30 00:00:00 2027 GMT", std::nullopt},
      {"jan  5 12:00:00 2027 GMT", std::nullopt},
      {"Jan  5 12:00:00 2027 UTC", std::nullopt},
      {"Jan  5 12:00 2027 GMT", std::nullopt},
      {"Jan  5 24:00:00 2027 GMT", std::nullopt},
      {"Jan  5 12:00:00 27 GMT", std::nullopt},
      {"Jan  5 12:00:00 2027 GMT x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCertTime(c.text), c.at) << c.text;
}

TEST(CutOutput, KeepsTheFirstBytesAndAppendsTheMarker) {
  EXPECT_EQ(proc::truncateOutput(std::string(300, 'x'), 300), std::string(300, 'x'));
  const std::string cut = proc::truncateOutput(std::string(400, 'x'), 300);
  // That is 300 kept bytes plus a seven-byte marker.
  EXPECT_EQ(cut.size(), 307u);
  EXPECT_EQ(cut, std::string(300, 'x') + "\xC3\xA2\xE2\x82\xAC\xC2\xA6");
  // At a byte count, even inside a character.
  EXPECT_EQ(proc::truncateOutput("\xC3\xA9\xC3\xA9", 3), "\xC3\xA9\xC3\xC3\xA2\xE2\x82\xAC\xC2\xA6");
}

TEST_F(CacheTLS, ExpiryProbeTreatsEveryDoubtAsRenewal) {
  ASSERT_NO_THROW(run(ensureCacheCert(ctx::Context::background(), certsDir(), "h.test", "id")));
  const std::string crt = certsDir() + "/caches/id.crt";
  // A freshly issued certificate is far from its end; the streamed text only shows when the check
  // fails.
  EXPECT_FALSE(run(certExpiringSoon(crt))) << "825 days";
  const std::string garbage = dir_ + "/garbage.crt";
  std::ofstream(garbage) << "not a certificate\n";
  // Unreadable or absent files answer true, so a caller renews instead of relying on them.
  EXPECT_TRUE(run(certExpiringSoon(garbage)));
  EXPECT_TRUE(run(certExpiringSoon(dir_ + "/missing.crt")));
}

TEST_F(CacheTLS, ConcurrentFirstIssuesShareOneAuthority) {
  boost::asio::io_context loop;
  int done = 0;
  std::vector<std::string> errors;
  for (int i = 0; i < 4; ++i) {
    // All four first issues start on one loop with no authority on disk yet, so they race to
    // create it. The completion handler counts each finish and keeps any exception's message.
    boost::asio::co_spawn(loop,
                          ensureCacheCert(ctx::Context::background(), certsDir(), "h" + std::to_string(i) + ".test",
                                          "c" + std::to_string(i)),
                          [&](std::exception_ptr e) {
                            ++done;
                            if (!e) return;
                            try {
                              std::rethrow_exception(e);
                            } catch (const std::exception& err) {
                              errors.push_back(err.what());
                            }
                          });
  }
  loop.run();
  EXPECT_EQ(done, 4);
  // The streamed errors.front() is only evaluated when the check fails, that is, when errors is
  // not empty.
  EXPECT_TRUE(errors.empty()) << errors.front();
  // Each certificate must verify against the one ca.crt left on disk; a certificate signed by an
  // authority that another issue replaced would fail here.
  for (int i = 0; i < 4; ++i) {
    proc::Output verified =
        openssl({"verify", "-CAfile", certsDir() + "/ca.crt", certsDir() + "/caches/c" + std::to_string(i) + ".crt"});
    EXPECT_TRUE(verified.status.success()) << verified.output;
  }
}

TEST_F(CacheTLS, OpensslFailuresCarryItsCutOutput) {
  ASSERT_NO_THROW(run(ensureCacheCA(ctx::Context::background(), certsDir())));
  // A key openssl cannot read: signing fails with its own complaint.
  std::ofstream(certsDir() + "/ca.key", std::ios::trunc) << std::string(2000, 'A') << "\n";
  try {
    run(ensureCacheCert(ctx::Context::background(), certsDir(), "h.test", "id"));
    ADD_FAILURE() << "signing with a broken key succeeded";
  } catch (const std::exception& e) {
    const std::string text = e.what();
    // rfind at position 0 checks for a prefix.
    EXPECT_EQ(text.rfind("openssl: exit status 1: ", 0), 0u) << text;
    const std::string output = text.substr(std::string("openssl: exit status 1: ").size());
    // openssl's output is cut to at most 300 bytes, plus the seven-byte marker.
    EXPECT_LE(output.size(), 307u) << text;
  }
  // A failed issue leaves none of its working files in caches.
  EXPECT_FALSE(fs::exists(certsDir() + "/caches/id.crt"));
  EXPECT_FALSE(fs::exists(certsDir() + "/caches/id.key"));
  EXPECT_FALSE(fs::exists(certsDir() + "/caches/id.csr"));
  EXPECT_FALSE(fs::exists(certsDir() + "/caches/id.ext"));
}

}  // namespace
}  // namespace quorvel::api::services
