/*
 * Writes Result cells into a json::Writer in the form each field's record gives. writeFields looks
 * up the column indices for the field table once, skips members whose omit rule holds, writes each
 * key, then hands the cell to writeCell. writeCell picks the output by JSONForm. The time forms go
 * through writeTime, which tries the character-moving UTC path first and otherwise parses and
 * reformats the stored text.
 */
#include "internal/db/json_cells.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace quorvel::db {

namespace {

// The caller must ensure from + n <= s.size(); utcAnswerTime checks for at least 19 characters
// before any call.
bool digitsAt(std::string_view s, std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Assumes digitsAt already passed for the same range; at most four digits are read here, so the
// value cannot overflow.
int numberAt(std::string_view s, std::size_t from, std::size_t n) {
  int v = 0;
  for (std::size_t i = from; i < from + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// Month must be 1..12, since it indexes kDays. Gregorian leap rule: 1900 gives 28 days in
// February, 2000 gives 29.
int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The answer form of a time the server wrote in UTC ("YYYY-MM-DD
// HH:MM:SS[.fraction][+00]"), made by moving characters rather than by
// parsing and formatting: a feed writes thousands of them, and a time past
// 2262 or before 1678 would wrap around in a clock of nanoseconds (the
// general path's). 0 for any other
// text (another offset, a year before 1000, a date that does not exist),
// which then takes the general path.
std::size_t utcAnswerTime(std::string_view s, char (&out)[32]) {
  // Fixed positions, e.g. "2026-06-14 15:02:29": year 0-3, month 5-6, day 8-9, hours 11-12,
  // minutes 14-15, seconds 17-18.
  if (s.size() < 19 || !digitsAt(s, 0, 4) || s[4] != '-' || !digitsAt(s, 5, 2) || s[7] != '-' ||
      !digitsAt(s, 8, 2) || (s[10] != ' ' && s[10] != 'T') || !digitsAt(s, 11, 2) || s[13] != ':' ||
      !digitsAt(s, 14, 2) || s[16] != ':' || !digitsAt(s, 17, 2)) {
    return 0;
  }
  const int year = numberAt(s, 0, 4), month = numberAt(s, 5, 2), day = numberAt(s, 8, 2);
  // Dates that do not exist fall back to the general path, e.g. 2025-02-29 (29 > 28). A leap
  // second of 60 also falls back.
  if (year < 1000 || month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || numberAt(s, 11, 2) > 23 ||
      numberAt(s, 14, 2) > 59 || numberAt(s, 17, 2) > 59) {
    return 0;
  }
  std::size_t pos = 19, len = 19;
  s.copy(out, 19);
  // The separator becomes 'T' whether the input used a space or 'T'.
  out[10] = 'T';
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    // A '.' with no digits after it is not a time this path accepts.
    if (pos == start) return 0;
    // Nanoseconds at most, trailing zeros dropped.
    std::size_t end = std::min(pos, start + 9);
    while (end > start && s[end - 1] == '0') --end;
    // Example: ".500000000123" keeps the nine digits "500000000" and trims them to "5". The
    // longest output is 19 + 1 + 9 + 1 = 30 characters, which fits in out.
    if (end > start) {
      out[len++] = '.';
      s.copy(out + len, end - start, start);
      len += end - start;
    }
  }
  const std::string_view zone = s.substr(pos);
  // A missing zone is taken as UTC, like "+00" or "Z".
  if (!zone.empty() && zone != "+00" && zone != "Z") return 0;
  out[len++] = 'Z';
  return len;
}

bool omitted(const Result& rows, int row, int col, Omit omit) {
  switch (omit) {
    case Omit::never:
      return false;
    case Omit::whenNull:
      return rows.isNull(row, col);
    case Omit::whenNullOrEmpty:
      return rows.isNull(row, col) || rows.view(row, col).empty();
  }
  return false;
}

// Callback for Result::columns, which receives the field table as void*; it reads the i-th field's
// column name.
std::string_view columnOf(const void* table, std::size_t i) {
  return static_cast<const JSONField*>(table)[i].column;
}

}  // namespace

void writeTime(json::Writer& out, std::string_view stored) {
  char text[32];
  // Digits, "-", ":", ".", "T" and "Z" only: nothing to escape.
  if (std::size_t n = utcAnswerTime(stored, text)) {
    out.plainString(std::string_view(text, n));
    return;
  }
  // Reached for other offsets, years before 1000 and malformed text; parseTimestamp decides which
  // of these can still be read.
  const std::optional<std::chrono::system_clock::time_point> at = parseTimestamp(stored);
  if (!at) throw std::runtime_error("unreadable time " + std::string(stored));
  out.string(json::formatTimeUTC(*at));
}

void writeCell(json::Writer& out, const Result& rows, int row, int col, JSONForm form) {
  switch (form) {
    case JSONForm::text:
      out.string(rows.view(row, col));
      return;
    case JSONForm::textOrNull:
      if (rows.isNull(row, col)) {
        out.null();
      } else {
        out.string(rows.view(row, col));
      }
      return;
    case JSONForm::integer:
      out.number(rows.i64(row, col));
      return;
    case JSONForm::number:
      out.number(rows.f64(row, col));
      return;
    case JSONForm::boolean:
      out.boolean(rows.boolean(row, col));
      return;
    case JSONForm::document:
      out.rawJSON(rows.view(row, col));
      return;
    case JSONForm::jsonb:
      if (rows.isNull(row, col)) {
        out.null();
      } else {
        out.validJSON(rows.view(row, col));
      }
      return;
    case JSONForm::time:
      writeTime(out, rows.view(row, col));
      return;
    case JSONForm::timeOrNull:
      if (rows.isNull(row, col)) {
        out.null();
      } else {
        writeTime(out, rows.view(row, col));
      }
      return;
  }
}

void writeFields(json::Writer& out, const Result& rows, int row, std::span<const JSONField> fields) {
  // cols[i] is the column index for fields[i], in the same order.
  const int* cols = rows.columns(fields.data(), fields.size(), columnOf);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const JSONField& f = fields[i];
    if (omitted(rows, row, cols[i], f.omit)) continue;
    // plainKey was decided when the table was built, so a plain key skips escaping on every row.
    if (f.plainKey) {
      out.plainKey(f.key);
    } else {
      out.key(f.key);
    }
    writeCell(out, rows, row, cols[i], f.form);
  }
}

}  // namespace quorvel::db
