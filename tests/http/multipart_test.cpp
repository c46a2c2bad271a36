// The streaming multipart reader on bodies that arrive in pieces of every
// size, so delimiters and part headers straddle reads.
#include "internal/http/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/http/multipart_fuzz.h"

namespace quorvel::http {
namespace {

using TrickleBody = FuzzBody;

// The raw Content-Disposition value and the whole content of one part.
struct Part {
  std::string disposition;
  std::string content;
};

// Every part of the body, or the error text.
std::vector<Part> readAll(const std::string& body, std::size_t step, std::uint64_t limit, std::string& err) {
  // A lambda with no captures, so the coroutine frame keeps only its parameters; the references
  // stay valid because runBlocking finishes before readAll returns.
  auto task = [](const std::string& body, std::size_t step, std::uint64_t limit,
                 std::string& err) -> async::Task<std::vector<Part>> {
    // Each read hands out at most step bytes, so a delimiter or header line can be split over
    // several reads.
    TrickleBody reader(body, step);
    MultipartReader form(reader, "XyZ", limit);
    std::vector<Part> parts;
    try {
      while (co_await form.nextPart()) {
        Part p{form.partHeaders().get("Content-Disposition"), ""};
        // Five bytes at a time are appended until readPart yields 0 at the end of the part.
        while (co_await form.readPart(p.content, 5) > 0) {
        }
        parts.push_back(std::move(p));
      }
    } catch (const MultipartError& e) {
      // The parts read before the error are still returned, and the caller checks err alone.
      err = e.what();
    }
    co_return parts;
  };
  return async::runBlocking(task(body, step, limit, err));
}

TEST(MultipartReader, ReadsPartsWhateverTheReadSizes) {
  // The content holds near-misses of the delimiter: "--XY" differs in case and "--XyZZ" runs on
  // past the boundary, so both must come back as plain content.
  const std::string content = "PK\x03\x04 data\r\n--XY not a delimiter\r\n--XyZZ neither\r\n";
  // The second delimiter has blanks before its line end, which must be accepted; the preamble and
  // the epilogue must never appear in any part.
  const std::string body = "preamble\r\n--XyZ\r\n"
                           "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
                           "hello\r\n--XyZ  \r\n"
                           "Content-Disposition: form-data; name=\"file\"; filename=\"SITE.ZIP\"\r\n"
                           "Content-Type: application/zip\r\n\r\n" +
                           content + "\r\n--XyZ--\r\nepilogue";
  // From one byte per read up to one read larger than the whole body.
  for (std::size_t step : {1, 2, 7, 64, 1 << 16}) {
    std::string err;
    std::vector<Part> parts = readAll(body, step, 1 << 20, err);
    EXPECT_EQ(err, "") << step;
    ASSERT_EQ(parts.size(), 2u) << step;
    EXPECT_EQ(parts[0].content, "hello") << step;
    EXPECT_EQ(parts[1].disposition, "form-data; name=\"file\"; filename=\"SITE.ZIP\"") << step;
    EXPECT_EQ(parts[1].content, content) << step;
  }
}

TEST(MultipartReader, RefusesBrokenBodies) {
  const std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n";
  struct Case {
    const char* what;
    std::string body;
    std::uint64_t limit;
  } cases[] = {
      {"no closing delimiter", head + "abc", 1 << 20},
      {"no delimiter at all", "just text", 1 << 20},
      {"header never ends", "--XyZ\r\nContent-Disposition: form-data", 1 << 20},
      {"header line without colon", "--XyZ\r\nbogus\r\n\r\nx\r\n--XyZ--", 1 << 20},
      {"junk after delimiter", "--XyZjunk\r\n\r\nx\r\n--XyZ--", 1 << 20},
      {"over the limit", head + std::string(200, 'a') + "\r\n--XyZ--", 100},
  };
  for (const Case& c : cases) {
    std::string err;
    // Parts are ignored here; each broken body only has to produce some error text.
    readAll(c.body, 3, c.limit, err);
    EXPECT_NE(err, "") << c.what;
  }
}

TEST(FormData, BoundaryAndDisposition) {
  EXPECT_EQ(formDataBoundary("multipart/form-data; boundary=abc"), "abc");
  // Type and parameter names match without case, and a quoted boundary loses its quotes.
  EXPECT_EQ(formDataBoundary("Multipart/Form-Data; BOUNDARY=\"a b\""), "a b");
  EXPECT_EQ(formDataBoundary("multipart/mixed; boundary=abc"), std::nullopt);
  EXPECT_EQ(formDataBoundary("multipart/form-data"), std::nullopt);
  // A boundary of 71 characters is refused.
  EXPECT_EQ(formDataBoundary("multipart/form-data; boundary=" + std::string(71, 'a')), std::nullopt);

  // The backslashes in the quoted filename are removed, and the quotes they escape are kept.
  auto d = parseDisposition("form-data; name=\"file\"; filename=\"a \\\"q\\\".zip\"");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, "form-data");
  EXPECT_EQ(d->name, "file");
  EXPECT_EQ(d->filename, "a \"q\".zip");
  auto plain = parseDisposition("form-data; name=file");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->filename, std::nullopt);
  EXPECT_FALSE(parseDisposition("form-data; name=\"unterminated"));
}

}  // namespace
}  // namespace quorvel::http

namespace quorvel::http {
namespace {

// Replays the reader's fuzzing corpus, so every input that once found a
// fault keeps being checked.
TEST(MultipartCorpus, EveryInputEndsCleanly) {
  // Directory order is left to the filesystem, and each file's name is traced so a failure names
  // its input.
  std::filesystem::path dir = std::filesystem::path(QUORVEL_SOURCE_DIR) / "tests/http/testdata/multipart_corpus";
  int inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream file(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    // fuzzMultipart catches MultipartError itself, so any exception that gets out fails the case.
    EXPECT_NO_THROW(fuzzMultipart(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ++inputs;
  }
  // An empty or misplaced corpus directory counts as a failure rather than passing with nothing
  // checked.
  EXPECT_GT(inputs, 0);
}

}  // namespace
}  // namespace quorvel::http
