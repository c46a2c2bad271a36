// libFuzzer entry for the request body reader. Built only with clang and
// -DQUORVEL_FUZZ=ON (see tests/CMakeLists.txt); inputs that find faults go
// into tests/json/testdata/decode_corpus, which the ordinary test suite
// replays.
#include "tests/json/decode_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorvel::json::fuzzDecode(data, size);
  return 0;
}
