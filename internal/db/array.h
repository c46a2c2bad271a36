#pragma once
// Lists as one statement parameter: the text form of a PostgreSQL array, so
// that a batch of rows goes out as a few parameters of one statement
// (INSERT … SELECT FROM unnest($1::uuid[], $2::bigint[], …)) and is applied
// in one round trip as one unit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/db.h"

namespace quorvel::db {

// Builds the array text element by element.
class ArrayText {
 public:
  // Any text: quoted, with its double quotes and backslashes escaped.
  ArrayText& add(std::string_view element);
  ArrayText& add(std::int64_t element);
  ArrayText& add(double element);
  ArrayText& addNull();
  template <class T>
  ArrayText& add(const std::optional<T>& element) {
    return element ? add(*element) : addNull();
  }
  // "{…}" as a parameter.
  Param param() const { return Param(text_ + "}"); }
  std::size_t size() const { return count_; }

 private:
  void separate();
  std::string text_ = "{";
  std::size_t count_ = 0;
};

}  // namespace quorvel::db
