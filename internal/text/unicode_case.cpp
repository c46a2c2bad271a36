#include "internal/text/unicode_case.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include "internal/text/utf8.h"

namespace quorvel::text {

namespace {

char32_t lowerRune(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  // The process locale is never changed; Unicode case mapping comes from a
  // locale object of our own, built once.
  static const locale_t kUTF8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (kUTF8 == static_cast<locale_t>(0)) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), kUTF8));
}

}  // namespace

std::string lowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Rune rune = decodeRune(s, i);
    appendRune(out, lowerRune(rune.value));
    i += rune.size;
  }
  return out;
}

}  // namespace quorvel::text
