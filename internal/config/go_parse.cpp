#include "internal/config/go_parse.h"

#include <tuple>
#include <utility>

namespace quorvel::config {
namespace {

constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// Go's leadingInt: the decimal digits at the front, refusing values past 2^63.
std::optional<uint64_t> leadingInt(std::string_view& s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (x > kTwo63 / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kTwo63) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// Go's leadingFraction: digits past the precision of the value are dropped,
// not refused.
std::pair<uint64_t, double> leadingFraction(std::string_view& s) {
  uint64_t x = 0;
  double scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) continue;
    if (x > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
  return {x, scale};
}

std::optional<uint64_t> unitNanos(std::string_view u) {
  static constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60ULL * 1000000000},
      {"h", 3600ULL * 1000000000},
  };
  for (const auto& [name, nanos] : kUnits) {
    if (u == name) return nanos;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::nanoseconds> parseGoDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return std::nullopt;
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    size_t before = s.size();
    auto v = leadingInt(s);
    if (!v) return std::nullopt;
    const bool pre = before != s.size();
    bool post = false;
    uint64_t frac = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      std::tie(frac, scale) = leadingFraction(s);
      post = before != s.size();
    }
    if (!pre && !post) return std::nullopt;
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return std::nullopt;
    const auto unit = unitNanos(s.substr(0, i));
    if (!unit) return std::nullopt;
    s.remove_prefix(i);
    if (*v > kTwo63 / *unit) return std::nullopt;
    uint64_t value = *v * *unit;
    if (frac > 0) {
      // The same float arithmetic as Go, so fractions round identically.
      value += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(*unit) / scale));
      if (value > kTwo63) return std::nullopt;
    }
    d += value;
    if (d > kTwo63) return std::nullopt;
  }
  if (neg) return std::chrono::nanoseconds{static_cast<int64_t>(-d)};
  if (d > kTwo63 - 1) return std::nullopt;
  return std::chrono::nanoseconds{static_cast<int64_t>(d)};
}

std::optional<int64_t> parseGoInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (x > kTwo63 / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > kTwo63) return std::nullopt;
  }
  if (neg) return static_cast<int64_t>(-x);
  if (x > kTwo63 - 1) return std::nullopt;
  return static_cast<int64_t>(x);
}

}  // namespace quorvel::config
