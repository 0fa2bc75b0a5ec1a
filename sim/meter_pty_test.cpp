// The meter's pseudo-terminal: its link, and bytes both ways through the terminal.

#include "sim/meter_pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace sim {
namespace {

// Checks MeterPty against a real pseudo-terminal and a temporary directory made for each test. The
// link tests look at what Create and the destructor do to the file system; the last test plays the
// station, opening the terminal by path and calling OnReadable and Pump by hand. The model is a
// fixture member, so it outlives the MeterPty local to a test.
class MeterPtyTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/meter_pty_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  MeterModel model_{MeterScenario(), [] { return 0.0; }};
  std::string dir_;
};

TEST_F(MeterPtyTest, LinkPointsAtTheTerminalAndGoesWithIt) {
  const std::string link = dir_ + "/meter";
  // The target does not exist, so this also covers a dangling link.
  ASSERT_EQ(symlink("/nonexistent", link.c_str()), 0);  // an old link is replaced
  std::string error;
  auto pty = MeterPty::Create(&model_, link, &error);
  ASSERT_NE(pty, nullptr) << error;
  EXPECT_EQ(std::filesystem::read_symlink(link), pty->path());
  EXPECT_EQ(pty->path().rfind("/dev/pts/", 0), 0u);
  pty.reset();
  EXPECT_FALSE(std::filesystem::is_symlink(link));
}

TEST_F(MeterPtyTest, RefusesToReplaceAFileThatIsNotALink) {
  const std::string file = dir_ + "/meter";
  // The temporary stream closes at the end of the statement, so the text is on disk before Create
  // runs.
  std::ofstream(file) << "keep me";
  std::string error;
  EXPECT_EQ(MeterPty::Create(&model_, file, &error), nullptr);
  EXPECT_NE(error.find("not a symbolic link"), std::string::npos);
  std::ifstream in(file);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");
}

TEST_F(MeterPtyTest, AnswersThroughTheTerminal) {
  std::string error;
  auto pty = MeterPty::Create(&model_, "", &error);
  ASSERT_NE(pty, nullptr) << error;
  int station = open(pty->path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(station, 0);
  ASSERT_EQ(write(station, "*IDN?\r\n", 7), 7);  // a CR before the LF is ignored
  pollfd p = {pty->fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  uint64_t now = MonotonicMs();
  pty->OnReadable(now);
  // Moves the model's time without sleeping: the 33 bytes need about 38 ms of line time, so one
  // Pump gets the whole reply.
  now += 100;
  pty->Pump(now);
  // UINT64_MAX shows that the terminal took all the output and the model has nothing more to send.
  EXPECT_EQ(pty->NextWakeMs(now), UINT64_MAX);
  std::string reply;
  char buffer[64];
  // The reply may come in pieces; 100 polls of 20 ms bound the wait to about 2 s.
  for (int i = 0; i < 100 && reply.size() < 33; ++i) {
    pollfd q = {station, POLLIN, 0};
    if (poll(&q, 1, 20) == 1) {
      ssize_t r = read(station, buffer, sizeof(buffer));
      if (r > 0) reply.append(buffer, static_cast<size_t>(r));
    }
  }
  EXPECT_EQ(reply, "HEWLETT-PACKARD,34401A,0,11-5-2\r\n");
  close(station);
}

}  // namespace
}  // namespace sim
