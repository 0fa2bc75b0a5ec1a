// tktest_server as a real process under the attacks of a hostile peer on loopback: strangers
// that connect and never log in, password guessing from one address and from thousands, a
// flood of lines before any login, a log that nobody reads, and a descriptor limit below what
// the connections need. Each attack is bounded in time and in count, and a good station must
// still be served at once.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/process.h"
#include "testserver/protocol/client.h"

namespace {

constexpr uint32_t kAttackPassword = 0xA77AC4;
// A good station's replies come within a second; the bound is generous so that a loaded
// machine (a login and a serial are each a committed transaction) does not make it flake.
constexpr int kReplyBoundMs = 10000;

using z5::e2e::BinPath;
using z5::e2e::Process;
using z5::e2e::ProcessOptions;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
using tktest::StationClient;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// CPU time (user and system) the process has used so far, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i == 12) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 13) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The connections the process holds: its sockets but the listener.
int HeldConnections(pid_t pid) {
  int sockets = 0;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (!link_ec && target.rfind("socket:", 0) == 0) ++sockets;
  }
  return sockets - 1;
}

class ServerAttackTest : public ::testing::Test {
 protected:
  // Starts tktest_server on a free port of 127.0.0.1 with the given options, through a shell
  // when a descriptor limit is to be set first (ulimit_command, e.g. "ulimit -n 64").
  void StartServer(std::vector<std::string> extra, const std::string& ulimit_command = "") {
    ProcessOptions o;
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--db", dir_.File("server.db")};
    args.insert(args.end(), extra.begin(), extra.end());
    if (ulimit_command.empty()) {
      o.path = BinPath("tktest_server");
      o.args = args;
    } else {
      o.path = "/bin/sh";
      o.args = {"-c", ulimit_command + " && exec \"$0\" \"$@\"", BinPath("tktest_server")};
      o.args.insert(o.args.end(), args.begin(), args.end());
    }
    char password[16];
    std::snprintf(password, sizeof(password), "%X", kAttackPassword);
    o.env = {{"TKTEST_SERVER_PASSWORD", password}};
    std::string error;
    ASSERT_TRUE(server_.Start(o, &error)) << error;
    std::string line;
    ASSERT_TRUE(server_.WaitForLine("tktest_server ready port=", Millis(10000), &line))
        << server_.Stderr();
    port_ = std::atoi(line.c_str() + std::strlen("tktest_server ready port="));
    ASSERT_GT(port_, 0);
  }

  // A good station from source logs in and gets a serial; false (with a note) when it does not
  // within the bounds.
  ::testing::AssertionResult StationIsServed(const std::string& source) {
    StationClient c;
    if (!c.Connect("127.0.0.1", port_, source)) {
      return ::testing::AssertionFailure() << "no connection from " << source;
    }
    const std::string login = c.Request(StationClient::LoginLine(kAttackPassword), kReplyBoundMs);
    if (login != "200") {
      return ::testing::AssertionFailure() << "login from " << source << ": '" << login << "'";
    }
    const std::string serial = c.Request("serial", kReplyBoundMs);
    if (serial.rfind("200 0x", 0) != 0) {
      return ::testing::AssertionFailure() << "serial from " << source << ": '" << serial << "'";
    }
    return ::testing::AssertionSuccess();
  }

  // Waits for text in the server's standard error, at most timeout.
  bool WaitForStderr(const std::string& text, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    while (server_.Stderr().find(text) == std::string::npos) {
      if (Clock::now() >= deadline) return false;
      server_.Pump(Millis(50));
    }
    return true;
  }

  z5::e2e::ScratchDir dir_;
  Process server_;
  int port_ = 0;
};

// 256 connections that never log in (the default --max-connections) leave the slots of the
// stations free and are closed at the login deadline.
TEST_F(ServerAttackTest, IdleStrangersLeaveAGoodStationServedAndAreClosed) {
  StartServer({"--login-timeout-ms", "2000"});
  std::vector<std::unique_ptr<StationClient>> strangers;
  for (int i = 0; i < 256; ++i) {
    strangers.push_back(std::make_unique<StationClient>());
    ASSERT_TRUE(strangers.back()->Connect("127.0.0.1", port_)) << i;
  }
  EXPECT_TRUE(StationIsServed("127.0.0.5"));  // another address
  EXPECT_TRUE(StationIsServed("127.0.0.1"));  // the strangers' own
  // Every stranger is gone within its deadline (with room for a loaded machine).
  const auto deadline = Clock::now() + Millis(20000);
  int still_open = 0;
  for (auto& s : strangers) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (!s->WaitClosed(left > 0 ? static_cast<int>(left) : 0)) ++still_open;
  }
  EXPECT_EQ(still_open, 0);
  EXPECT_TRUE(WaitForStderr("no login within 2000 ms", Millis(5000))) << server_.Stderr();
  EXPECT_EQ(server_.Terminate(), 0);
}

