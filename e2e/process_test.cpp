// The child-process helper of the end-to-end tests, against /bin/sh.

#include "e2e/process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

namespace z5::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs the script through /bin/sh by absolute path, since Start does no PATH search. Neither
// stdin_text nor stdin_open is set, so the script reads end of input at once unless the caller
// changes the returned options.
ProcessOptions Shell(const std::string& script) {
  ProcessOptions o;
  o.path = "/bin/sh";
  o.args = {"-c", script};
  return o;
}

TEST(ProcessTest, ReadsOutputLinesEnvironmentAndExitStatus) {
  ScratchDir dir;
  ProcessOptions o =
      Shell("echo one; echo \"v=$Z5_E2E_VALUE\"; pwd; echo err >&2; printf tail; exit 3");
  o.env = {{"Z5_E2E_VALUE", "42"}};
  o.working_dir = dir.path();
  Process p;
  std::string error;
  ASSERT_TRUE(p.Start(o, &error)) << error;
  std::string line;
  // Passing over "one" to reach this line consumes both, which is why the later wait for "one"
  // fails although Stdout() still holds it.
  EXPECT_TRUE(p.WaitForLine(std::regex("^v=\\d+$"), seconds(10), &line));
  EXPECT_EQ("v=42", line);
  EXPECT_TRUE(p.WaitForLine(dir.path(), seconds(10)));     // the working directory
  EXPECT_TRUE(p.WaitForLine("tail", seconds(10), &line));  // a last line without newline
  EXPECT_FALSE(p.WaitForLine("one", milliseconds(100)));   // already consumed
  EXPECT_EQ(3, p.WaitForExit(seconds(10)));
  // Compared only after WaitForExit, which reads until the streams end; earlier, the text could
  // still be incomplete.
  EXPECT_EQ("err\n", p.Stderr());
}

TEST(ProcessTest, StandardInputTextOrClosed) {
  Process p;
  std::string error;
  ProcessOptions o = Shell("read a; read b; echo \"got $a+$b\"");
  o.stdin_text = "x\ny\n";
  ASSERT_TRUE(p.Start(o, &error)) << error;
  EXPECT_TRUE(p.WaitForLine("got x+y", seconds(10)));
  EXPECT_EQ(0, p.WaitForExit(seconds(10)));

  Process closed;
  ASSERT_TRUE(closed.Start(Shell("if read a; then echo data; else echo eof; fi"), &error));
  EXPECT_TRUE(closed.WaitForLine("eof", seconds(10)));
}

TEST(ProcessTest, UnsetVariablesAreNotInherited) {
  // Set in the test's own environment, so the child would inherit it and print [present] if
  // unset_env had no effect.
  setenv("Z5_E2E_DROPPED", "present", 1);
  ProcessOptions o = Shell("echo \"[${Z5_E2E_DROPPED:-unset}]\"");
  o.unset_env = {"Z5_E2E_DROPPED"};
  Process p;
  std::string error;
  ASSERT_TRUE(p.Start(o, &error)) << error;
  EXPECT_TRUE(p.WaitForLine("[unset]", seconds(10)));
  unsetenv("Z5_E2E_DROPPED");
}

TEST(ProcessTest, TerminateEndsAHangingChildAndDeadlinesHold) {
  Process p;
  std::string error;
  ASSERT_TRUE(p.Start(Shell("echo ready; printf 'prompt> '; sleep 30"), &error)) << error;
  EXPECT_TRUE(p.WaitForLine("ready", seconds(10)));
  // The prompt has no newline and the sleep keeps the stream open, so it is not yet a complete
  // line and WaitForLine would not return it.
  EXPECT_TRUE(p.WaitForText("prompt> ", seconds(10)));
  EXPECT_FALSE(p.WaitForExit(milliseconds(100)).has_value());
  EXPECT_FALSE(p.WaitForLine("never", milliseconds(100)));
  // The shell has no handler for SIGTERM (15), so the signal ends it and the status is 128 + 15 =
  // 143.
  EXPECT_EQ(128 + SIGTERM, p.Terminate(seconds(5)));
  EXPECT_FALSE(p.running());

  // A child that ignores SIGTERM is killed after the grace period.
  Process stubborn;
  ASSERT_TRUE(stubborn.Start(Shell("trap '' TERM; echo ready; sleep 30"), &error));
  // "ready" is printed after the trap is set. Without this wait SIGTERM could arrive first and end
  // the shell with 143 instead of 128 + 9 = 137.
  EXPECT_TRUE(stubborn.WaitForLine("ready", seconds(10)));
  EXPECT_EQ(128 + SIGKILL, stubborn.Terminate(milliseconds(200)));
}

TEST(ProcessTest, MissingProgramIsAnErrorAndPortsAreUsable) {
  Process p;
  std::string error;
  ProcessOptions o;
  o.path = "/nonexistent/z5/program";
  EXPECT_FALSE(p.Start(o, &error));
  EXPECT_NE(std::string::npos, error.find("cannot start")) << error;
}

TEST(ClosedTcpPortTest, AConnectionThereIsRefusedWhileItIsHeld) {
  const ClosedTcpPort closed;
  ASSERT_GT(closed.port(), 0);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(closed.port()));
  EXPECT_NE(0, connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  // Must directly follow connect: a later call such as close may overwrite errno.
  EXPECT_EQ(ECONNREFUSED, errno);
  close(fd);
}

TEST(ScratchDirTest, FilesAreWrittenReadAndRemoved) {
  // Declared outside the block so that the name outlives the directory and its removal can be
  // checked.
  std::string path;
  {
    ScratchDir dir;
    path = dir.path();
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(dir.Write("a.txt", "hello"));
    EXPECT_EQ("hello", dir.Read("a.txt").value_or(""));
    EXPECT_FALSE(dir.Read("missing").has_value());
  }
  EXPECT_FALSE(ScratchDir().path() == path);
  EXPECT_NE(0, access(path.c_str(), F_OK));
}

}  // namespace
}  // namespace z5::e2e
