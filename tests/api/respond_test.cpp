// The JSON answers, the errors with a status of their own, and request
// bodies read through the request (the decoding rules are tested with
// internal/json).
#include "internal/api/respond.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/db.h"

namespace quorvel::api {
namespace {

using Json = nlohmann::ordered_json;

// Checks the JSON answer writers and the body decoder. Answers replace any earlier content type
// with the JSON one, send no body for 204 or for an unencodable value, and otherwise end with a
// newline. writeErrStatus finds error kinds through wrapping or nesting and maps them to 401, 403
// or 404; anything else becomes a logged 500. decodeJSON reads the request's BodyReader and
// refuses bodies over a limit whatever their framing, and a scripted reader counts how far each
// body was read.
TEST(WriteJSON, ErrorAnswerShape) {
  http::Response w;
  w.headers.set("Content-Type", "text/html");
  writeErr(w, 409, "domain already in use");
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body, "{\"error\":\"domain already in use\"}\n");
  // values() returns every Content-Type entry, so a single one shows the earlier text/html was
  // replaced rather than added to.
  EXPECT_EQ(w.headers.values("Content-Type"), std::vector<std::string>{"application/json; charset=utf-8"});
}

TEST(WriteJSON, NoContentSendsNoBodyButTheType) {
  http::Response w;
  writeJSON(w, 204, Json{{"ignored", true}});
  EXPECT_EQ(w.status, 204);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8");
}

TEST(WriteJSON, UnencodableValueLeavesTheBodyEmpty) {
  http::Response w;
  // NaN has no JSON form, so encoding fails; the status is still written.
  writeJSON(w, 200, Json{{"ratio", std::nan("")}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "");
}

TEST(WriteJSON, MapsComeOutSorted) {
  // A plain json object keeps its keys sorted, so the output order does not follow insertion.
  nlohmann::json map = {{"zeta", 1}, {"alpha", 2}, {"mid", 3}};
  http::Response w;
  writeJSON(w, 200, map);
  EXPECT_EQ(w.body, "{\"alpha\":2,\"mid\":3,\"zeta\":1}\n");
}

// ---- writeErrStatus ----

struct ErrCase {
  const char* name;
  // Throws the error under test, so writeErrStatus receives it from inside a catch block.
  std::function<void()> raise;
  int status;
  std::string body;
  // Whether a line is expected on stderr; only the 500 cases log.
  bool logged;
};

TEST(WriteErrStatus, MapsKindsAndHidesTheRest) {
  // Unauthorized keeps its fixed message whatever text it carries. Kinds are found through
  // wrapError layers and std::throw_with_nested. A database error, even no rows, falls to 500.
  const ErrCase cases[] = {
      {"unauthorized", [] { throw ErrUnauthorized(); }, 401, R"({"error":"unauthorized"})", false},
      {"unauthorized with a longer text", [] { throw ErrUnauthorized("api key: unauthorized"); }, 401,
       R"({"error":"unauthorized"})", false},
      {"wrapped unauthorized",
       [] {
         try {
           throw ErrUnauthorized();
         } catch (const std::exception& e) {
           throw wrapError("authenticate: ", e);
         }
       },
       401, R"({"error":"unauthorized"})", false},
      {"nested unauthorized",
       [] {
         try {
           throw ErrUnauthorized();
         } catch (...) {
           std::throw_with_nested(std::runtime_error("outer"));
         }
       },
       401, R"({"error":"unauthorized"})", false},
      {"forbidden", [] { throw ErrForbidden(); }, 403, R"({"error":"forbidden"})", false},
      {"not found", [] { throw notFoundError(); }, 404, R"({"error":"not found"})", false},
      {"wrapped twice not found",
       [] {
         try {
           try {
             throw notFoundError();
           } catch (const std::exception& e) {
             throw wrapError("lookup: ", e);
           }
         } catch (const std::exception& e) {
           throw wrapError("remote: ", e);
         }
       },
       404, R"({"error":"not found"})", false},
      {"database error", [] { throw db::Error("relation \"x\" does not exist", "42P01"); }, 500,
       R"({"error":"internal error"})", true},
      {"no rows is just another error", [] { throw db::NoRows(); }, 500, R"({"error":"internal error"})", true},
  };
  for (const auto& c : cases) {
    http::Response w;
    // Both streams are captured to check that nothing goes to stdout and that a logged error takes
    // exactly one line on stderr.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
      c.raise();
    } catch (const std::exception& e) {
      writeErrStatus(w, e);
    }
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.body + "\n") << c.name;
    EXPECT_EQ(out, "") << c.name;
    if (c.logged) {
      EXPECT_NE(err.find(" ERROR request failed err="), std::string::npos) << c.name << ": " << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
      EXPECT_EQ(err, "") << c.name;
    }
  }
}

