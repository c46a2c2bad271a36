#include "internal/log/logger.h"

#include <chrono>
#include <ctime>
#include <unistd.h>

namespace quorvel::log {
namespace {

std::string formatRFC3339(std::chrono::system_clock::time_point tp, bool utc) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(tp);
  if (secs > tp) secs -= seconds(1);
  long long nanos = duration_cast<nanoseconds>(tp - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  if (utc) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos > 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%09lld", nanos);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = utc ? 0 : tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char zone[32];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += zone;
  }
  return out;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string dumpValue(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Values holding blanks, quotes or control bytes are quoted so that a line
// always splits back into its key=value pairs.
std::string plainValue(const nlohmann::ordered_json& value) {
  std::string text = value.is_string() ? value.get<std::string>() : dumpValue(value);
  bool quote = text.empty();
  for (unsigned char c : text) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) {
      quote = true;
      break;
    }
  }
  if (!quote) return text;
  return nlohmann::ordered_json(text).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

const char* levelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::string formatTime(std::chrono::system_clock::time_point tp) { return formatRFC3339(tp, false); }
std::string formatTimeUTC(std::chrono::system_clock::time_point tp) { return formatRFC3339(tp, true); }

Logger::Logger() : sink_([](std::string_view line) { writeAll(STDOUT_FILENO, line); }) {}
Logger::Logger(Sink sink) : sink_(std::move(sink)) {}

void Logger::log(Level level, std::string_view msg, const Attrs& attrs) {
  if (!enabled(level)) return;
  // Built by hand so the key order is fixed: time, level, msg, attributes.
  std::string line = "{\"time\":";
  line += dumpValue(formatTime(std::chrono::system_clock::now()));
  line += ",\"level\":\"";
  line += levelName(level);
  line += "\",\"msg\":";
  line += dumpValue(std::string(msg));
  for (const auto& [key, value] : attrs) {
    line += ',';
    line += dumpValue(key);
    line += ':';
    line += dumpValue(value);
  }
  line += "}\n";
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