// Guessers on one address hammer the login with wrong passwords from four connections at
// once: the server looks at fewer than 10 of their passwords a second, refuses the rest
// (429) without looking, logs the burst once, and a station on another address logs in at
// once all the while.
TEST_F(ServerAttackTest, PasswordGuessingGetsFewTriesASecondWhileAGoodStationLogsIn) {
  StartServer({});
  constexpr auto kAttack = Millis(3000);
  constexpr int kMaxAttemptsPerGuesser = 5000;
  std::atomic<int> looked_at{0};  // 403: the password was compared
  std::atomic<int> shut_out{0};   // 429: refused without looking
  std::atomic<int> other{0};
  const auto start = Clock::now();
  std::vector<std::thread> guessers;
  for (int g = 0; g < 4; ++g) {
    guessers.emplace_back([&, g] {
      for (int i = 0; i < kMaxAttemptsPerGuesser && Clock::now() - start < kAttack; ++i) {
        StationClient c;
        if (!c.Connect("127.0.0.1", port_, "127.0.0.5")) continue;
        const uint32_t guess = 0x10000000u + static_cast<uint32_t>(g * kMaxAttemptsPerGuesser + i);
        const std::string reply = c.Request(StationClient::LoginLine(guess), kReplyBoundMs);
        (reply == "403" ? looked_at : reply == "429" ? shut_out : other)++;
      }
    });
  }
  int stations = 0;
  while (Clock::now() - start < kAttack) {
    EXPECT_TRUE(StationIsServed("127.0.0.6"));
    ++stations;
    std::this_thread::sleep_for(Millis(250));
  }
  for (auto& t : guessers) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(stations, 1);
  EXPECT_LT(looked_at.load(), 10 * seconds)
      << looked_at << " passwords looked at in " << seconds << " s";
  EXPECT_GT(shut_out.load(), 0);
  EXPECT_EQ(other.load(), 0);

  // While shut out, the right password is not looked at either: the refusals are no guesses.
  // A wrong password that is looked at renews the shut-out; the right one follows at once.
  bool renewed = false;
  const auto give_up = Clock::now() + Millis(20000);
  for (int i = 0; i < 200 && !renewed && Clock::now() < give_up; ++i) {
    StationClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", port_, "127.0.0.5"));
    renewed = c.Request(StationClient::LoginLine(0xBAD), kReplyBoundMs) == "403";
    if (!renewed) std::this_thread::sleep_for(Millis(100));
  }
  ASSERT_TRUE(renewed);
  StationClient right;
  ASSERT_TRUE(right.Connect("127.0.0.1", port_, "127.0.0.5"));
  EXPECT_EQ(right.Request(StationClient::LoginLine(kAttackPassword), kReplyBoundMs), "429");

  EXPECT_EQ(server_.Terminate(), 0);
  EXPECT_EQ(Count(server_.Stderr(), ": wrong password ("), 1u) << server_.Stderr().substr(0, 2000);
}

