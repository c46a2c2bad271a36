#include "internal/crypto/base64.h"

#include <array>

#include "internal/json/json.h"

namespace quorvel::crypto {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> makeDecodeTable() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();

bool illegalAt(std::size_t pos, std::string& err) {
  err = "illegal base64 data at input byte " + std::to_string(pos);
  return false;
}

// The common case in one pass: whole quanta of the alphabet, then for the
// raw form a tail of two or three characters. Anything else (padding, a
// character outside the alphabet, a length no encoding gives) returns
// false and is left to the exact decoder below for its error.
bool decodePlain(std::string_view in, std::string& out) {
  const std::size_t tail = in.size() % 4;
  if (tail == 1) return false;
  out.resize(in.size() / 4 * 3 + (tail == 0 ? 0 : tail - 1));
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  char* o = out.data();
  int bad = 0;  // any -1 from the table sets the sign bit
  std::size_t i = 0;
  for (; i + 4 <= in.size(); i += 4, o += 3) {
    const int a = kDecode[p[i]], b = kDecode[p[i + 1]], c = kDecode[p[i + 2]], d = kDecode[p[i + 3]];
    bad |= a | b | c | d;
    const unsigned v = static_cast<unsigned>(a) << 18 | static_cast<unsigned>(b) << 12 |
                       static_cast<unsigned>(c) << 6 | static_cast<unsigned>(d);
    o[0] = static_cast<char>(v >> 16 & 0xff);
    o[1] = static_cast<char>(v >> 8 & 0xff);
    o[2] = static_cast<char>(v & 0xff);
  }
  if (tail != 0) {
    const int a = kDecode[p[i]], b = kDecode[p[i + 1]], c = tail == 3 ? kDecode[p[i + 2]] : 0;
    bad |= a | b | c;
    const unsigned v = static_cast<unsigned>(a) << 18 | static_cast<unsigned>(b) << 12 | static_cast<unsigned>(c) << 6;
    o[0] = static_cast<char>(v >> 16 & 0xff);
    if (tail == 3) o[1] = static_cast<char>(v >> 8 & 0xff);
  }
  return bad >= 0;
}

bool decode(std::string_view in, bool padded, std::string& out, std::string& err) {
  if ((!padded || in.size() % 4 == 0) && decodePlain(in, out)) return true;
  out.clear();
  out.reserve(in.size() / 4 * 3 + 2);
  std::size_t i = 0;
  while (i < in.size()) {
    unsigned vals[4] = {0, 0, 0, 0};
    int got = 0;
    bool sawPadding = false;
    while (got < 4 && i < in.size()) {
      char ch = in[i];
      if (ch == '=') {
        // Padding may only complete a quantum of two or three characters
        // and must end the input.
        if (!padded || got < 2) return illegalAt(i, err);
        if (got == 2) {
          if (i + 1 >= in.size() || in[i + 1] != '=') return illegalAt(i + 1 < in.size() ? i + 1 : i, err);
          i += 2;
        } else {
          i += 1;
        }
        if (i != in.size()) return illegalAt(i, err);
        sawPadding = true;
        break;
      }
      int v = kDecode[static_cast<unsigned char>(ch)];
      if (v < 0) return illegalAt(i, err);
      vals[got++] = static_cast<unsigned>(v);
      ++i;
    }
    if (got == 1) return illegalAt(i - 1, err);
    if (got < 4 && padded && !sawPadding) return illegalAt(i, err);
    unsigned v = vals[0] << 18 | vals[1] << 12 | vals[2] << 6 | vals[3];
    out += static_cast<char>(v >> 16 & 0xff);
    if (got >= 3) out += static_cast<char>(v >> 8 & 0xff);
    if (got == 4) out += static_cast<char>(v & 0xff);
  }
  return true;
}

}  // namespace

// One encoder for the whole process: the JSON byte strings use it too.
std::string base64Encode(std::string_view bytes) { return json::base64Text(bytes, true); }
std::string base64RawEncode(std::string_view bytes) { return json::base64Text(bytes, false); }

std::string base64URLRawEncode(std::string_view bytes) {
  std::string text = base64RawEncode(bytes);
  for (char& ch : text) {
    if (ch == '+') ch = '-';
    else if (ch == '/') ch = '_';
  }
  return text;
}

bool base64Decode(std::string_view text, std::string& out, std::string& err) {
  return decode(text, true, out, err);
}
bool base64RawDecode(std::string_view text, std::string& out, std::string& err) {
  return decode(text, false, out, err);
}

}  // namespace quorvel::crypto
