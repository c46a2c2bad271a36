// Slugs and e-mail syntax of tenant accounts, and the bcrypt work of
// sign-up and login kept off the I/O thread.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <regex>

#include "internal/api/router.h"
#include "internal/api/tenants/accounts.h"
#include "internal/async/async.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/http/message.h"
#include "internal/log/logger.h"

namespace quorvel::api::tenants {
namespace {

TEST(SlugFromName, Table) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"Acme Corp", "acme-corp"},
      {"  Acme   Corp  ", "acme-corp"},
      {"ACME_corp--Two", "acme-corp-two"},
      {"-_ leading and trailing _-", "leading-and-trailing"},
      {"!!!", "tenant"},
      {"Ωμέγα", "tenant"},
      {"", "tenant"},
      {"Café Crème", "caf-crme"},
      {"a - é - b", "a-b"},
      {"Straße 42", "strae-42"},
      {"\u212Aelvin", "kelvin"},  // KELVIN SIGN lower-cases to an ASCII k
      {"Platform", "platform"},
      {std::string(60, 'x'), std::string(50, 'x')},
      // The 50-character cut lands right after a dash: 49 characters remain.
      {std::string(49, 'a') + " b" + std::string(10, 'c'), std::string(49, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(slugFromName(c.name), c.want) << c.name;
}

TEST(ValidEmail, OnlyTheBareAddressForm) {
  struct Case {
    const char* email;
    bool ok;
  } cases[] = {
      {"a@example.com", true},
      {"first.last+tag@sub.example.co", true},
      {"o'neil@example.com", true},
      {"user@localhost", true},
      {"müller@example.de", true},
      {"", false},
      {"plain", false},
      {"@example.com", false},
      {"a@", false},
      {"a@@example.com", false},
      {"a@b@example.com", false},
      {"Bob <bob@example.com>", false},
      {"<bob@example.com>", false},
      {"bob@example.com (Bob)", false},
      {"\"bob\"@example.com", false},
      {"\"bob smith\"@example.com", false},
      {".bob@example.com", false},
      {"bob.@example.com", false},
      {"bo..b@example.com", false},
      {"bob@example..com", false},
      {"bob@example.com.", false},
      {"bob smith@example.com", false},
      {"bob@exa mple.com", false},
      {"bob@[192.0.2.1]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validEmail(c.email), c.ok) << c.email;
}

// Each request reaches its bcrypt work without the database: login for an
// e-mail that cannot exist (the dummy comparison), sign-up up to the hash
// (then the unreachable database answers 500). A timer on the same
// one-thread loop keeps firing meanwhile only if the work runs elsewhere.
TEST(PasswordWork, RunsOffTheRequestsThread) {
  config::Config cfg = config::FromEnv([](const std::string&) { return std::optional<std::string>(); });
  auto server = Server::New(std::make_shared<db::Pool>("host=127.0.0.1 port=1 connect_timeout=1", 1),
                            std::make_shared<log::Logger>([](std::string_view) {}), cfg);
  struct Case {
    const char* name;
    async::Task<void> (*handler)(Server&, Response&, Request&);
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"login", &handleLogin, R"({"email":"a\u0000@example.com","password":"hunter2hunter2"})", 401},
      {"signup", &handleSignup, R"({"name":"Acme","email":"a@example.com","password":"hunter2hunter2"})", 500},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.method = "POST";
    r.remoteAddr = "192.0.2.1:4000";
    r.ctx = ctx::Context::background();
    r.setBody(c.body);
    http::Response w;
    bool finished = false;
    int ticks = 0;
    boost::asio::io_context loop(1);
    auto handle = [](const Case& c, Server& s, Response& w, Request& r, bool& finished) -> async::Task<void> {
      co_await runHandler(c.handler, s, w, r);
      finished = true;
    };
    auto tick = [](bool& finished, int& ticks) -> async::Task<void> {
      while (!finished) {
        co_await async::sleepFor(ctx::Context::background(), std::chrono::milliseconds(2));
        if (!finished) ++ticks;
      }
    };
    boost::asio::co_spawn(loop, tick(finished, ticks), [](std::exception_ptr) {});
    boost::asio::co_spawn(loop, handle(c, *server, w, r, finished), [](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "the handler threw";
    });
    testing::internal::CaptureStderr();
    loop.run();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
    // bcrypt at cost 10 takes tens of milliseconds; on the loop's own thread
    // it would have stopped the timer for all of them.
    EXPECT_GE(ticks, 5) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::api::tenants