// Guessers with an address of their own for every guess (5000 loopback addresses over 20
// networks) gain nothing from them: the server looks at a few dozen of their passwords in all,
// refuses the rest (429) without looking, and a station that logged in well before the attack
// is served all the while.
TEST_F(ServerAttackTest, GuessingFromThousandsOfAddressesGetsFewTriesWhileAKnownStationIsServed) {
  StartServer({});
  ASSERT_TRUE(StationIsServed("127.0.0.6"));  // before the attack: a known station
  constexpr auto kAttack = Millis(3000);
  constexpr int kAddresses = 5000;
  std::atomic<int> next{0};
  std::atomic<int> looked_at{0};  // 403: the password was compared
  std::atomic<int> shut_out{0};   // 429: refused without looking
  std::atomic<int> other{0};
  const auto start = Clock::now();
  std::vector<std::thread> guessers;
  for (int g = 0; g < 4; ++g) {
    guessers.emplace_back([&] {
      for (int i = next++; i < kAddresses && Clock::now() - start < kAttack; i = next++) {
        const std::string source =
            "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
        StationClient c;
        if (!c.Connect("127.0.0.1", port_, source)) continue;
        const std::string reply = c.Request(
            StationClient::LoginLine(0x20000000u + static_cast<uint32_t>(i)), kReplyBoundMs);
        (reply == "403" ? looked_at : reply == "429" ? shut_out : other)++;
      }
    });
  }
  int stations = 0;
  Clock::duration slowest{};
  while (Clock::now() - start < kAttack) {
    const auto asked = Clock::now();
    EXPECT_TRUE(StationIsServed("127.0.0.6"));
    slowest = std::max(slowest, Clock::now() - asked);
    ++stations;
    std::this_thread::sleep_for(Millis(250));
    server_.Pump();  // the log is read (a log nobody reads is another test)
  }
  for (auto& t : guessers) t.join();
  EXPECT_GE(stations, 1);
  EXPECT_GT(looked_at + shut_out, 500) << "the attack hardly ran";
  // 30 wrong passwords of all addresses are answered at once, then one after 1 s and 2 s.
  EXPECT_LT(looked_at.load(), 40) << looked_at << " passwords looked at, " << shut_out
                                  << " refused unseen";
  EXPECT_GT(shut_out.load(), 0);
  EXPECT_EQ(other.load(), 0);
  std::printf(
      "%d guesses from %d addresses: %d looked at, %d refused unseen; the known station "
      "served %d times, the slowest in %lld ms\n",
      looked_at.load() + shut_out.load(), next.load(), looked_at.load(), shut_out.load(), stations,
      static_cast<long long>(std::chrono::duration_cast<Millis>(slowest).count()));
  EXPECT_EQ(server_.Terminate(), 0);
  EXPECT_NE(server_.Stderr().find("wrong passwords from many addresses"), std::string::npos)
      << server_.Stderr().substr(0, 2000);
}

