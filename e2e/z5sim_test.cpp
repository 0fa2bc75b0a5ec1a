// z5sim as a process: readiness line, an ordinary Modbus tool (mbpoll) reading it over
// loopback, a restart over real sockets, and the final state written on SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "e2e/process.h"

namespace {

using z5::e2e::BinPath;
using z5::e2e::Process;
using z5::e2e::ProcessOptions;
using z5::e2e::ScratchDir;
using Millis = std::chrono::milliseconds;

std::string Z5simScenarioPath(const std::string& name) {
  return std::string(Z5_SOURCE_DIR) + "/sim/scenarios/" + name + ".json";
}

class Z5simProcessTest : public ::testing::Test {
 protected:
  // Starts z5sim on free ports and waits for its readiness line.
  void StartSim(const std::string& scenario_path) {
    ProcessOptions o;
    o.path = BinPath("z5sim");
    o.args = {"--scenario", scenario_path, "--usb", "127.0.0.1:0", "--net-port",
              "0",          "--timing",    "fast",  "--state-out", dir_.File("state.json")};
    std::string error;
    ASSERT_TRUE(sim_.Start(o, &error)) << error;
    std::string line;
    const std::regex ready(
        R"(^z5sim ready usb=127\.0\.0\.1:(\d+) eth=127\.0\.0\.2:(\d+) wifi=127\.0\.0\.3:(\d+)$)");
    ASSERT_TRUE(sim_.WaitForLine(ready, Millis(10000), &line)) << sim_.Stderr();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, ready));
    usb_port_ = m[1].str();
    eth_port_ = m[2].str();
    EXPECT_EQ(m[2].str(), m[3].str());
  }

  // Runs mbpoll once against host:port; its output and exit status.
  int Mbpoll(const std::vector<std::string>& args, const std::string& host, const std::string& port,
             std::string* out, const std::vector<std::string>& write_values = {}) {
    ProcessOptions o;
    o.path = "/usr/bin/mbpoll";
    o.args = {"-m", "tcp", "-0", "-1", "-o", "2", "-p", port};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.args.push_back(host);
    o.args.insert(o.args.end(), write_values.begin(), write_values.end());
    Process p;
    std::string error;
    if (!p.Start(o, &error)) {
      ADD_FAILURE() << error;
      return -1;
    }
    const std::optional<int> status = p.WaitForExit(Millis(15000));
    *out = p.Stdout() + p.Stderr();
    return status ? *status : -1;
  }

  nlohmann::json StopAndReadState() {
    EXPECT_EQ(sim_.Terminate(), 0) << sim_.Stderr();
    const std::optional<std::string> text = dir_.Read("state.json");
    if (!text) {
      ADD_FAILURE() << "no state written";
      return nlohmann::json();
    }
    return nlohmann::json::parse(*text, nullptr, false);
  }

  ScratchDir dir_;
  Process sim_;
  std::string usb_port_;
  std::string eth_port_;
};

TEST_F(Z5simProcessTest, MbpollReadsProductIdAsFloatWithFunctions3And4) {
  StartSim(Z5simScenarioPath("provisioned_pro"));
  for (const char* type : {"4:float", "3:float"}) {
    SCOPED_TRACE(type);
    std::string out;
    EXPECT_EQ(Mbpoll({"-B", "-t", type, "-r", "60000", "-c", "1"}, "127.0.0.1", usb_port_, &out), 0)
        << out;
    EXPECT_NE(out.find("[60000]: \t7\n"), std::string::npos) << out;
  }
  // The serial over Ethernet, as a 32-bit integer.
  std::string out;
  EXPECT_EQ(Mbpoll({"-B", "-t", "4:int", "-r", "60028", "-c", "1"}, "127.0.0.2", eth_port_, &out),
            0)
      << out;
  EXPECT_NE(out.find("[60028]: \t470012345"), std::string::npos) << out;
  // A register the device does not have is an exception, not a crash.
  EXPECT_NE(Mbpoll({"-t", "4", "-r", "12345"}, "127.0.0.1", usb_port_, &out), 0);
  EXPECT_NE(out.find("Illegal data address"), std::string::npos) << out;

  const nlohmann::json state = StopAndReadState();
  EXPECT_EQ(state["registers"]["product_id"], 7.0);
  EXPECT_EQ(state["registers"]["serial"], 470012345);
  EXPECT_EQ(state["identity"]["serial"], 470012345);
  EXPECT_EQ(state["calibration"]["blank"], false);
  EXPECT_EQ(state["counters"]["exchanges"], 4);
}

TEST_F(Z5simProcessTest, SoftResetDropsTheDeviceForAWhileThenItAnswersAgain) {
  StartSim(Z5simScenarioPath("new_board"));
  std::string out;
  ASSERT_EQ(Mbpoll({"-t", "4", "-r", "61994"}, "127.0.0.1", usb_port_, &out, {"0", "0"}), 0) << out;
  // Within the restart nothing accepts connections; afterwards reads work again. A refused
  // try returns at once, so the tries are bounded by time, not by their number.
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    answered = Mbpoll({"-B", "-t", "4:float", "-r", "60000"}, "127.0.0.1", usb_port_, &out) == 0;
    if (!answered) std::this_thread::sleep_for(Millis(50));
  }
  EXPECT_TRUE(answered) << out;
  const nlohmann::json state = StopAndReadState();
  EXPECT_EQ(state["counters"]["restarts"], 1);
}

// A station that has the answer to its reset request and connects again at once must find
// nothing listening, not a connection that the restarting device then drops unanswered.
TEST_F(Z5simProcessTest, NoConnectionIsTakenOnceAResetHasBeenAnswered) {
  StartSim(Z5simScenarioPath("new_board"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(usb_port_)));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  auto connect_usb = [&] {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval wait{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  };
  const int fd = connect_usb();
  ASSERT_GE(fd, 0);
  // Function 16: write 0 to the two soft-reset registers 61994 and 61995.
  const uint8_t reset[] = {0, 1, 0, 0, 0, 11, 1, 16, 0xF2, 0x2A, 0, 2, 4, 0, 0, 0, 0};
  ASSERT_EQ(send(fd, reset, sizeof reset, 0), static_cast<ssize_t>(sizeof reset));
  uint8_t answer[12];
  size_t got = 0;
  while (got < sizeof answer) {
    const ssize_t n = recv(fd, answer + got, sizeof answer - got, 0);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(answer[7], 16);
  const int again = connect_usb();
  EXPECT_LT(again, 0) << "a connection was taken while the device restarts";
  if (again >= 0) close(again);
  close(fd);
}

TEST_F(Z5simProcessTest, MalformedScenarioIsRefusedNamingFileAndField) {
  ASSERT_TRUE(dir_.Write("bad.json", R"({"edition": "pro", "serial": "many"})"));
  ProcessOptions o;
  o.path = BinPath("z5sim");
  o.args = {"--scenario", dir_.File("bad.json"), "--usb", "127.0.0.1:0", "--net-port", "0"};
  std::string error;
  ASSERT_TRUE(sim_.Start(o, &error)) << error;
  EXPECT_EQ(sim_.WaitForExit(Millis(10000)), 2);
  EXPECT_NE(sim_.Stderr().find(dir_.File("bad.json") + ": field \"serial\""), std::string::npos)
      << sim_.Stderr();
  EXPECT_EQ(sim_.Stdout().find("ready"), std::string::npos);
}

}  // namespace
