#pragma once
// JSON written as it is produced, for answers whose size grows with the
// rows behind them: values go straight into a text buffer in the encoder's
// forms (the same bytes encodeJSON gives for the same tree), keys in the
// order they are written, and no tree is built. The buffer is the caller's:
// a plain string, or the pieces of a streamed answer (http::JSONStream) that
// go to the client while the rest is still being written.
//
//   std::string text;
//   json::Writer out(text);
//   out.beginArray();
//   for (const Route& r : routes) {
//     out.beginObject();
//     out.key("host").string({r.app, "-", r.tenant, ".", domain});
//     out.key("port").number(r.port);
//     out.endObject();
//   }
//   out.endArray();
//
// The writer keeps no stack of open containers: writing them balanced is the
// caller's part.
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/json/forms.h"
#include "internal/json/json.h"

namespace quorvel::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Writer& beginObject() { return open('{'); }
  Writer& endObject() { return close('}'); }
  Writer& beginArray() { return open('['); }
  Writer& endArray() { return close(']'); }

  // The key of the object's next member; its value follows. A name this
  // program spells (every record's keys) needs no escape and is copied as
  // it is; the scan that tells costs less than the escaping form's.
  Writer& key(std::string_view name) {
    if (plainText(name)) return plainKey(name);
    separate();
    appendString(out_, name);
    out_.push_back(':');
    needComma_ = false;
    return *this;
  }
  // A key already known to be plainText, copied as it is.
  Writer& plainKey(std::string_view name) {
    separate();
    out_.push_back('"');
    out_.append(name);
    out_.append("\":", 2);
    needComma_ = false;
    return *this;
  }

  Writer& string(std::string_view text) {
    separate();
    appendString(out_, text);
    needComma_ = true;
    return *this;
  }
  // A string of text this program formatted itself and that holds no byte
  // that needs an escape (plainText: a time, a number's text): copied as it
  // is, without the escaping form's scan.
  Writer& plainString(std::string_view text) {
    separate();
    out_.push_back('"');
    out_.append(text);
    out_.push_back('"');
    needComma_ = true;
    return *this;
  }

  // The bytes as a base64 string (standard alphabet, padded), encoded
  // straight into the answer.
  Writer& base64(std::string_view bytes) {
    separate();
    out_.push_back('"');
    appendBase64(out_, bytes, true);
    out_.push_back('"');
    needComma_ = true;
    return *this;
  }

  // One string made of the parts, escaped as a whole (a part that ends in
  // the middle of a UTF-8 sequence is joined to the next before the
  // sequence is judged).
  Writer& string(std::initializer_list<std::string_view> parts);

  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Writer& number(T n) {
    separate();
    if constexpr (std::is_signed_v<T>) {
      appendInteger(out_, static_cast<std::int64_t>(n));
    } else {
      appendInteger(out_, static_cast<std::uint64_t>(n));
    }
    needComma_ = true;
    return *this;
  }
  // Throws std::invalid_argument for NaN and infinity, before anything of
  // the value is written: JSON has no form for them.
  Writer& number(double f);

  Writer& boolean(bool b) {
    separate();
    out_.append(b ? "true" : "false", b ? 4 : 5);
    needComma_ = true;
    return *this;
  }

  Writer& null() {
    separate();
    out_.append("null", 4);
    needComma_ = true;
    return *this;
  }

  // An embedded JSON document as rawJSON writes it: compacted, with the
  // encoder's escapes inside its strings; text that is not valid JSON is
  // written as null.
  Writer& rawJSON(std::string_view text) {
    separate();
    appendRawJSON(out_, text);
    needComma_ = true;
    return *this;
  }

  // An embedded document whose text is known to be valid JSON (what
  // PostgreSQL writes for a jsonb value), compacted as rawJSON compacts,
  // without validating it again.
  Writer& validJSON(std::string_view text) {
    separate();
    appendCompact(out_, text);
    needComma_ = true;
    return *this;
  }

  // A value this program formatted itself with a Writer of its own: a part
  // that many records of one answer repeat, written once and appended as it
  // is, unchecked, wherever it recurs.
  Writer& formatted(std::string_view text) {
    separate();
    out_.append(text);
    needComma_ = true;
    return *this;
  }

  // A value held as a tree (a small fixed part of an answer). Throws
  // std::invalid_argument when it holds NaN or infinity; what was written of
  // it is taken back first.
  Writer& value(const Json& v);

 private:
  void separate() {
    if (needComma_) out_.push_back(',');
  }
  Writer& open(char bracket) {
    separate();
    out_.push_back(bracket);
    needComma_ = false;
    return *this;
  }
  Writer& close(char bracket) {
    out_.push_back(bracket);
    needComma_ = true;
    return *this;
  }

  std::string& out_;
  std::string joined_;  // reused by string(parts), so joining allocates only while it grows
  bool needComma_ = false;
};

}  // namespace quorvel::json
