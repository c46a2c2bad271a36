#include "internal/http/file_set.h"

#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/http/mux.h"
#include "internal/http/static_file.h"

namespace quorvel::http {

namespace {

std::string contentTypeOf(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

struct FileSet {
  struct Entry {
    std::string_view bytes;
    std::string contentType;
  };
  // Keyed by relative name. Only the set's files are keys, so a name with
  // "..", an empty or "." element, a trailing slash, or one that names a
  // directory of the set finds nothing.
  std::unordered_map<std::string, Entry> byName;
  std::string prefix;
};

bool acceptsHTML(const Request& r) {
  for (const std::string& v : r.headers.values("Accept")) {
    if (v.find("text/html") != std::string::npos) return true;
  }
  return false;
}

async::Task<void> serveFromSet(std::shared_ptr<const FileSet> set, Response& w, Request& r) {
  std::string_view rest = r.path;
  if (rest.substr(0, set->prefix.size()) == set->prefix) rest.remove_prefix(set->prefix.size());
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  const std::string name = rest.empty() ? "index.html" : std::string(rest);
  auto it = set->byName.find(name);
  // A browser asking for a page of the application's own routes gets the
  // index, which then shows that route; scripts, API clients and the like
  // get a plain miss.
  if (it == set->byName.end() && acceptsHTML(r)) it = set->byName.find("index.html");
  if (it == set->byName.end()) {
    writeError(w, 404, "404 page not found");
    co_return;
  }
  serveBytes(w, r, it->second.bytes, it->second.contentType);
}

}  // namespace

HandlerFunc serveFileSet(const std::vector<embed::File>& files, const std::string& setDir, std::string prefix) {
  auto set = std::make_shared<FileSet>();
  set->prefix = std::move(prefix);
  const std::string dir = setDir + "/";
  for (const embed::File& f : files) {
    if (f.name.compare(0, dir.size(), dir) != 0) continue;
    std::string name = f.name.substr(dir.size());
    set->byName.emplace(name, FileSet::Entry{f.data, contentTypeOf(name)});
  }
  std::shared_ptr<const FileSet> frozen = std::move(set);
  return [frozen](Response& w, Request& r) { return serveFromSet(frozen, w, r); };
}

}  // namespace quorvel::http
