// The settings table of README.md against Config: it names exactly the
// variables FromEnv reads, and each default it shows, given explicitly,
// reads as nothing given does.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/config/config.h"

namespace quorvel::config {
namespace {

struct Setting {
  std::string name;
  std::optional<std::string> fallback;  // the default shown; none for "(none)"
};

std::string trim(const std::string& s) {
  const auto from = s.find_first_not_of(' ');
  if (from == std::string::npos) return "";
  return s.substr(from, s.find_last_not_of(' ') - from + 1);
}

// The text between the backticks of a cell that is one code span, else
// nothing.
std::optional<std::string> codeSpan(const std::string& cell) {
  if (cell.size() < 2 || cell.front() != '`' || cell.back() != '`') return std::nullopt;
  const std::string inner = cell.substr(1, cell.size() - 2);
  if (inner.find('`') != std::string::npos) return std::nullopt;
  return inner;
}

// The rows of the table under "| setting | default | meaning |". A row that
// is not of the expected form fails the test.
std::vector<Setting> readmeSettings() {
  std::ifstream in(std::string(QUORVEL_SOURCE_DIR) + "/README.md");
  EXPECT_TRUE(in.good()) << "README.md not found";
  std::vector<Setting> out;
  std::string line;
  while (std::getline(in, line) && line != "| setting | default | meaning |") {
  }
  std::getline(in, line);  // the separator
  while (std::getline(in, line) && line.rfind("|", 0) == 0) {
    std::vector<std::string> cells;
    std::size_t at = 1;
    for (std::size_t bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1) {
      cells.push_back(trim(line.substr(at, bar - at)));
    }
    std::optional<std::string> name = cells.size() == 3 ? codeSpan(cells[0]) : std::nullopt;
    std::optional<std::string> fallback = cells.size() == 3 ? codeSpan(cells[1]) : std::nullopt;
    if (!name || (!fallback && cells[1] != "(none)") || cells[2].empty()) {
      ADD_FAILURE() << "not a setting row: " << line;
      continue;
    }
    out.push_back({*name, fallback});
  }
  return out;
}

TEST(ReadmeSettings, NameEveryVariableConfigReads) {
  std::set<std::string> read;
  FromEnv([&](const std::string& name) -> std::optional<std::string> {
    read.insert(name);
    return std::nullopt;
  });
  std::set<std::string> documented;
  for (const Setting& s : readmeSettings()) {
    EXPECT_TRUE(documented.insert(s.name).second) << s.name << " is listed twice";
  }
  for (const std::string& name : read) EXPECT_EQ(documented.count(name), 1u) << name << " is missing from README.md";
  for (const std::string& name : documented) EXPECT_EQ(read.count(name), 1u) << name << " is not read by FromEnv";
}

TEST(ReadmeSettings, ShowTheDefaults) {
  const Config unset = FromEnv([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  for (const Setting& s : readmeSettings()) {
    if (!s.fallback) continue;
    const Config given = FromEnv([&](const std::string& name) -> std::optional<std::string> {
      if (name == s.name) return s.fallback;
      return std::nullopt;
    });
    EXPECT_TRUE(given == unset) << s.name << "=" << *s.fallback << " is not its default";
  }
}

}  // namespace
}  // namespace quorvel::config
