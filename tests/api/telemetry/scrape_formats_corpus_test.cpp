// Replays the scrape readers' fuzzing corpus as an ordinary test, so every
// input that once found a fault keeps being checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/api/telemetry/scrape_formats_fuzz.h"

namespace quorvel::api::telemetry {
namespace {

TEST(ScrapeFormatsCorpus, EveryInputEndsCleanlyAndTheReadersAgree) {
  std::filesystem::path dir =
      std::filesystem::path(QUORVEL_SOURCE_DIR) / "tests/api/telemetry/testdata/scrape_formats_corpus";
  int inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream file(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    std::string disagreement;
    EXPECT_NO_THROW(disagreement = fuzzScrapeFormats(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_EQ(disagreement, "") << "the readers disagree on this host";
    ++inputs;
  }
  EXPECT_GT(inputs, 0);
}

}  // namespace
}  // namespace quorvel::api::telemetry
