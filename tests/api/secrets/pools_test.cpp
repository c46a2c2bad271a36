// The choice of the snapshot a restore sends: the newest file of the pool
// itself, never another pool's whose slug begins with this one's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "internal/api/secrets/pools.h"

namespace quorvel::api::secrets {
namespace {

namespace fs = std::filesystem;

struct Dir {
  fs::path path;
  // One instant for every file, so equal ages are equal times.
  const fs::file_time_type now = fs::file_time_type::clock::now();
  Dir() {
    std::string pattern = (fs::temp_directory_path() / "quorvel-snapshots-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // A file (or directory) of the given age.
  void add(const std::string& name, int ageSeconds, bool directory = false) {
    const fs::path p = path / name;
    if (directory) {
      fs::create_directory(p);
    } else {
      std::ofstream(p) << name;
    }
    fs::last_write_time(p, now - std::chrono::seconds(ageSeconds));
  }
  std::string pick(const std::string& slug) const {
    const std::string got = latestSecretsSnapshot(path.string(), slug);
    return got.empty() ? "" : fs::path(got).filename().string();
  }
};

TEST(LatestSecretsSnapshot, PicksTheNewestFileOfThePool) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> files;  // name, age in seconds
    std::string want;
  } cases[] = {
      {"empty directory", {}, ""},
      {"newest by time, not by name",
       {{"main-20260101-000000.snap", 300}, {"main-20250101-000000.snap", 10}},
       "main-20250101-000000.snap"},
      {"another pool's newer file", {{"main-20250101-000000.snap", 300}, {"main-c1-20250101-000000.snap", 1}},
       "main-20250101-000000.snap"},
      {"only another pool's file", {{"main-c1-20250101-000000.snap", 1}}, ""},
      {"names off the form",
       {{"main-2025010-000000.snap", 1},
        {"main-20250101-00000a.snap", 1},
        {"main-20250101_000000.snap", 1},
        {"main-20250101-000000.snap.part", 1},
        {".partial-0123456789abcdef.snap", 1},
        {"main-20250101-000000.snap", 50}},
       "main-20250101-000000.snap"},
      {"equal times: first by name", {{"main-20250102-000000.snap", 5}, {"main-20250101-000000.snap", 5}},
       "main-20250101-000000.snap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dir d;
    for (const auto& [name, age] : c.files) d.add(name, age);
    EXPECT_EQ(d.pick("main"), c.want);
  }

  Dir d;
  d.add("main-20250101-000000.snap", 100);
  d.add("main-20250102-000000.snap", 1, /*directory=*/true);
  EXPECT_EQ(d.pick("main"), "main-20250101-000000.snap");
  EXPECT_EQ(latestSecretsSnapshot((d.path / "missing").string(), "main"), "");
}

}  // namespace
}  // namespace quorvel::api::secrets
