// libFuzzer entry for the request parser. Built only with clang and
// -DQUORVEL_FUZZ=ON (see tests/CMakeLists.txt); new inputs that find faults
// go into tests/http/testdata/request_parser_corpus, which the ordinary test
// suite replays.
#include "tests/http/request_parser_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorvel::http::fuzzRequestParser(data, size);
  return 0;
}
