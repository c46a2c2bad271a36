// The white-label lookup: which brand applies to the host name a request was
// addressed to. Public, credential-free and cacheable.
#include "internal/api/branding.h"

#include <cctype>
#include <cstdint>

#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/config/go_text.h"

namespace quorvel::api {

namespace {

// Domains are stored lower-cased by their writer; lower() here keeps the
// match right for rows written before that rule.
const char* const kSelectBrandingByDomain =
    "SELECT w.brand_name, w.theme, w.support, d.slug "
    "FROM whitelabels w JOIN datacenters d ON d.id = w.datacenter_id "
    "WHERE lower(w.domain) = $1 AND w.verified = true AND d.status = 'active' "
    "LIMIT 1";

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (overlong forms, surrogates and code points past U+10FFFF are
// invalid).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

std::string asciiLower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

std::string jsonQuote(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8SequenceLength(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no valid sequence
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i++]);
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
  std::string host = asciiLower(std::string(config::goTrimSpace(r.host)));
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
