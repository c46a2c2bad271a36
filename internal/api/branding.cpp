// The white-label lookup: which brand applies to the host name a request was
// addressed to. Public, credential-free and cacheable.
#include "internal/api/branding.h"

#include <cctype>
#include <cstdint>

#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/text/ascii.h"
#include "internal/text/go_text.h"
#include "internal/text/utf8.h"

namespace quorvel::api {

namespace {

// Domains are stored lower-cased by their writer; lower() here keeps the
// match right for rows written before that rule.
const char* const kSelectBrandingByDomain =
    "SELECT w.brand_name, w.theme, w.support, d.slug "
    "FROM whitelabels w JOIN datacenters d ON d.id = w.datacenter_id "
    "WHERE lower(w.domain) = $1 AND w.verified = true AND d.status = 'active' "
    "LIMIT 1";

}  // namespace

std::string jsonQuote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const text::Rune rune = text::decodeRune(s, i);
    if (!rune.valid) {
      out += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no valid sequence
      ++i;
      continue;
    }
    if (rune.size > 1) {
      out.append(s.substr(i, rune.size));
      i += rune.size;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(s[i++]);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

void Server::handleBranding(Response& w, Request& r) {
  std::string host = text::asciiLower(text::goTrimSpace(r.host));
  if (auto colon = host.rfind(':'); colon != std::string::npos) host.erase(colon);
  if (host.empty()) return writeErr(w, 404, "unknown domain");

  db::Result row;
  try {
    row = pool_->exec(r.ctx, kSelectBrandingByDomain, {host});
  } catch (const std::exception&) {
    // A failed lookup looks like an unknown domain: the answer is public and
    // must not tell anything about the database.
    return writeErr(w, 404, "unknown domain");
  }
  if (row.empty()) return writeErr(w, 404, "unknown domain");

  auto jsonText = [&](int col) {
    std::string text = row.isNull(0, col) ? "" : row.str(0, col);
    return text.empty() ? std::string("{}") : text;
  };
  w.status = 200;
  w.headers.set("Content-Type", "application/json");
  w.headers.set("Cache-Control", "public, max-age=300");
  w.body = "{\"brand_name\":" + jsonQuote(row.str(0, 0)) + ",\"datacenter\":" + jsonQuote(row.str(0, 3)) +
           ",\"theme\":" + jsonText(1) + ",\"support\":" + jsonText(2) + "}";
}

}  // namespace quorvel::api
