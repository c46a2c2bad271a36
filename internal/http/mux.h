#pragma once
// The request multiplexer of every listener. Patterns read
// "[METHOD ][HOST]/path": a path segment "{name}" matches one segment,
// "{name...}" as the last segment matches the rest of the path, "{$}" as the
// last segment matches only the end of a path that ends in "/", and a path
// ending in "/" matches itself and everything beneath it. "GET" also serves
// HEAD. Whatever the registration order, the most specific matching pattern
// answers; two patterns that match some request alike with neither more
// specific are refused at registration.
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/message.h"

namespace quorvel::http {

class ServeMux {
 public:
  ServeMux();
  ~ServeMux();
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Throws std::invalid_argument for a malformed pattern, a missing handler
  // or a pattern that conflicts with one registered before.
  void handle(const std::string& pattern, HandlerFunc handler);

  // Answers the request with the most specific matching handler (filling
  // request.pathValues), or with the redirect, 405 or 404 answer of the mux.
  async::Task<void> serve(Response& response, Request& request) const;

  // A handler that serves through this mux; the mux must outlive it.
  HandlerFunc handler() const;

  struct Segment {
    std::string s;  // literal text ("/" for "{$}"), or the wildcard's name
    bool wild = false;
    bool multi = false;
  };
  struct Route {
    std::string pattern;
    std::string method;
    std::string host;
    std::vector<Segment> segments;
    HandlerFunc handler;
  };

 private:
  struct Match {
    const Route* route = nullptr;
    std::vector<std::pair<std::string, std::string>> values;
  };
  Match match(std::string_view host, std::string_view method, std::string_view path) const;
  std::vector<std::string> allowedMethods(std::string_view host, std::string_view path) const;

  // The routes of one host and method, by their first segment when it is
  // literal, so a request is compared only with routes that could match it.
  struct Group {
    std::string host;
    std::string method;
    std::vector<std::pair<std::string, std::vector<std::size_t>>> byFirst;  // sorted by the segment
    std::vector<std::size_t> anyFirst;  // first segment a wildcard
  };
  const Group* group(std::string_view host, std::string_view method) const;

  std::vector<Route> routes_;
  std::vector<Group> groups_;
};

// The canonical form of an escaped request path: one leading "/", no empty,
// "." or ".." segments, the trailing "/" kept.
std::string cleanPath(std::string_view path);

// Answers "<code> <text>\n" as plain text, the way the mux answers 404 and 405.
void writeError(Response& response, int status, std::string_view text);

}  // namespace quorvel::http
