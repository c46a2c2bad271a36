#pragma once
// The process logger (JSON records on standard output) and the process-wide
// default logger (plain text on standard error).
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/json/json.h"

namespace quorvel::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One attribute of a record; values keep their JSON type ("ms": 12, "err": "...").
using Attr = std::pair<std::string, nlohmann::ordered_json>;
using Attrs = std::vector<Attr>;

const char* levelName(Level level);

// Writes one JSON object per record: time, level, msg, then the attributes in
// call order. Records below Info are dropped. Safe for concurrent use.
class Logger {
 public:
  // The sink receives each complete line (with its line feed); the default
  // writes to standard output.
  using Sink = std::function<void(std::string_view)>;
  Logger();
  explicit Logger(Sink sink);

  bool enabled(Level level) const { return level >= Level::Info; }
  void log(Level level, std::string_view msg, const Attrs& attrs = {});
  void debug(std::string_view msg, const Attrs& attrs = {}) { log(Level::Debug, msg, attrs); }
  void info(std::string_view msg, const Attrs& attrs = {}) { log(Level::Info, msg, attrs); }
  void warn(std::string_view msg, const Attrs& attrs = {}) { log(Level::Warn, msg, attrs); }
  void error(std::string_view msg, const Attrs& attrs = {}) { log(Level::Error, msg, attrs); }

 private:
  std::mutex mu_;
  Sink sink_;
};

// The process-wide default logger: "2006/01/02 15:04:05 LEVEL msg k=v ..." on
// standard error. Start-up never replaces it.
void defaultLog(Level level, std::string_view msg, const Attrs& attrs = {});
// Formats one default-logger line (without the line feed) for the given time.
std::string formatDefaultLine(std::time_t when, Level level, std::string_view msg, const Attrs& attrs);

// RFC 3339 times: local for records, UTC as API answers write times.
using json::formatTime;
using json::formatTimeUTC;

}  // namespace quorvel::log
