/*
 * Builds a PostgreSQL array literal: separate() puts a comma before each element, text is quoted
 * with quotes and backslashes escaped, numbers are written by to_chars, and param() adds the
 * closing brace.
 */
#include "internal/db/array.h"

#include <charconv>

namespace quorvel::db {

void ArrayText::separate() {
  // The count goes up after the test, so only the first element goes in without a comma.
  if (count_++ > 0) text_ += ',';
}

ArrayText& ArrayText::add(std::string_view element) {
  separate();
  text_ += '"';
  for (char c : element) {
    if (c == '"' || c == '\\') text_ += '\\';
    text_ += c;
  }
  text_ += '"';
  return *this;
}

ArrayText& ArrayText::add(std::int64_t element) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, element);
  (void)ec;
  text_.append(buf, end);
  return *this;
}

ArrayText& ArrayText::add(double element) {
  separate();
  // The shortest text that reads back as the same double.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, element);
  (void)ec;
  text_.append(buf, end);
  return *this;
}

ArrayText& ArrayText::addNull() {
  separate();
  // Left unquoted so the server reads a null, whereas add("NULL") gives quoted text.
  text_ += "NULL";
  return *this;
}

}  // namespace quorvel::db
