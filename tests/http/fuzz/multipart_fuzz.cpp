// libFuzzer entry for the multipart reader. Built only with clang and
// -DQUORVEL_FUZZ=ON (see tests/CMakeLists.txt); new inputs that find faults
// go into tests/http/testdata/multipart_corpus, which the ordinary test
// suite replays.
#include "tests/http/multipart_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorvel::http::fuzzMultipart(data, size);
  return 0;
}
