// The three station programs on a machine with no device: each prints its own list, stops
// at "Open Tarvik", gives its verdict, a closing line and the Enter prompt, and exits 0.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/process.h"
#include "testing/station_lists.h"

namespace z5::e2e {
namespace {

// Runs each station program as a child process with no device endpoint in its environment and
// checks how its output begins, how it ends and what its last result table holds. The entries of
// kPrograms feed one parameterized test, so another program is covered by adding an entry. The
// test splits the output into lines, finds the last table heading and reads the rest by distance
// from that index: head and verdict above, rows and closing lines below.
struct Program {
  const char* name;
  const char* head;  // the table's first line
  int closing_messages;
  // Order matters: index 0 must have run, index 1 must be the fatal row, and later ones must show
  // a dash.
  std::vector<std::string> rows;
};

const Program kPrograms[] = {
    {"tktest_cal", "TKTest 0.64, TKtestZ5 1.06", 5, z5test::kCalibrationList},
    {"tktest_final", "TKTest 0.64, TKtestZ5 1.06", 5, z5test::kFinalList},
    {"tktest_quick", "TKTest 0.63, TKtestZ5 0.98", 3, z5test::kQuickList},
};

// Pads but does not cut: Pad("-", 12) is a dash and 11 spaces, while longer text comes back whole.
std::string Pad(const std::string& text, size_t width) {
  return text.size() < width ? text + std::string(width - text.size(), ' ') : text;
}

// A last piece without a newline still becomes an entry, which is how the prompt can be checked as
// a line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

class StationNoDeviceTest : public ::testing::TestWithParam<Program> {};

TEST_P(StationNoDeviceTest, StopsAtOpenTarvikAndExitsCleanly) {
  const Program& program = GetParam();
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  ProcessOptions options;
  options.path = BinPath(program.name);
  options.unset_env = {"TKM_USB_ENDPOINT"};
  options.working_dir = dir.path();
  Process process;
  std::string error;
  ASSERT_TRUE(process.Start(options, &error)) << error;
  std::optional<int> status = process.WaitForExit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "still running; output so far:\n" << process.Stdout();
  EXPECT_EQ(0, *status) << process.Stderr();

  const std::string& out = process.Stdout();
  EXPECT_EQ(0u, out.find("TKM Version = ")) << out.substr(0, 80);
  const std::string prompt = "Press Enter key to contine";
  // On shorter output the unsigned subtraction below would wrap round.
  ASSERT_GE(out.size(), prompt.size());
  EXPECT_EQ(prompt, out.substr(out.size() - prompt.size()));

  // The last table printed, then the closing line.
  std::vector<std::string> lines = Lines(out);
  size_t heads = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    // There is no break, so a later heading replaces an earlier one; heads still equal to
    // lines.size() means none was found.
    if (lines[i] == "-TEST-                      -RESULT-    -DETAILS-") heads = i;
  }
  ASSERT_LT(heads, lines.size());
  ASSERT_GE(heads, 3u);
  EXPECT_EQ(program.head, lines[heads - 3]);
  EXPECT_EQ("Overall Result:           ** Failed **", lines[heads - 2]);
  EXPECT_EQ("", lines[heads - 1]);
  ASSERT_GE(lines.size(), heads + 1 + program.rows.size() + 2);

  for (size_t r = 0; r < program.rows.size(); ++r) {
    const std::string& line = lines[heads + 1 + r];
    std::string name = " " + Pad(program.rows[r], 28);
    ASSERT_EQ(name, line.substr(0, name.size())) << "row " << r;
    if (r == 0) {
      EXPECT_NE(Pad("-", 12), line.substr(name.size(), 12)) << "the first row ran";
    } else if (r == 1) {
      EXPECT_EQ(name + Pad("Fatal", 12) + "No Tarviks found (1227)", line);
    } else {
      // The whole line is compared, so the 11 spaces after the dash must be there and no details
      // may follow.
      EXPECT_EQ(name + Pad("-", 12), line) << "row " << r << " did not run";
    }
  }

  // With the heading at index 10 and 4 rows, after is 15: blank line at 15, closing line at 16,
  // prompt at 17, 18 lines in all.
  size_t after = heads + 1 + program.rows.size();
  EXPECT_EQ("", lines[after]);
  // The value 5 accepts five messages, any other value just the first three; the number of seconds
  // is left open.
  std::regex closing(program.closing_messages == 5
                         ? "^(Geeeze, how long was that\\?\\.\\.\\. \\d+ seconds\\."
                           "|OMG can I have that \\d+ seconds of my life back\\."
                           "|Common 1587 I've been sittin here for \\d+ seconds\\."
                           "|Hope you weren't holding your breath, that took \\d+ seconds!"
                           "|The watched Tarvik never boils!\\.\\.\\. errr tests\\.\\.\\. or "
                           "something\\. \\d+ seconds)$"
                         : "^(Geeeze, how long was that\\?\\.\\.\\. \\d+ seconds\\."
                           "|OMG can I have that \\d+ seconds of my life back\\."
                           "|Common 1587 I've been sittin here for \\d+ seconds\\.)$");
  EXPECT_TRUE(std::regex_search(lines[after + 1], closing)) << lines[after + 1];
  EXPECT_EQ(prompt, lines[after + 2]);
  EXPECT_EQ(after + 3, lines.size());
}

INSTANTIATE_TEST_SUITE_P(Programs, StationNoDeviceTest, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program>& param) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must be unique.
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace z5::e2e
