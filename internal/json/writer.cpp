/*
 * Writer members that need a scratch buffer or can fail. A value that cannot be encoded throws
 * after the buffer is restored, so the text written so far stays intact.
 */
#include "internal/json/writer.h"

#include <cmath>
#include <stdexcept>

namespace quorvel::json {

namespace {

[[noreturn]] void unencodable() { throw std::invalid_argument("json: NaN and infinity have no JSON form"); }

}  // namespace

Writer& Writer::string(std::initializer_list<std::string_view> parts) {
  joined_.clear();
  for (std::string_view part : parts) joined_.append(part);
  return string(std::string_view(joined_));
}

Writer& Writer::number(double f) {
  // Checked before separate(), so no comma is left behind on a throw.
  if (!std::isfinite(f)) unencodable();
  separate();
  appendFloat(out_, f);
  needComma_ = true;
  return *this;
}

Writer& Writer::value(const Json& v) {
  const std::size_t before = out_.size();
  separate();
  if (!appendValue(out_, v)) {
    // Also removes the comma separate() added; needComma_ is not yet changed.
    out_.resize(before);
    unencodable();
  }
  needComma_ = true;
  return *this;
}

}  // namespace quorvel::json