TEST(WriteErrStatus, LogsTheCauseButAnswersWithoutIt) {
  http::Response w;
  testing::internal::CaptureStderr();
  // Here the error is passed as an exception_ptr rather than a caught exception.
  writeErrStatus(w, std::make_exception_ptr(db::Error("password authentication failed")));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.status, 500);
  // The database message stays out of the answer but appears quoted in the log line.
  EXPECT_EQ(w.body.find("password"), std::string::npos);
  EXPECT_NE(err.find(R"(err="password authentication failed")"), std::string::npos) << err;
}

// ---- decodeJSON over a request ----

// A body as the transport hands one over: in chunks of a fixed size, with or
// without a declared length, or failing on the first read.
class ScriptedBody : public http::BodyReader {
 public:
  // declared is what declaredLength reports; it need not match the real body size.
  ScriptedBody(std::string body, std::size_t chunk, std::optional<std::uint64_t> declared)
      : body_(std::move(body)), chunk_(chunk), declared_(declared) {}
  async::Task<std::size_t> readSome(std::string& out, std::size_t max) override {
    if (fail_) throw http::BodyError("client went away");
    // Set when the decoder must refuse on the declared length alone; any read then fails the test.
    if (refuseReads_) ADD_FAILURE() << "the body was read although its declared length is over the limit";
    // Each read gives at most the caller's max, the chunk size and what remains, so a 7000 chunk
    // splits the body into many reads; once the body is used up it returns 0.
    std::size_t n = std::min({max, chunk_, body_.size() - pos_});
    out.append(body_, pos_, n);
    pos_ += n;
    read_ += n;
    co_return n;
  }
  std::optional<std::uint64_t> declaredLength() const override { return declared_; }

  bool fail_ = false;
  bool refuseReads_ = false;
  // Bytes handed out so far, for checking how far past a limit the decoder read.
  std::size_t read_ = 0;

 private:
  std::string body_;
  std::size_t chunk_;
  std::optional<std::uint64_t> declared_;
  std::size_t pos_ = 0;
};

// {"name":"xxx..."} of exactly n bytes.
std::string nameBody(std::size_t n) {
  const std::string shell = R"({"name":""})";
  // The shell is 11 bytes, so nameBody(20) puts 9 x's between the quotes; n must be at least 11.
  return R"({"name":")" + std::string(n - shell.size(), 'x') + R"("})";
}

std::string decodeName(std::shared_ptr<http::BodyReader> body) {
  std::string name;
  JsonRecord rec;
  rec.field("name", &name);
  http::Request r;
  r.body = std::move(body);
  // Returns the decoder's error text, empty on success.
  return async::runBlocking(decodeJSON(r, rec));
}

