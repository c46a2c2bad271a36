// The line cleaner and splitters of build and runtime logs, and the
// agent's log URL.
#include <gtest/gtest.h>

#include "internal/api/apps/logs.h"

namespace quorvel::api::apps {
namespace {

// Unit checks of the log helpers, with no server. cleanLogLine strips terminal escape sequences,
// NULs and trailing blanks, and cuts to 4096 bytes at a character boundary. The splitters turn an
// agent's text into lines, and agentLogURL builds the agent's log URL or refuses the address. The
// table cases give the exact rules.
TEST(LogLines, CleanLogLine) {
  struct Case {
    std::string name;
    std::string in;
    std::string out;
  };
  // A lone ESC that starts no known sequence is kept. Leading blanks stay, trailing ones go.
  const std::vector<Case> cases = {
      {"colour and CR LF", "\x1b[1;32mok\x1b[0m\r\n", "ok"},
      {"cursor query", "\x1b[?25lhidden\x1b[?25h", "hidden"},
      {"title ended by BEL", "\x1b]0;build\x07step", "step"},
      {"link ended by ESC backslash", "\x1b]8;;http://x\x1b\\text", "text"},
      {"character set", "\x1b(Bplain\x1b)0", "plain"},
      {"only escapes and blanks", "\x1b[0m  \r\n", ""},
      {"leading blanks kept", "  indented ", "  indented"},
      {"lone escape kept", "a\x1bz", "a\x1bz"},
      {"NUL dropped", std::string("a\0b", 3), "ab"},
      {"cut at 4096", std::string(5000, 'x'), std::string(4096, 'x')},
      {"cut before a two-byte character", std::string(4095, 'x') + "\xc3\xa9", std::string(4095, 'x')},
      {"cut before a four-byte character", std::string(4094, 'x') + "\xf0\x9f\x98\x80", std::string(4094, 'x')},
      {"character ending at the cut kept", std::string(4094, 'x') + "\xc3\xa9" + "y", std::string(4094, 'x') + "\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanLogLine(c.in), c.out) << c.name;
}

// splitLogLines cleans, drops trailing blank lines and keeps the last 2000, so 2500 lines keep 500
// to 2499. splitNewlines only splits, dropping just one final newline.
TEST(LogLines, SplitLogLines) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(splitLogLines("a\n\nb\n\n"), (Lines{"a", "", "b"}));
  EXPECT_EQ(splitLogLines("a\r\nb"), (Lines{"a", "b"}));
  EXPECT_EQ(splitLogLines(" \n\r\n"), Lines{});
  EXPECT_EQ(splitLogLines(""), Lines{});
  EXPECT_EQ(splitNewlines("a\n\nb\n"), (Lines{"a", "", "b"}));
  EXPECT_EQ(splitNewlines("\n"), (Lines{""}));
  std::string many;
  for (int i = 0; i < 2500; ++i) many += std::to_string(i) + "\n";
  Lines tail = splitLogLines(many);
  ASSERT_EQ(tail.size(), 2000u);
  EXPECT_EQ(tail.front(), "500");
  EXPECT_EQ(tail.back(), "2499");
}

// The port is 6191 in every case and tail is the third argument. IPv6 gets brackets. The VM id
// escapes / space ? # % but keeps :@$&+=~. An address with a path, port, user info, brackets,
// zone, a short dotted form, a bad label or a blank is refused with an empty string.
TEST(LogLines, AgentLogURL) {
  struct Case {
    std::string address;
    std::string vm;
    std::string url;  // "" when refused
  };
  const std::vector<Case> cases = {
      {"10.0.0.7", "vm-1", "http://10.0.0.7:6191/vms/vm-1/logs?tail=20"},
      {"fd00::7", "vm-1", "http://[fd00::7]:6191/vms/vm-1/logs?tail=20"},
      {"node-7.dc1.example", "vm-1", "http://node-7.dc1.example:6191/vms/vm-1/logs?tail=20"},
      {"10.0.0.7", "a/b c?d#e%", "http://10.0.0.7:6191/vms/a%2Fb%20c%3Fd%23e%25/logs?tail=20"},
      {"10.0.0.7", "x:y@z$&+=~", "http://10.0.0.7:6191/vms/x:y@z$&+=~/logs?tail=20"},
      {"10.0.0.7/x?", "vm-1", ""},
      {"10.0.0.7:80", "vm-1", ""},
      {"user@10.0.0.7", "vm-1", ""},
      {"[fd00::7]", "vm-1", ""},
      {"fe80::1%eth0", "vm-1", ""},
      {"10.0.7", "vm-1", ""},
      {"-node.example", "vm-1", ""},
      {"node..example", "vm-1", ""},
      {"node example", "vm-1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(agentLogURL(c.address, c.vm, 20), c.url) << c.address << " " << c.vm;
}

}  // namespace
}  // namespace quorvel::api::apps
