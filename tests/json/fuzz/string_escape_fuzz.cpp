// libFuzzer entry for the string form's SSE2 scan against its
// byte-at-a-time path. Built only with clang and -DQUORVEL_FUZZ=ON (see
// tests/CMakeLists.txt); inputs that find faults go into
// tests/json/testdata/string_escape_corpus, which the ordinary test suite
// replays.
#include "tests/json/string_escape_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorvel::json::fuzzStringEscape(data, size);
  return 0;
}