TEST(DecodeJSON, SizeLimitWhateverTheFraming) {
  const std::string exact = nameBody(kMaxJSONBody);
  // A trailing space is still valid JSON, so this body fails only on size.
  const std::string over = exact + " ";
  struct Case {
    const char* name;
    std::string body;
    std::size_t chunk;
    bool declared;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"exactly the limit, declared", exact, 64 * 1024, true, ""},
      {"exactly the limit, chunked", exact, 7000, false, ""},
      {"one byte over, declared", over, 64 * 1024, true, "request body too large"},
      {"one byte over, chunked", over, 7000, false, "request body too large"},
      {"one byte over, chunked in one piece", over, over.size(), false, "request body too large"},
      {"invalid UTF-8", "{\"name\":\"a\xff\"}", 3, false, "request body must be valid UTF-8 JSON"},
      {"empty", "", 1, true, "invalid JSON body"},
  };
  for (const Case& c : cases) {
    auto body = std::make_shared<ScriptedBody>(
        c.body, c.chunk, c.declared ? std::optional<std::uint64_t>(c.body.size()) : std::nullopt);
    EXPECT_EQ(decodeName(body), c.want) << c.name;
    // A chunked body is never read further than one byte past the limit.
    EXPECT_LE(body->read_, kMaxJSONBody + 1) << c.name;
  }
}

TEST(DecodeJSON, ADeclaredLengthOverTheLimitIsRefusedUnread) {
  // Declares one byte over the limit, so it must be refused before any read.
  auto body = std::make_shared<ScriptedBody>(nameBody(kMaxJSONBody + 1), 64 * 1024, kMaxJSONBody + 1);
  body->refuseReads_ = true;
  EXPECT_EQ(decodeName(body), "request body too large");
  EXPECT_EQ(body->read_, 0u);
}

TEST(DecodeJSON, AnUnreadableBodyIsAnInvalidOne) {
  auto body = std::make_shared<ScriptedBody>(R"({"name":"a"})", 4, std::nullopt);
  body->fail_ = true;
  // A failing read gives the invalid-body message, not the transport's own text.
  EXPECT_EQ(decodeName(body), "invalid JSON body");

  // Every form of the decoder answers so.
  http::Request r;
  r.body = body;
  nlohmann::ordered_json m;
  EXPECT_EQ(async::runBlocking(decodeJSON(r, m)), "invalid JSON body");
  std::map<std::string, std::string> sm;
  EXPECT_EQ(async::runBlocking(decodeJSON(r, sm)), "invalid JSON body");
  JsonRecord rec;
  EXPECT_EQ(async::runBlocking(decodeJSONLenient(r, rec, kMaxPeerJSONBody)), "invalid JSON body");
}

TEST(DecodeJSON, TheLenientFormAndAPeersLimit) {
  // The lenient form mends bad UTF-8 and skips unknown keys, up to its
  // limit.
  std::string name;
  JsonRecord rec;
  rec.field("name", &name);
  http::Request r;
  r.setBody("{\"name\":\"a\xff" + std::string(1000, 'b') + "\",\"unknown\":1}");
  ASSERT_EQ(async::runBlocking(decodeJSONLenient(r, rec, kMaxPeerJSONBody)), "");
  // The lone bad byte becomes a 3-byte replacement character, so the name is a, three bytes and
  // 1000 b's.
  EXPECT_EQ(name.size(), 4u + 1000u);

  // Beyond a peer's limit, declared or chunked, is refused before more than
  // the limit is read: a node cannot make the server hold megabytes.
  const std::string huge = nameBody(kMaxPeerJSONBody + 1);
  for (bool lenient : {true, false}) {
    for (bool declared : {true, false}) {
      http::Request big;
      auto body = std::make_shared<ScriptedBody>(
          huge, 4096, declared ? std::optional<std::uint64_t>(huge.size()) : std::nullopt);
      big.body = body;
      JsonRecord any;
      const std::string err = lenient ? async::runBlocking(decodeJSONLenient(big, any, kMaxPeerJSONBody))
                                      : async::runBlocking(decodeJSON(big, any, kMaxPeerJSONBody));
      EXPECT_EQ(err, "request body too large") << lenient << declared;
      // A read may overshoot by up to one 4096-byte chunk before the size check fires.
      EXPECT_LE(body->read_, kMaxPeerJSONBody + 4096) << lenient << declared;
    }
  }
}

}  // namespace
}  // namespace quorvel::api