// A connection that never logs in sends 400 KB of short lines from four connections: each gets
// its 401, a station is served meanwhile, and the log grows by a few lines and a summary of
// the rest, not by a line for each.
TEST_F(ServerAttackTest, AFloodOfLinesBeforeALoginGrowsTheLogByABoundedAmount) {
  StartServer({"--login-timeout-ms", "60000"});
  server_.Pump(Millis(200));
  const size_t log_before = server_.Stderr().size();
  constexpr int kLinesPerChunk = 1000;
  constexpr int kChunks = 34;  // 4 x 34 000 lines of 3 bytes: 408 KB
  std::atomic<int> refused{0};
  std::atomic<int> other{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> flooders;
  for (int f = 0; f < 4; ++f) {
    flooders.emplace_back([&] {
      struct Done {
        std::atomic<int>* n;
        ~Done() { ++*n; }
      } done{&finished};
      StationClient c;
      if (!c.Connect("127.0.0.1", port_, "127.0.0.7")) {
        ++other;
        return;
      }
      std::string chunk;
      for (int i = 0; i < kLinesPerChunk; ++i) chunk += "x\r\n";
      for (int k = 0; k < kChunks; ++k) {
        if (!c.Send(chunk)) {
          ++other;
          return;
        }
        for (int i = 0; i < kLinesPerChunk; ++i) {
          std::string reply;
          if (!c.ReadLine(&reply, kReplyBoundMs)) {
            ++other;
            return;
          }
          (reply == "401" ? refused : other)++;
        }
      }
    });
  }
  EXPECT_TRUE(StationIsServed("127.0.0.8"));
  // The log is read meanwhile (a log nobody reads is another test).
  const auto give_up = Clock::now() + Millis(120000);
  while (finished < 4 && Clock::now() < give_up) server_.Pump(Millis(50));
  for (auto& t : flooders) t.join();
  EXPECT_EQ(refused.load(), 4 * kLinesPerChunk * kChunks);
  EXPECT_EQ(other.load(), 0);
  // The rest is summed up once the stretch of 10 s is over.
  EXPECT_TRUE(WaitForStderr("more lines from 127.0.0.7 (not logged in) within 10 s", Millis(30000)))
      << server_.Stderr().substr(log_before, 2000);
  const size_t growth = server_.Stderr().size() - log_before;
  EXPECT_LT(growth, 4000u) << server_.Stderr().substr(log_before, 4000);
  std::printf("%d lines (%d bytes) before a login grew the log by %zu bytes\n",
              4 * kLinesPerChunk * kChunks, 3 * 4 * kLinesPerChunk * kChunks, growth);
  EXPECT_EQ(server_.Terminate(), 0);
}

// Nobody reads the server's log (its standard error, a pipe, fills up): stations are served
// all the same, the lines that found no room are dropped, and once the log is read again it
// says how many.
TEST_F(ServerAttackTest, ALogThatNobodyReadsStopsNoStation) {
  StartServer({});
  // From here on the test reads nothing of the server's output until the end: once the pipe
  // holds 64 KB, writing to it waits.
  StationClient station;
  ASSERT_TRUE(station.Connect("127.0.0.1", port_));
  ASSERT_EQ(station.Request(StationClient::LoginLine(kAttackPassword), kReplyBoundMs), "200");
  constexpr int kRequests = 12000;  // each logged (about 80 bytes): about 1 MB of log
  for (int i = 0; i < kRequests; ++i) {
    const std::string reply = station.Request("test 0xZZ", kReplyBoundMs);
    ASSERT_EQ(reply, "400") << "request " << i << " of a station whose log is not read";
  }
  EXPECT_TRUE(StationIsServed("127.0.0.9"));
  // Read again: the lines queued come, and the first line that finds room after them says how
  // many were dropped.
  bool said = false;
  for (int i = 0; i < 20 && !said; ++i) {
    EXPECT_TRUE(StationIsServed("127.0.0.9"));
    said = WaitForStderr("log lines dropped: the log was not read fast enough", Millis(500));
  }
  EXPECT_TRUE(said) << server_.Stderr().substr(server_.Stderr().size() - 2000);
  EXPECT_EQ(server_.Terminate(), 0);
}

// A soft descriptor limit below what the connections need is raised to the hard limit.
TEST_F(ServerAttackTest, ALowSoftDescriptorLimitIsRaisedAtStart) {
  StartServer({}, "ulimit -S -n 64");
  EXPECT_TRUE(WaitForStderr("file descriptor limit raised from 64", Millis(5000)))
      << server_.Stderr();
  constexpr int kStations = 100;  // more than 64 descriptors can serve
  std::vector<std::unique_ptr<StationClient>> stations;
  for (int i = 0; i < kStations; ++i) {
    stations.push_back(std::make_unique<StationClient>());
    ASSERT_TRUE(stations.back()->Connect("127.0.0.1", port_)) << i;
    ASSERT_EQ(stations.back()->Request(StationClient::LoginLine(kAttackPassword), kReplyBoundMs),
              "200")
        << i;
  }
  EXPECT_EQ(server_.Terminate(), 0);
}

// With a hard limit too low for the connections, accepting pauses instead of spinning: it is
// logged once, the connected stations are still served, and the waiting ones are served once
// descriptors are free again.
TEST_F(ServerAttackTest, OutOfDescriptorsTheServerPausesKeepsServingAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime needs descriptors of its own (its check that memory can be read
  // opens a pipe), so in a process out of descriptors it reports faults that are not there.
  GTEST_SKIP() << "not under the sanitizers: they cannot run out of descriptors";
#endif
  StartServer({"--max-connections", "200", "--login-timeout-ms", "60000"}, "ulimit -n 64");
  StationClient first;
  ASSERT_TRUE(first.Connect("127.0.0.1", port_));
  ASSERT_EQ(first.Request(StationClient::LoginLine(kAttackPassword), kReplyBoundMs), "200");
  constexpr int kStations = 80;  // more than the 64 descriptors hold; fewer than the listen queue
  std::vector<std::unique_ptr<StationClient>> stations;
  for (int i = 0; i < kStations; ++i) {
    stations.push_back(std::make_unique<StationClient>());
    ASSERT_TRUE(stations.back()->Connect("127.0.0.1", port_)) << i;
    ASSERT_TRUE(stations.back()->Send(StationClient::LoginLine(kAttackPassword) + "\r\n")) << i;
  }
  ASSERT_TRUE(WaitForStderr("cannot accept connections", Millis(10000))) << server_.Stderr();

  // Which stations it accepted: from now on no descriptor is free, so the connections it holds
  // stay those it has (each login a committed transaction, which a loaded machine makes slow:
  // every one of them is waited for, however long the replies take within the bound).
  const int accepted = HeldConnections(server_.pid()) - 1;  // but the first station
  ASSERT_GT(accepted, 0);
  ASSERT_LT(accepted, kStations);
  std::vector<StationClient*> served;
  std::vector<StationClient*> waiting;
  for (auto& s : stations) waiting.push_back(s.get());
  const auto sort_deadline = Clock::now() + Millis(kReplyBoundMs);
  while (static_cast<int>(served.size()) < accepted && Clock::now() < sort_deadline) {
    for (auto it = waiting.begin(); it != waiting.end();) {
      std::string reply;
      if ((*it)->ReadLine(&reply, 10)) {
        EXPECT_EQ(reply, "200");
        served.push_back(*it);
        it = waiting.erase(it);
      } else {
        ++it;
      }
    }
  }
  ASSERT_EQ(static_cast<int>(served.size()), accepted);
  EXPECT_EQ(HeldConnections(server_.pid()) - 1, accepted);  // none was accepted meanwhile

  // Out of descriptors, it waits instead of polling a listener that stays readable.
  const double cpu_before = CpuSeconds(server_.pid());
  const auto wall_before = Clock::now();
  std::this_thread::sleep_for(Millis(2000));
  const double cpu = CpuSeconds(server_.pid()) - cpu_before;
  const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
  EXPECT_LT(cpu, wall / 2) << cpu << " s of CPU in " << wall << " s";
  EXPECT_EQ(first.Request("serial", kReplyBoundMs).rfind("200 0x", 0), 0u);
  for (StationClient* s : waiting) {  // still not served
    std::string reply;
    EXPECT_FALSE(s->ReadLine(&reply, 0)) << reply;
  }

  // Those served go (once all are sorted, so that no descriptor is freed meanwhile); the
  // others are served then.
  for (StationClient* s : served) s->Close();
  for (StationClient* s : waiting) {
    std::string reply;
    EXPECT_TRUE(s->ReadLine(&reply, 10000));
    EXPECT_EQ(reply, "200");
  }
  EXPECT_TRUE(StationIsServed("127.0.0.1"));
  EXPECT_TRUE(WaitForStderr("accepting connections again", Millis(5000))) << server_.Stderr();
  EXPECT_EQ(Count(server_.Stderr(), "cannot accept connections"), 1u) << server_.Stderr();
  EXPECT_EQ(server_.Terminate(), 0);
}

// A station that sends terminal control sequences and NUL bytes gets them stored as sent,
// but whoever looks at them with "show" sees them escaped: nothing a station sent reaches that
// terminal as a control byte.
TEST_F(ServerAttackTest, ShowPrintsWhatAStationSentWithItsControlBytesEscaped) {
  StartServer({});
  const std::string hostile = std::string("Z5\x1b]0;owned\x07\x1b[2J\r") + '\0' + "\x7f";
  {
    StationClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", port_));
    ASSERT_EQ(c.Request(
                  "ID " + hostile + " 0.64 TKTJ:00001702 PW:" +
                      [] {
                        char text[16];
                        std::snprintf(text, sizeof(text), "%08X", kAttackPassword);
                        return std::string(text);
                      }(),
                  kReplyBoundMs),
              "200");
    ASSERT_EQ(c.Request("serial", kReplyBoundMs), "200 0x1c03c892");
    ASSERT_EQ(c.Request("test 0x000000001c03c892 {Device Name : Passed : " + hostile + ";" +
                            hostile + "}",
                        kReplyBoundMs),
              "200");
  }
  EXPECT_EQ(server_.Terminate(), 0);

  Process show;
  ProcessOptions o;
  o.path = BinPath("tktest_server");
  o.args = {"show", "470010002", "--db", dir_.File("server.db")};
  std::string error;
  ASSERT_TRUE(show.Start(o, &error)) << error;
  ASSERT_EQ(show.WaitForExit(Millis(10000)), 0);
  const std::string& out = show.Stdout();
  EXPECT_NE(out.find("Device Name"), std::string::npos) << out;
  for (size_t i = 0; i < out.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(out[i]);
    ASSERT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7F))
        << "byte " << static_cast<int>(ch) << " at " << i << " of:\n"
        << out;
  }
  // Each time the text is shown (station name, report line), escaped the same way.
  const std::string escaped = "Z5\\x1B]0;owned\\x07\\x1B[2J\\x0D\\x00\\x7F";
  EXPECT_GE(Count(out, escaped), 3u) << out;
}

}  // namespace
