// libFuzzer entry for the scrape readers. Built only with clang and
// -DQUORVEL_FUZZ=ON (see tests/CMakeLists.txt); inputs that find faults go
// into tests/api/telemetry/testdata/scrape_formats_corpus, which the
// ordinary test suite replays.
#include "tests/api/telemetry/scrape_formats_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!quorvel::api::telemetry::fuzzScrapeFormats(data, size).empty()) __builtin_trap();
  return 0;
}
