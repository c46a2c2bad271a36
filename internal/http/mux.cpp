/*
 * Parses patterns into Routes, refuses a new Route when the set of requests it matches equals or
 * partly overlaps another's (judged per method and per path segment through Relation), and files
 * each Route's index into a Group by host, method and literal first segment. Serving cleans the
 * path, looks for the most specific Route group by group in host then method order, and answers
 * with a trailing-slash or clean-path redirect, a 405 or a 404 when no handler applies. Groups
 * hold indices rather than pointers, which stay valid as routes_ grows; a Match does point into
 * routes_.
 */
#include "internal/http/mux.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <set>
#include <stdexcept>

namespace quorvel::http {
namespace {

// How the request sets of two patterns relate: the same set, a superset (moreGeneral), a subset
// (moreSpecific), no common request, or some common requests with neither containing the other
// (overlaps).
enum class Relation { equivalent, moreGeneral, moreSpecific, disjoint, overlaps };

Relation inverse(Relation r) {
  if (r == Relation::moreGeneral) return Relation::moreSpecific;
  if (r == Relation::moreSpecific) return Relation::moreGeneral;
  return r;
}

// Folds the relation of one more component into the relation so far. For "GET /{x}" against "/a":
// methods give moreSpecific, paths moreGeneral, inverse of each other, so the result is overlaps
// and the two conflict.
Relation combine(Relation r1, Relation r2) {
  switch (r1) {
    case Relation::equivalent:
      return r2;
    case Relation::disjoint:
      return Relation::disjoint;
    case Relation::overlaps:
      return r2 == Relation::disjoint ? Relation::disjoint : Relation::overlaps;
    case Relation::moreGeneral:
    case Relation::moreSpecific:
      if (r2 == Relation::equivalent) return r1;
      if (r2 == inverse(r1)) return Relation::overlaps;
      return r2;
  }
  // Reached only for a value outside the enumerators; every case above returns.
  return Relation::disjoint;
}

using Route = ServeMux::Route;
using Segment = ServeMux::Segment;

// An empty method matches any method, and a GET pattern also serves HEAD, so GET is the wider of
// the two.
Relation compareMethods(const Route& a, const Route& b) {
  if (a.method == b.method) return Relation::equivalent;
  if (a.method.empty()) return Relation::moreGeneral;
  if (b.method.empty()) return Relation::moreSpecific;
  if (a.method == "GET" && b.method == "HEAD") return Relation::moreGeneral;
  if (b.method == "GET" && a.method == "HEAD") return Relation::moreSpecific;
  return Relation::disjoint;
}

// The multi tests come first because a rest-of-path wildcard covers whatever the other segment is,
// wildcard or literal.
Relation compareSegments(const Segment& a, const Segment& b) {
  if (a.multi && b.multi) return Relation::equivalent;
  if (a.multi) return Relation::moreGeneral;
  if (b.multi) return Relation::moreSpecific;
  if (a.wild && b.wild) return Relation::equivalent;
  // A one-segment wildcard never matches the end anchor "{$}".
  if (a.wild) return b.s == "/" ? Relation::disjoint : Relation::moreGeneral;
  if (b.wild) return a.s == "/" ? Relation::disjoint : Relation::moreSpecific;
  return a.s == b.s ? Relation::equivalent : Relation::disjoint;
}

// Example: "/a/{x...}" [a, x...] against "/a/b/c" [a, b, c]: a/a is equivalent, x.../b
// moreGeneral, then s1 runs out with multi1 set, so moreGeneral combined with moreGeneral stays
// moreGeneral.
Relation comparePaths(const Route& a, const Route& b) {
  const auto& s1 = a.segments;
  const auto& s2 = b.segments;
  // back() is safe: parsePattern always yields at least one segment, since the path part starts
  // with '/'.
  bool multi1 = s1.back().multi, multi2 = s2.back().multi;
  if (s1.size() != s2.size() && !multi1 && !multi2) return Relation::disjoint;
  Relation rel = Relation::equivalent;
  std::size_t i = 0;
  for (; i < s1.size() && i < s2.size(); ++i) {
    rel = combine(rel, compareSegments(s1[i], s2[i]));
    if (rel == Relation::disjoint) return rel;
  }
  if (i == s1.size() && i == s2.size()) return rel;
  if (s1.size() < s2.size() && multi1) return combine(rel, Relation::moreGeneral);
  if (s2.size() < s1.size() && multi2) return combine(rel, Relation::moreSpecific);
  return Relation::disjoint;
}

// Equivalent or overlapping patterns have requests that neither would win by specificity, so
// registering both is refused.
bool conflicts(const Route& a, const Route& b) {
  // Different hosts never meet; a pattern with a host beats one without.
  if (a.host != b.host) return false;
  Relation m = compareMethods(a, b);
  if (m == Relation::disjoint) return false;
  Relation rel = combine(m, comparePaths(a, b));
  return rel == Relation::equivalent || rel == Relation::overlaps;
}

bool validMethod(std::string_view m) {
  return !m.empty() && std::all_of(m.begin(), m.end(), [](char c) { return isTokenChar(c); });
}

// A letter, '_' or any non-ASCII byte first, digits allowed after; so "id2" passes and "2id"
// fails.
bool validWildcardName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(i > 0 && digit)) return false;
  }
  return true;
}

