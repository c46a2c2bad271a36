#pragma once
// Numbers and durations of the environment, parsed the way the Go programs
// that sit beside this server parse them (the worker reads the same
// environment), so both accept and refuse the same settings.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::config {

// Parses a duration the way Go's time.ParseDuration does: an optional sign,
// then one or more decimal numbers each with an optional fraction and a unit
// ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), e.g. "1h2m3.5s", "-1.5h".
// The bare text "0" (optionally signed) is zero. Returns nothing for any other
// text, including a unitless number and values outside the signed 64-bit
// nanosecond range.
std::optional<std::chrono::nanoseconds> parseGoDuration(std::string_view text);

// Parses a base-10 signed 64-bit integer with an optional leading "+" or "-"
// and nothing else (Go's strconv.ParseInt(text, 10, 64)).
std::optional<int64_t> parseGoInt(std::string_view text);

}  // namespace quorvel::config
