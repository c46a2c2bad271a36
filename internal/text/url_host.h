#pragma once
// Addresses that peers report about themselves (a node's address) placed
// into the URLs this server calls: only as a host, never as anything that
// could steer the request to another path, port or user.
#include <string>
#include <string_view>

namespace quorvel::text {

// The address as the host of a URL: an IPv4 literal or a DNS name (letters,
// digits and inner hyphens in dot-separated labels of 1 to 63 characters,
// the last label not all digits) as it is, an IPv6 literal in brackets; ""
// for anything else, the empty text included.
std::string urlHost(std::string_view address);

}  // namespace quorvel::text
