// Replays the fuzzing corpora of the request body reader and of the string
// form's SSE2 scan as ordinary tests, so every input that once found a fault
// keeps being checked (the checks abort on a difference).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/json/decode_fuzz.h"
#include "tests/json/string_escape_fuzz.h"

namespace quorvel::json {
namespace {

using Target = void (*)(const std::uint8_t*, std::size_t);

void replay(const char* corpus, Target target) {
  const std::filesystem::path dir = std::filesystem::path(QUORVEL_SOURCE_DIR) / "tests/json/testdata" / corpus;
  int inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_NO_THROW(target(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ++inputs;
  }
  EXPECT_GT(inputs, 0);
}

TEST(JsonFuzzCorpus, EveryBodyIsReadCleanly) { replay("decode_corpus", fuzzDecode); }

TEST(JsonFuzzCorpus, TheSSE2ScanEscapesAsTheByteAtATimePath) { replay("string_escape_corpus", fuzzStringEscape); }

}  // namespace
}  // namespace quorvel::json
