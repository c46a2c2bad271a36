// Serving a file from disk: whole and one range, the conditional headers,
// and the bytes that reach the client through the stream.
#include "internal/http/static_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/async/async.h"
#include "tests/support/collected_body.h"

namespace quorvel::http {
namespace {

namespace fs = std::filesystem;

// Result of one serve call: found is serveFile's return, w the response it filled, body the bytes
// collected from w's stream.
struct Served {
  bool found = false;
  Response w;
  std::string body;
};

class StaticFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at once from sharing one file.
    path_ = (fs::temp_directory_path() / ("quorvel-static-" + std::to_string(::getpid()) + ".bin")).string();
    // Bigger than one piece of the stream, so the pieces are joined.
    for (int i = 0; i < 300000; ++i) content_ += static_cast<char>('a' + i % 26);
    // The temporary stream is flushed and closed at the end of this statement, so no later write
    // moves the time set below.
    std::ofstream(path_, std::ios::binary) << content_;
    // A fixed modification time, in whole seconds.
    struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    ::utimensat(AT_FDCWD, path_.c_str(), times, 0);
  }
  void TearDown() override { fs::remove(path_); }

  // Sends a GET with these headers for path, or for the fixture file when path is empty, and runs
  // serveFile to completion on this thread.
  Served serve(std::vector<std::pair<std::string, std::string>> headers, const std::string& path = "") {
    Served out;
    Request r;
    r.method = "GET";
    for (auto& [k, v] : headers) r.headers.add(k, v);
    out.found = async::runBlocking(serveFile(out.w, r, path.empty() ? path_ : path));
    out.body = testsupport::bodyOf(out.w);
    return out;
  }

  std::string path_;
  std::string content_;
};

// The HTTP date of the time set in SetUp; every case expects it as Last-Modified.
const std::string kModified = "Tue, 14 Nov 2023 22:13:20 GMT";

TEST_F(StaticFileTest, WholeFileAndRanges) {
  const std::string size = std::to_string(content_.size());
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string contentRange;
  };
  // With 300000 bytes, bytes=-3 is 299997-299999, and an end past the file such as 99999999 is
  // clipped to 299999. A start at the size, or a zero suffix, gives 416 with only the size. An
  // If-Range or If-Unmodified-Since one second early loses, an equal If-Modified-Since gives 304,
  // and an unparsable date is ignored.
  const std::vector<Case> cases = {
      {{}, 200, content_, ""},
      {{{"Range", "bytes=0-4"}}, 206, "abcde", "bytes 0-4/" + size},
      {{{"Range", "bytes=299990-"}}, 206, content_.substr(299990), "bytes 299990-299999/" + size},
      {{{"Range", "bytes=-3"}}, 206, content_.substr(content_.size() - 3), "bytes 299997-299999/" + size},
      {{{"Range", "bytes=5-99999999"}}, 206, content_.substr(5), "bytes 5-299999/" + size},
      {{{"Range", "bytes=300000-"}}, 416, "", "bytes */" + size},
      {{{"Range", "bytes=-0"}}, 416, "", "bytes */" + size},
      // Several ranges, or a header that is not a byte range: the whole file.
      {{{"Range", "bytes=0-1,5-6"}}, 200, content_, ""},
      {{{"Range", "lines=1-2"}}, 200, content_, ""},
      {{{"Range", "bytes=4-2"}}, 200, content_, ""},
      // If-Range: the range only for the copy the client has.
      {{{"Range", "bytes=0-4"}, {"If-Range", kModified}}, 206, "abcde", "bytes 0-4/" + size},
      {{{"Range", "bytes=0-4"}, {"If-Range", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200, content_, ""},
      {{{"Range", "bytes=0-4"}, {"If-Range", "\"etag\""}}, 200, content_, ""},
      // Conditions.
      {{{"If-Modified-Since", kModified}}, 304, "", ""},
      {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200, content_, ""},
      {{{"If-Modified-Since", "not a date"}}, 200, content_, ""},
      {{{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 412, "", ""},
      {{{"If-Unmodified-Since", kModified}, {"Range", "bytes=1-1"}}, 206, "b", "bytes 1-1/" + size},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.headers));
    Served s = serve(c.headers);
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.w.status, c.status);
    // Compared with == so a failure prints the size, not up to 300000 bytes.
    EXPECT_TRUE(s.body == c.body) << s.body.size() << " bytes";
    EXPECT_EQ(s.w.headers.get("Content-Range"), c.contentRange);
    EXPECT_EQ(s.w.headers.get("Last-Modified"), kModified);
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(s.w.headers.get("Content-Length"), std::to_string(c.body.size()));
      EXPECT_EQ(s.w.headers.get("Content-Type"), "application/octet-stream");
    }
  }
}

TEST_F(StaticFileTest, MissingOrNotAFile) {
  // A path that does not exist and a directory both report not found and leave the response with
  // no header.
  for (const std::string& path : {path_ + ".missing", fs::temp_directory_path().string()}) {
    Served s = serve({}, path);
    EXPECT_FALSE(s.found) << path;
    EXPECT_TRUE(s.w.headers.all().empty());
  }
}

TEST(HTTPDate, FormatsAndParsesTheThreeForms) {
  // The three texts below all name this instant.
  const auto at = std::chrono::system_clock::from_time_t(784111777);
  EXPECT_EQ(formatHTTPDate(at), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The preferred form, the obsolete form with a full weekday and two-digit year, and the asctime
  // form with a space-padded day.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(parseHTTPDate(text), at) << text;
  }
  // Parsing must consume the whole text, so trailing words or an empty string give no time.
  EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"), std::nullopt);
  EXPECT_EQ(parseHTTPDate(""), std::nullopt);
}

}  // namespace
}  // namespace quorvel::http
