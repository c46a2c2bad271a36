#include "internal/text/url_host.h"

#include <arpa/inet.h>

#include <algorithm>

namespace quorvel::text {

namespace {

bool dnsLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The last label must not be all digits, which a URL parser would read as
// part of an IPv4 number.
bool dnsName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  while (true) {
    std::size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), dnsLabelChar)) return false;
    last = label;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string urlHost(std::string_view address) {
  // inet_pton reads up to the first NUL: a text holding one is no address.
  if (address.find('\0') != std::string_view::npos) return "";
  const std::string text(address);
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1 || dnsName(text)) return text;
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return "[" + text + "]";
  return "";
}

}  // namespace quorvel::text