// Backslash-escapes quotes and backslashes for the error messages below.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Percent-decodes a path piece for comparison; a malformed escape is kept as
// written, so such a segment can still match a literal spelled the same way.
std::string segmentText(std::string_view raw) {
  std::string out;
  if (!unescapePath(raw, out)) return std::string(raw);
  return out;
}

// "GET example.com/a/{id}/" gives method GET, host "example.com" and segments a, {id} and an
// unnamed rest-of-path wildcard for the trailing slash. off tracks the offset reported in errors.
Route parsePattern(const std::string& s) {
  std::size_t off = 0;
  // Always throws; the Route return type only lets callers write "return fail(...)".
  auto fail = [&](const std::string& msg) -> Route {
    throw std::invalid_argument("parsing " + quote(s) + ": at offset " + std::to_string(off) +
                                ": " + msg);
  };
  if (s.empty()) throw std::invalid_argument("http: invalid pattern");

  Route p;
  p.pattern = s;
  std::string_view method = s, rest;
  bool found = false;
  if (auto i = s.find_first_of(" \t"); i != std::string::npos) {
    method = std::string_view(s).substr(0, i);
    rest = std::string_view(s).substr(i + 1);
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    found = true;
  }
  if (!found) {
    rest = method;
    method = {};
  }
  if (!method.empty() && !validMethod(method)) return fail("invalid method " + quote(method));
  p.method = std::string(method);
  if (found) off = method.size() + 1;

  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("host/path missing /");
  p.host = std::string(rest.substr(0, slash));
  if (auto j = p.host.find('{'); j != std::string::npos) {
    off += j;
    return fail("host contains '{' (missing initial '/'?)");
  }
  rest = rest.substr(slash);
  off += slash;
  // Request paths are cleaned before matching (CONNECT aside), so an unclean
  // pattern with such a method could never match anything.
  if (!p.method.empty() && p.method != "CONNECT" && rest != cleanPath(rest))
    return fail("non-CONNECT pattern with unclean path can never match");

  std::set<std::string, std::less<>> seen;
  while (!rest.empty()) {
    rest.remove_prefix(1);
    // off now points at the first character of the segment about to be parsed.
    off = s.size() - rest.size();
    if (rest.empty()) {
      // A trailing '/' becomes an unnamed multi wildcard, so "/tree/" matches everything beneath
      // it; the empty name keeps matchPath from recording a value.
      p.segments.push_back({"", true, true});
      break;
    }
    auto end = rest.find('/');
    if (end == std::string_view::npos) end = rest.size();
    std::string_view seg = rest.substr(0, end);
    rest = rest.substr(end);
    auto brace = seg.find('{');
    if (brace == std::string_view::npos) {
      p.segments.push_back({segmentText(seg), false, false});
      continue;
    }
    if (brace != 0) return fail("bad wildcard segment (must start with '{')");
    if (seg.back() != '}') return fail("bad wildcard segment (must end with '}')");
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return fail("{$} not at end");
      // Stored as the literal "/", the same text PathSegments gives a trailing slash, so "{$}"
      // matches only there.
      p.segments.push_back({"/", false, false});
      break;
    }
    bool multi = name.size() >= 3 && name.substr(name.size() - 3) == "...";
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) return fail("{...} wildcard not at end");
    if (name.empty()) return fail("empty wildcard");
    if (!validWildcardName(name)) return fail("bad wildcard name " + quote(name));
    if (seen.count(name)) return fail("duplicate wildcard name " + quote(name));
    seen.emplace(name);
    p.segments.push_back({std::string(name), true, multi});
  }
  return p;
}

