// The names of backups: time stamps, restored slugs, and which file of a
// directory counts as a service's newest backup.
#include "internal/api/services/backups.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace quorvel::api::services {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

TEST(BackupNames, TimeStampsAndRestoredNames) {
  // The expected stamp shows the layout: date digits, a dash, time digits, a dot, then nine
  // nanosecond digits, so the 7 ns added here ends the stamp as 000000007.
  const auto at = system_clock::time_point(std::chrono::seconds(1767323045)) + std::chrono::nanoseconds(7);
  EXPECT_EQ(backupTimeStamp(at), "20260102-030405.000000007");
  // The epoch itself must still pad every field with zeros.
  EXPECT_EQ(backupTimeStamp(system_clock::time_point(std::chrono::seconds(0))), "19700101-000000.000000000");
  // The suffix is not zero-padded; in these three cases it equals the last five digits of the
  // epoch seconds (123, 0, 99999).
  EXPECT_EQ(restoredName("orders", system_clock::time_point(std::chrono::seconds(1700000123))), "orders-restore-123");
  EXPECT_EQ(restoredName("orders", system_clock::time_point(std::chrono::seconds(1700000000))), "orders-restore-0");
  EXPECT_EQ(restoredName("orders", system_clock::time_point(std::chrono::seconds(1700099999))),
            "orders-restore-99999");
}

class NewestBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes out of each other's directory; remove_all first
    // clears anything an earlier run with the same pid left behind.
    dir_ = fs::temp_directory_path() / ("quorvel-newest-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes the file, then sets both access and modification time to mtime seconds, so the choice
  // among files depends on the given times, not on write order.
  void file(const std::string& name, long mtime, const std::string& content = "x") {
    std::ofstream(dir_ / name) << content;
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, (dir_ / name).c_str(), times, 0);
  }
  fs::path dir_;
};

constexpr const char* kID = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOther = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

TEST_F(NewestBackup, OnlyFinishedFilesOfTheIdCount) {
  const std::string id = kID;
  // An empty directory and a missing one both answer with an empty string rather than an error.
  EXPECT_EQ(latestBackupFile(dir_.string(), id), "");
  EXPECT_EQ(latestBackupFile((dir_ / "missing").string(), id), "");
  // Decoys: a newer .partial file of the id, a newer finished dump of another id, and a directory
  // with the id's name and suffix; none counts.
  file(id + "-20260101-000000.000000009.dump.partial", 3000);
  file(std::string(kOther) + "-20260101-000000.000000000.dump", 3000);
  fs::create_directories(dir_ / (id + "-x.dump"));
  EXPECT_EQ(latestBackupFile(dir_.string(), id), "");
  // The newest modification time wins: 2000 beats 1000 even though the file at 1000 has the later
  // name.
  file(id + "-20260101-000000.000000002.dump", 1000);
  file(id + "-20260101-000000.000000001.dump", 2000);
  EXPECT_EQ(latestBackupFile(dir_.string(), id), (dir_ / (id + "-20260101-000000.000000001.dump")).string());
  // Equal times: the first by name.
  file(id + "-20260101-000000.000000000.dump", 2000);
  EXPECT_EQ(latestBackupFile(dir_.string(), id), (dir_ / (id + "-20260101-000000.000000000.dump")).string());
  // Empty files still count: only the name and the time choose.
  file(id + "-20260102-000000.000000000.dump", 5000, "");
  EXPECT_EQ(latestBackupFile(dir_.string(), id), (dir_ / (id + "-20260102-000000.000000000.dump")).string());
}

// Cache backups end in .rdb; a .partial one and a .dump of the same id are both ignored, and the
// answer is the bare file name, not the full path that latestBackupFile returns.
TEST_F(NewestBackup, CacheSnapshotsAnswerTheNameAlone) {
  const std::string id = kID;
  file(id + "-20260101-000000.000000000.rdb.partial", 9000);
  file(id + "-20260101-000000.000000000.dump", 9000);
  EXPECT_EQ(latestCacheBackup(dir_.string(), id), "");
  file(id + "-20260101-000000.000000001.rdb", 1000);
  file(id + "-20260101-000000.000000002.rdb", 1500);
  // Time 1500 beats 1000.
  EXPECT_EQ(latestCacheBackup(dir_.string(), id), id + "-20260101-000000.000000002.rdb");
}

}  // namespace
}  // namespace quorvel::api::services
