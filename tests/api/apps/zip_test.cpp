// The archive test of zip uploads against archives forged byte by byte
// (names, counts and declared sizes that libzip would refuse to write), and
// the copy into the uploads directory.
#include "internal/api/apps/zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/zip_forge.h"
#include "tests/support/files.h"

namespace quorvel::api::apps {
namespace {

using testsupport::forgeZip;
using Entry = testsupport::ForgedEntry;

// Builds n entries named f0, f1, and so on, each declaring one byte.
std::vector<Entry> many(int n) {
  std::vector<Entry> out;
  for (int i = 0; i < n; ++i) out.emplace_back("f" + std::to_string(i), 1);
  return out;
}

using testsupport::TempDir;

// Returns the open descriptor with its offset at the end of the written bytes. The caller must
// close it.
int fileWith(const TempDir& dir, const std::string& bytes) {
  std::string path = dir.path() + "/upload";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return fd;
}

// Two entries of kGiB declare exactly 2 GiB, the largest total that is accepted.
constexpr std::uint32_t kGiB = 1u << 30;

TEST(ValidateZipFile, RefusesWhatTheUploadMustNotStore) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string verdict;
  } cases[] = {
      {"empty file", "", "invalid zip archive"},
      {"garbage", std::string(5000, 'g'), "invalid zip archive"},
      {"no entries", forgeZip({}), ""},
      {"5000 entries", forgeZip(many(5000)), ""},
      {"5001 entries", forgeZip(many(5001)), "zip has too many entries (max 5000)"},
      {"exactly 2 GiB declared", forgeZip({{"a", kGiB}, {"b", kGiB}}), ""},
      {"over 2 GiB declared", forgeZip({{"a", kGiB}, {"b", kGiB}, {"c", 1}}), "zip expands to more than 2 GiB"},
      {"sizes before names", forgeZip({{"a", kGiB + kGiB / 2}, {"../x", kGiB}}), "zip expands to more than 2 GiB"},
      {"first failing entry", forgeZip({{"ok", 1}, {"../a", 1}, {"../b", 1}}), "zip entry has unsafe path: \"../a\""},
      {"climbs out", forgeZip({{"a/../../b", 1}}), "zip entry has unsafe path: \"a/../../b\""},
      {"parent", forgeZip({{"..", 1}}), "zip entry has unsafe path: \"..\""},
      {"rooted", forgeZip({{"/etc/passwd", 1}}), "zip entry has unsafe path: \"/etc/passwd\""},
      {"quoted as stored", forgeZip({{"x\"\n/../../y", 1}}), "zip entry has unsafe path: \"x\\\"\\n/../../y\""},
      {"inner parent stays inside", forgeZip({{"a/../b", 1}, {"./a", 1}, {"a//b/./c", 1}}), ""},
      // Only the listed forms are refused: backslashes are file name bytes here.
      {"backslashes", forgeZip({{"..\\..\\x", 1}}), ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    int fd = fileWith(dir, c.bytes);
    // Each case gets a fresh directory and descriptor.
    EXPECT_EQ(validateZipFile(fd), c.verdict) << c.what;
    ::close(fd);
  }
}

TEST(CleanPath, ResolvesLexically) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},          {".", "."},         {"./a", "a"},         {"a//b/", "a/b"}, {"a/../b", "b"},
      {"a/../../b", "../b"}, {"/../x", "/x"}, {"/a/./b/..", "/a"}, {"../..", "../.."},
  };
  // Cleaning is purely lexical. A relative path keeps the ".." that climbs past its start
  // ("a/../../b" gives "../b"), a rooted path drops it ("/../x" gives "/x"), and empty gives ".".
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(UploadsDir, SitsBesideTheGitRoot) {
  // The uploads root is the git root's parent plus "uploads", with the tenant slug appended.
  EXPECT_EQ(uploadsDir("/var/lib/quorvel/git", "acme"), "/var/lib/quorvel/uploads/acme");
  EXPECT_EQ(uploadsDir("/git", "acme"), "/uploads/acme");
}

TEST(CopyFile, CopiesFromTheStartWithTheMode) {
  TempDir dir;
  int fd = fileWith(dir, "archive bytes");  // the offset is at the end now
  ::umask(022);
  const std::string target = dir.path() + "/stored.zip";
  // umask 022 clears no bit of 0640, so the stored mode must equal the requested one. The size of
  // 13 is the length of "archive bytes", read from the start despite the offset.
  ASSERT_EQ(copyFile(fd, target, 0640), "");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_size, 13);
  // A target that cannot be made leaves nothing and says why.
  EXPECT_NE(copyFile(fd, dir.path() + "/missing/stored.zip", 0640), "");
  ::close(fd);
}

}  // namespace
}  // namespace quorvel::api::apps
