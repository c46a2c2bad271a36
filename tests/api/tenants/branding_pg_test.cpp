// The white-label lookup through the public listener's real route.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/api/route_harness.h"

namespace quorvel::testroutes {
namespace {

// Every test in this suite shares one database filled once in SetUpTestSuite; each test builds its
// own Harness over that pool and only reads the rows seeded here.
class BrandingLookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new Database();
    // Inserts a datacenter row (its name set to the slug) and one whitelabels row for it, so each
    // call seeds one domain with its verified flag and datacenter status.
    auto datacenter = [&](const char* id, const char* slug, const char* status, const std::string& brand,
                          const char* domain, bool verified, const char* theme, const char* support) {
      execBlocking(*db_->pool, "INSERT INTO datacenters (id, slug, name, status) VALUES ($1, $2, $2, $3)",
                   {id, slug, status});
      execBlocking(*db_->pool,
                   "INSERT INTO whitelabels (datacenter_id, brand_name, domain, verified, theme, support) "
                   "VALUES ($1, $2, $3, $4, $5, $6)",
                   {id, brand, domain, verified, theme, support});
    };
    // The brand name carries a quote, a backslash, a newline and a tab, so the reply must escape
    // each of them for the JSON to parse back to the same string.
    datacenter("22222222-0000-4000-8000-000000000001", "brand-dc", "active",
               std::string("Acme \"Cloud\" \\ East\nline\ttab"), "brand.example", true,
               R"({"accent": "#ff0000", "logo": {"h": 32}})", "{}");
    datacenter("22222222-0000-4000-8000-000000000002", "plain-dc", "active", "Plain", "plain.example", true, "{}",
               R"({"email":"help@plain.example"})");
    // Verified is false here, and the two rows after use the suspended and decommissioned
    // statuses; EverythingElseIsAnUnknownDomain expects all three domains to answer 404.
    datacenter("22222222-0000-4000-8000-000000000003", "unverified-dc", "active", "U", "unverified.example", false,
               "{}", "{}");
    datacenter("22222222-0000-4000-8000-000000000004", "suspended-dc", "suspended", "S", "suspended.example", true,
               "{}", "{}");
    datacenter("22222222-0000-4000-8000-000000000005", "gone-dc", "decommissioned", "G", "gone.example", true, "{}",
               "{}");
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  // Sends the host through the public listener; the default client address is shared by the first
  // two tests, while the rate-limit test passes addresses of its own.
  http::Response lookup(Harness& h, const std::string& host, const std::string& remote = "192.0.2.50:1000") {
    return h.call(h.pub, Call{"GET", "/v1/branding", {}, "", remote, host});
  }

  static Database* db_;
};

Database* BrandingLookup::db_ = nullptr;

TEST_F(BrandingLookup, VerifiedDomainOfAnActiveDatacenter) {
  Harness h(db_->pool, {});
  // A mixed-case host with a port still matches the stored lower-case domain, so the lookup
  // ignores letter case and drops the port.
  http::Response w = lookup(h, "Brand.Example:8080");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(w.headers.get("Cache-Control"), "public, max-age=300");
  // The stored JSON comes back as the database writes it, spacing included.
  EXPECT_EQ(w.body,
            R"({"brand_name":"Acme \"Cloud\" \\ East\nline\u0009tab","datacenter":"brand-dc",)"
            R"("theme":{"logo": {"h": 32}, "accent": "#ff0000"},"support":{}})");
  nlohmann::json parsed = nlohmann::json::parse(w.body);
  EXPECT_EQ(parsed["brand_name"], "Acme \"Cloud\" \\ East\nline\ttab");

  // Surrounding spaces in the Host value are trimmed before the lookup.
  http::Response plain = lookup(h, "  plain.example ");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, R"({"brand_name":"Plain","datacenter":"plain-dc","theme":{},"support":{"email": "help@plain.example"}})");

  // HEAD reaches the same route.
  EXPECT_EQ(h.call(h.pub, Call{"HEAD", "/v1/branding", {}, "", "192.0.2.50:1000", "brand.example"}).status, 200);
}

TEST_F(BrandingLookup, EverythingElseIsAnUnknownDomain) {
  Harness h(db_->pool, {});
  // The list covers a domain with no row, each seeded domain that fails the verified or status
  // check, a bare port, an empty host, a suffix added to a real domain and a plain host name.
  for (const std::string host : {"nobody.example", "unverified.example", "suspended.example", "gone.example", ":8080",
                                 "", "brand.example.evil", "localhost"}) {
    http::Response w = lookup(h, host);
    EXPECT_EQ(w.status, 404) << host;
    EXPECT_EQ(w.body, errBody("unknown domain")) << host;
    // Refusals carry the JSON content type with a charset and no Cache-Control, unlike the 200
    // answer, so a not-found result is not cached as public.
    EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8") << host;
    EXPECT_FALSE(w.headers.has("Cache-Control")) << host;
  }
}

TEST_F(BrandingLookup, FiftyFirstRapidRequestIsRefused) {
  Harness h(db_->pool, {});
  // An empty host needs no query, so the burst goes out well inside the
  // tenth of a second that would refill one token.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(lookup(h, ":1", "192.0.2.60:1000").status, 404) << "request " << i + 1;
  // Same IP, different port: the limit is counted per client IP, so the fifty requests from port
  // 1000 use up this request's allowance.
  http::Response w = lookup(h, "brand.example", "192.0.2.60:2000");
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.body, errBody("rate limit exceeded"));
  // Another client is unaffected.
  EXPECT_EQ(lookup(h, "brand.example", "192.0.2.61:1000").status, 200);
}

}  // namespace
}  // namespace quorvel::testroutes