using Values = std::vector<std::pair<std::string, std::string>>;

// A request path cut into its segments, each percent-decoded once per
// request rather than once per registered pattern it is compared with.
struct PathSegments {
  // Example: "/a/b/" gives text [a, b, "/"] and start [0, 2, 4]; "/" gives text ["/"]; an empty
  // path or one not starting with '/' gives no segments.
  explicit PathSegments(std::string_view p) : path(p) {
    std::size_t pos = 0;
    while (pos < path.size() && path[pos] == '/') {
      start.push_back(pos);
      if (path.substr(pos) == "/") {
        text.emplace_back("/");  // a trailing slash
        break;
      }
      std::size_t next = path.find('/', pos + 1);
      if (next == std::string_view::npos) next = path.size();
      text.push_back(segmentText(path.substr(pos + 1, next - pos - 1)));
      pos = next;
    }
  }
  std::string_view path;
  // Paths have few segments: these usually hold them without allocating.
  boost::container::small_vector<std::string, 8> text;   // decoded segment i; "/" for a trailing slash
  boost::container::small_vector<std::size_t, 8> start;  // where the '/' before segment i stands
};

// values is cleared first because the caller reuses one vector for every route it tries. A multi
// segment needs at least one path element left, so "/a/{x...}" does not match "/a" but does match
// "/a/".
bool matchPath(const Route& r, const PathSegments& p, Values& values) {
  values.clear();
  std::size_t i = 0;
  for (const auto& seg : r.segments) {
    if (i >= p.text.size()) return false;
    if (seg.multi) {
      // The rest is decoded as a whole from just after segment i's slash; at a trailing slash that
      // rest is "".
      if (!seg.s.empty()) values.emplace_back(seg.s, segmentText(p.path.substr(p.start[i] + 1)));
      return true;
    }
    const std::string& text = p.text[i];
    if (seg.wild) {
      // One segment only: a trailing slash is not a segment.
      if (text == "/") return false;
      values.emplace_back(seg.s, text);
    } else if (text != seg.s) {
      return false;
    }
    ++i;
  }
  // Every segment matched, and the path has no more.
  return i == p.text.size();
}

// Whether the match consumed the whole path, rather than a subtree pattern
// matching something beneath its root.
bool exactMatch(const Route* r, std::string_view path) {
  // For "/tree/" (two segments) the path "/tree/" ends in '/' with two slashes, so it is exact;
  // "/tree/x" and "/tree/x/" fail the slash or count test.
  if (!r) return false;
  if (!r->segments.back().multi) return true;
  if (!path.empty() && path.back() != '/') return false;
  return r->segments.size() == static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

// "[::1]:80" gives "::1" and "host:80" gives "host"; a bare "::1" has more than one colon and is
// returned unchanged.
std::string stripHostPort(const std::string& host) {
  if (host.find(':') == std::string::npos) return host;
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return host;
    if (close + 1 != host.size() && host[close + 1] != ':') return host;
    return host.substr(1, close - 1);
  }
  auto colon = host.rfind(':');
  if (host.find(':') != colon) return host;  // bare IPv6 without port
  return host.substr(0, colon);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A 301 with the Location; only GET gets the small HTML link as a body, while HEAD gets its
// content type without one.
void writeRedirect(Response& w, const Request& r, const std::string& location) {
  w.headers.set("Location", location);
  if (r.method == "GET" || r.method == "HEAD") w.headers.set("Content-Type", "text/html; charset=utf-8");
  w.status = 301;
  w.body.clear();
  if (r.method == "GET") w.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
}

}  // namespace

