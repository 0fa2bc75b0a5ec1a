// tktest_server as a real process: readiness, a kill -9 in the middle of an allocation storm
// followed by a restart, "show", and refusing to start without a password.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testserver/client.h"
#include "testserver/database.h"

namespace {

const std::string kServer = std::string(Z5_BIN_DIR) + "/tktest_server";
constexpr uint32_t kPassword = 0x5EC2E7;

// One child process with its standard output on a pipe.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      unsetenv("TKTEST_SERVER_PASSWORD");
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    Kill(SIGKILL);
    if (out_ >= 0) close(out_);
  }

  // The next line of standard output within timeout_ms; false at its end or time-out.
  bool ReadLine(std::string* line, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      size_t lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        *line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        return true;
      }
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      pollfd p{out_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) return false;
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof(chunk));
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  std::string ReadAll(int timeout_ms) {
    std::string all, line;
    while (ReadLine(&line, timeout_ms)) all += line + "\n";
    return all + buffer_;
  }
  void Kill(int sig) {
    if (pid_ > 0) {
      kill(pid_, sig);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // Exit status, or -1 when it did not end within timeout_ms.
  int Wait(int timeout_ms) {
    for (int waited = 0; pid_ > 0 && waited < timeout_ms; waited += 10) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/tktest_server_e2e_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    db_path_ = dir_ + "/server.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Child> StartServer(int* port) {
    char password[32];
    std::snprintf(password, sizeof(password), "TKTEST_SERVER_PASSWORD=%X", kPassword);
    auto child = std::make_unique<Child>(
        std::vector<std::string>{kServer, "--listen", "127.0.0.1:0", "--db", db_path_},
        std::vector<std::string>{password});
    std::string line;
    EXPECT_TRUE(child->ReadLine(&line, 10000));
    EXPECT_EQ(line.rfind("tktest_server ready port=", 0), 0u) << line;
    *port = std::atoi(line.c_str() + std::strlen("tktest_server ready port="));
    EXPECT_GT(*port, 0);
    return child;
  }

  std::string dir_;
  std::string db_path_;
};

TEST_F(ServerProcessTest, NoValueIsHandedOutTwiceAcrossAKillAndARestart) {
  int port = 0;
  auto server = StartServer(&port);
  std::mutex mu;
  std::vector<uint64_t> received;
  std::atomic<bool> stop{false};
  std::vector<std::thread> stations;
  for (int s = 0; s < 8; ++s) {
    stations.emplace_back([&] {
      tktest::StationClient c;
      if (!c.Connect("127.0.0.1", port) ||
          c.Request(tktest::StationClient::LoginLine(kPassword)) != "200") {
        return;
      }
      while (!stop) {
        std::string reply = c.Request("serial");
        if (reply.rfind("200 0x", 0) != 0) return;  // the server is gone
        std::lock_guard<std::mutex> lock(mu);
        received.push_back(std::stoull(reply.substr(6), nullptr, 16));
      }
    });
  }
  // Kill it in the middle of the storm.
  for (int waited = 0; waited < 20000; waited += 5) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (received.size() >= 300) break;
    }
    usleep(5000);
  }
  server->Kill(SIGKILL);
  stop = true;
  for (auto& t : stations) t.join();
  const std::vector<uint64_t> before = received;
  ASSERT_GE(before.size(), 300u);

  server = StartServer(&port);
  tktest::StationClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", port));
  ASSERT_EQ(c.Request(tktest::StationClient::LoginLine(kPassword)), "200");
  std::vector<uint64_t> after;
  for (int i = 0; i < 20; ++i) {
    std::string reply = c.Request("serial");
    ASSERT_EQ(reply.rfind("200 0x", 0), 0u) << reply;
    after.push_back(std::stoull(reply.substr(6), nullptr, 16));
  }
  server->Kill(SIGTERM);

  std::set<uint64_t> all(before.begin(), before.end());
  EXPECT_EQ(all.size(), before.size()) << "a serial was handed out twice before the kill";
  const uint64_t highest_before = *all.rbegin();
  for (uint64_t v : after) {
    EXPECT_TRUE(all.insert(v).second) << v << " handed out again after the restart";
    EXPECT_GT(v, highest_before);
  }
  // Every value a station received was committed.
  std::string error;
  auto db = tktest::Database::Open(db_path_, &error);
  ASSERT_NE(db, nullptr) << error;
  std::vector<uint64_t> stored = db->AllocatedValues("serials");
  std::set<uint64_t> stored_set(stored.begin(), stored.end());
  for (uint64_t v : all) EXPECT_EQ(stored_set.count(v), 1u) << v;
  EXPECT_GE(*all.begin(), 470010002u);
}

TEST_F(ServerProcessTest, ShowPrintsWhatTheServerHoldsForADevice) {
  int port = 0;
  auto server = StartServer(&port);
  {
    tktest::StationClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", port));
    ASSERT_EQ(c.Request(tktest::StationClient::LoginLine(kPassword)), "200");
    ASSERT_EQ(c.Request("serial"), "200 0x1c03c892");
    ASSERT_EQ(c.Request("mac"), "200 0x025a35002001");
    ASSERT_EQ(c.Request("test 0x000000001c03c892 {Serial Number : Passed : New Serial: "
                        "470010002;Ethernet MAC : Passed : MAC Written: 02.5A.35.00.20.01}"),
              "200");
  }
  Child show({kServer, "show", "470010002", "--db", db_path_}, {});
  const std::string text = show.ReadAll(10000);
  EXPECT_EQ(show.Wait(10000), 0);
  EXPECT_NE(text.find("Device 470010002 (0x000000001c03c892)"), std::string::npos) << text;
  EXPECT_NE(text.find("handed out"), std::string::npos) << text;
  EXPECT_NE(text.find("02:5A:35:00:20:01"), std::string::npos) << text;
  EXPECT_NE(text.find("    Ethernet MAC : Passed : MAC Written: 02.5A.35.00.20.01"),
            std::string::npos)
      << text;

  Child unknown({kServer, "show", "0x1c03c8ff", "--db", db_path_}, {});
  EXPECT_NE(unknown.ReadAll(10000).find("holds nothing for device 470010111"), std::string::npos);
}

TEST_F(ServerProcessTest, RefusesToStartWithoutAPassword) {
  Child server({kServer, "--listen", "127.0.0.1:0", "--db", db_path_}, {});
  std::string line;
  EXPECT_FALSE(server.ReadLine(&line, 10000));
  EXPECT_EQ(server.Wait(10000), 2);
}

TEST_F(ServerProcessTest, ReadsThePasswordFromAFile) {
  const std::string file = dir_ + "/password";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("0x00ABCDEF\n", f);
  std::fclose(f);
  Child server({kServer, "--listen", "127.0.0.1:0", "--db", db_path_, "--password-file", file}, {});
  std::string line;
  ASSERT_TRUE(server.ReadLine(&line, 10000));
  int port = std::atoi(line.c_str() + std::strlen("tktest_server ready port="));
  tktest::StationClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", port));
  EXPECT_EQ(c.Request(tktest::StationClient::LoginLine(0xABCDEF)), "200");
}

}  // namespace
