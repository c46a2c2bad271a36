/*
 * Writes log records in two forms. Logger::log builds one JSON object per record and passes it,
 * under the logger's mutex, to its sink, which writes to standard output by default. defaultLog
 * uses formatDefaultLine to build a plain "date time LEVEL msg k=v" line and writes it to standard
 * error under a mutex local to that function. Both default outputs go through writeAll.
 */
#include "internal/log/logger.h"

#include <unistd.h>

#include <chrono>
#include <ctime>

#include "internal/json/json.h"

namespace quorvel::log {
namespace {

// Loops over partial writes until every byte is out; a write that returns 0 or fails ends the
// loop, and the rest of the line is dropped without a report.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Values holding blanks, quotes or control bytes are quoted so that a line
// always splits back into its key=value pairs.
std::string plainValue(const nlohmann::ordered_json& value) {
  // Strings keep their raw text; any other JSON value becomes its JSON text, so 12 stays 12 and
  // true stays true.
  std::string text = value.is_string() ? value.get<std::string>() : json::dumpText(value);
  // Empty text is quoted as well, so an empty value prints as k="" rather than a bare k=.
  bool quote = text.empty();
  for (unsigned char c : text) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) {
      quote = true;
      break;
    }
  }
  if (!quote) return text;
  // Quoting re-encodes the text as a JSON string: a b becomes "a b", and quotes and control bytes
  // are escaped.
  return json::dumpText(text);
}

}  // namespace

const char* levelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only for a value outside the four enumerators, such as a Level cast from another
  // number.
  return "INFO";
}

Logger::Logger() : sink_([](std::string_view line) { writeAll(STDOUT_FILENO, line); }) {}
Logger::Logger(Sink sink) : sink_(std::move(sink)) {}

void Logger::log(Level level, std::string_view msg, const Attrs& attrs) {
  // Debug records stop here, before any formatting or locking.
  if (!enabled(level)) return;
  // Built by hand so the key order is fixed: time, level, msg, attributes.
  std::string line = "{\"time\":";
  line += json::dumpText(formatTime(std::chrono::system_clock::now()));
  line += ",\"level\":\"";
  line += levelName(level);
  line += "\",\"msg\":";
  line += json::dumpText(std::string(msg));
  for (const auto& [key, value] : attrs) {
    line += ',';
    line += json::dumpText(key);
    line += ':';
    line += json::dumpText(value);
  }
  line += "}\n";
  // The lock covers only the sink call: records are built concurrently but reach the sink one
  // whole line at a time.
  std::lock_guard lock(mu_);
  sink_(line);
}

std::string formatDefaultLine(std::time_t when, Level level, std::string_view msg, const Attrs& attrs) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = stamp;
  line += ' ';
  line += levelName(level);
  line += ' ';
  line += msg;
  for (const auto& [key, value] : attrs) {
    line += ' ';
    line += key;
    line += '=';
    line += plainValue(value);
  }
  return line;
}

void defaultLog(Level level, std::string_view msg, const Attrs& attrs) {
  static std::mutex mu;
  std::string line = formatDefaultLine(std::time(nullptr), level, msg, attrs) + "\n";
  std::lock_guard lock(mu);
  writeAll(STDERR_FILENO, line);
}

}  // namespace quorvel::log
