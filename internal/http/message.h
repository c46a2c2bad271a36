#pragma once
// The request and response values that handlers and middleware see. A
// handler never touches the socket: it fills a Response and the transport
// writes it.
#include <any>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ctx/context.h"

namespace quorvel::http {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // First value of the field, or "" when absent.
  std::string get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of the field.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // the raw request-target
  std::string path;       // decoded path, without the query
  std::string rawPath;    // path as sent (percent escapes kept)
  std::string rawQuery;   // after '?', as sent
  int version = 11;       // 10 or 11
  std::string host;       // the Host header
  Headers headers;
  std::string body;
  std::string remoteAddr;  // "ip:port" of the peer
  bool tls = false;
  std::string tlsPeerCommonName;  // subject CN of a verified client certificate, else ""
  ctx::Ctx ctx;            // cancelled when the server closes the connection

  // Wildcard values of the matched route pattern, by name.
  std::map<std::string, std::string> pathValues;
  // Entries that middleware adds for handlers, by integer key.
  std::map<int, std::any> values;

  std::string pathValue(const std::string& name) const;
  // First value of a query parameter, decoded; "" when absent.
  std::string query(std::string_view name) const;
  bool hasQuery(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// Middleware and handlers share one shape.
using HandlerFunc = std::function<void(Response&, Request&)>;

// Percent-decoding of a path ('+' stays '+'); false on a malformed escape.
bool unescapePath(std::string_view in, std::string& out);
// Decoding of a query component ('+' is a blank).
bool unescapeQuery(std::string_view in, std::string& out);

}  // namespace quorvel::http