// The loop runs to i == p.size() so the last piece is seen too. "/a/./b/../c/" keeps [a, c] and
// gives "/a/c/"; ".." at the root is dropped; "//" gives "/".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto part : parts) {
    out.push_back('/');
    out.append(part);
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out.push_back('/');
  return out;
}

// Any Content-Length set before is dropped, since the body is replaced here.
void writeError(Response& w, int status, std::string_view text) {
  w.headers.del("Content-Length");
  w.headers.set("Content-Type", "text/plain; charset=utf-8");
  w.headers.set("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.body = std::string(text) + "\n";
}

namespace {

// The first of a group's sorted buckets whose segment is not below text.
template <typename Buckets>
auto bucketAtOrAfter(Buckets& buckets, const std::string& text) {
  // Relies on byFirst staying sorted by segment, which handle keeps by inserting at this same
  // position.
  return std::lower_bound(buckets.begin(), buckets.end(), text,
                          [](const auto& bucket, const std::string& t) { return bucket.first < t; });
}

}  // namespace

ServeMux::ServeMux() = default;
ServeMux::~ServeMux() = default;

// Each new pattern is checked against every registered one, so registration cost grows with the
// number of routes.
void ServeMux::handle(const std::string& pattern, HandlerFunc handler) {
  if (pattern.empty()) throw std::invalid_argument("http: invalid pattern");
  if (!handler) throw std::invalid_argument("http: nil handler");
  Route route = parsePattern(pattern);
  for (const auto& other : routes_) {
    if (conflicts(route, other))
      throw std::invalid_argument("pattern " + quote(pattern) + " conflicts with pattern " +
                                  quote(other.pattern));
  }
  route.handler = std::move(handler);
  // The index is taken before push_back, so it names the new route.
  const std::size_t index = routes_.size();
  routes_.push_back(std::move(route));
  const Route& r = routes_.back();
  auto g = std::find_if(groups_.begin(), groups_.end(),
                        [&](const Group& x) { return x.host == r.host && x.method == r.method; });
  if (g == groups_.end()) g = groups_.insert(groups_.end(), Group{r.host, r.method, {}, {}});
  // Routes opening with a wildcard (including "/" itself, whose only segment is the trailing-slash
  // wildcard) are tried for every path in the group.
  if (r.segments.front().wild) {
    g->anyFirst.push_back(index);
    return;
  }
  const std::string& first = r.segments.front().s;
  auto b = bucketAtOrAfter(g->byFirst, first);
  if (b == g->byFirst.end() || b->first != first) b = g->byFirst.insert(b, {first, {}});
  b->second.push_back(index);
}

const ServeMux::Group* ServeMux::group(std::string_view host, std::string_view method) const {
  for (const auto& g : groups_) {
    if (g.host == host && g.method == method) return &g;
  }
  return nullptr;
}

// For a HEAD request the methods tried are HEAD, GET, then none. The first group holding any match
// returns, even if a later group has a more specific one.
ServeMux::Match ServeMux::match(std::string_view host, std::string_view method,
                                std::string_view path) const {
  // Patterns naming the host come first; then, by method: the request's own,
  // GET for a HEAD request, and patterns without a method. Inside one group
  // the registered patterns that match are ordered by specificity (the
  // conflict check at registration guarantees it), so the most specific wins.
  boost::container::small_vector<std::string_view, 2> hosts;
  if (!host.empty()) hosts.push_back(host);
  hosts.push_back("");
  boost::container::small_vector<std::string_view, 3> methods{method};
  if (method == "HEAD") methods.push_back("GET");
  methods.push_back("");
  Values values;
  const PathSegments segments(path);
  for (auto h : hosts) {
    for (auto m : methods) {
      const Group* g = group(h, m);
      if (!g) continue;
      Match best;
      auto consider = [&](std::size_t i) {
        const Route& r = routes_[i];
        if (!matchPath(r, segments, values)) return;
        // Matching routes of one group cannot be equivalent or overlapping, so the more specific
        // one always replaces the best so far.
        if (!best.route || comparePaths(r, *best.route) == Relation::moreSpecific) {
          best.route = &r;
          best.values = values;
        }
      };
      // A path of "/" has the segment "/", which finds the "{$}" routes, whose first literal is
      // also "/".
      if (!segments.text.empty()) {
        const std::string& first = segments.text.front();
        auto b = bucketAtOrAfter(g->byFirst, first);
        if (b != g->byFirst.end() && b->first == first) {
          for (std::size_t i : b->second) consider(i);
        }
      }
      for (std::size_t i : g->anyFirst) consider(i);
      if (best.route) return best;
    }
  }
  return {};
}

// Scans every route with a method, not just one group; method-less routes are skipped because they
// would already have matched any method.
std::vector<std::string> ServeMux::allowedMethods(std::string_view host, std::string_view path) const {
  std::set<std::string> methods;
  Values values;
  auto collect = [&](std::string_view p) {
    const PathSegments segments(p);
    for (const auto& r : routes_) {
      if (r.method.empty()) continue;
      if (!r.host.empty() && r.host != host) continue;
      if (matchPath(r, segments, values)) methods.insert(r.method);
    }
  };
  collect(path);
  // The trailing-slash redirect would be tried for such a path too.
  if (path.empty() || path.back() != '/') collect(std::string(path) + "/");
  // A GET route also serves HEAD, so HEAD is listed alongside it.
  if (methods.count("GET")) methods.insert("HEAD");
  return {methods.begin(), methods.end()};
}

// Order matters: the trailing-slash redirect is tried before the clean-path redirect, and both
// before the 405 or 404.
async::Task<void> ServeMux::serve(Response& w, Request& r) const {
  if (r.target == "*") {
    if (r.version >= 11) w.headers.set("Connection", "close");
    w.status = 400;
    co_return;
  }
  const std::string& escaped = r.rawPath;
  std::string host;
  std::string path;
  if (r.method == "CONNECT") {
    host = r.host;
    path = escaped;
  } else {
    host = stripHostPort(r.host);
    path = cleanPath(escaped);
  }

  Match m = match(host, r.method, path);
  // "/tree" with only "/tree/" registered goes to "/tree/".
  if (!exactMatch(m.route, path) && (path.empty() || path.back() != '/')) {
    std::string withSlash = path + "/";
    if (exactMatch(match(host, r.method, withSlash).route, withSlash)) {
      // CONNECT matched on the raw path, yet the redirect target is still its cleaned form.
      std::string location = (r.method == "CONNECT" ? cleanPath(escaped) : path) + "/";
      if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
      writeRedirect(w, r, location);
      co_return;
    }
  }
  // A path such as "/a/../b" that cleaning changed is sent to "/b" rather than served.
  if (r.method != "CONNECT" && path != escaped) {
    std::string location = path;
    if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
    writeRedirect(w, r, location);
    co_return;
  }
  if (!m.route) {
    auto allowed = allowedMethods(host, path);
    if (!allowed.empty()) {
      std::string allow;
      for (const auto& a : allowed) allow += (allow.empty() ? "" : ", ") + a;
      w.headers.set("Allow", allow);
      writeError(w, 405, "Method Not Allowed");
      co_return;
    }
    writeError(w, 404, "404 page not found");
    co_return;
  }
  // The values of the winning route replace any earlier contents.
  r.pathValues.clear();
  for (auto& [name, value] : m.values) r.pathValues[name] = value;
  co_await m.route->handler(w, r);
}

HandlerFunc ServeMux::handler() const {
  // Captures this, hence the requirement that the mux outlive the returned handler.
  return [this](Response& w, Request& r) { return serve(w, r); };
}

}  // namespace quorvel::http
