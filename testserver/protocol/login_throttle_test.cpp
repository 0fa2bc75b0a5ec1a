#include "testserver/protocol/login_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace tktest {
namespace {

using Verdict = LoginThrottle::Verdict;

LoginThrottlePolicy SmallPolicy() {
  LoginThrottlePolicy p;
  p.free_failures = 3;
  p.first_shut_out_ms = 1000;
  p.max_shut_out_ms = 4000;
  p.burst_end_ms = 10000;
  return p;
}

TEST(LoginThrottleTest, WrongPasswordsShutTheirAddressOutForAGrowingTime) {
  LoginThrottle throttle(SmallPolicy());
  const std::string guesser = "127.0.0.5";
  struct Step {
    int64_t at_ms;
    std::string address;
    bool password_ok;
    Verdict verdict;
    bool burst_started;
    int64_t shut_out_ms;
  } steps[] = {
      {0, guesser, false, Verdict::kWrongPassword, true, 0},
      {1, guesser, false, Verdict::kWrongPassword, false, 0},
      {2, guesser, false, Verdict::kWrongPassword, false, 0},
      {3, guesser, false, Verdict::kWrongPassword, false, 1000},
      // Shut out: not even the right password is looked at.
      {500, guesser, true, Verdict::kShutOut, false, 0},
      {1002, guesser, false, Verdict::kShutOut, false, 0},
      {1003, guesser, false, Verdict::kWrongPassword, false, 2000},
      {3003, guesser, false, Verdict::kWrongPassword, false, 4000},
      {7003, guesser, false, Verdict::kWrongPassword, false, 4000},  // the ceiling
      // Another address is not affected.
      {7004, "127.0.0.1", true, Verdict::kAccepted, false, 0},
      {7005, "127.0.0.6", false, Verdict::kWrongPassword, true, 0},
      {11003, guesser, true, Verdict::kAccepted, false, 0},
      // The login ended the burst: the next wrong password starts a new one.
      {11004, guesser, false, Verdict::kWrongPassword, true, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at_ms);
    const LoginThrottle::Outcome o = throttle.Attempt(s.address, s.password_ok, s.at_ms);
    EXPECT_EQ(o.verdict, s.verdict);
    EXPECT_EQ(o.burst_started, s.burst_started);
    EXPECT_EQ(o.shut_out_ms, s.shut_out_ms);
    if (s.at_ms == 11003) {
      EXPECT_EQ(o.burst_summary,
                "wrong logins from 127.0.0.5: 7 wrong passwords, 2 logins refused while shut out");
    } else {
      EXPECT_EQ(o.burst_summary, "");
    }
  }
}

TEST(LoginThrottleTest, ABurstEndsAfterAQuietStretchWithOneSummary) {
  LoginThrottle throttle(SmallPolicy());
  throttle.Attempt("10.0.0.1", false, 0);
  throttle.Attempt("10.0.0.1", false, 100);
  throttle.Attempt("10.0.0.2", false, 100);  // one wrong password: logged when it came
  EXPECT_TRUE(throttle.Sweep(10099).empty());
  const std::vector<std::string> lines = throttle.Sweep(10100);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "wrong logins from 10.0.0.1: 2 wrong passwords, 0 logins refused while shut out");
  EXPECT_TRUE(throttle.Sweep(20000).empty());
  EXPECT_TRUE(throttle.Attempt("10.0.0.1", false, 20001).burst_started);
  EXPECT_EQ(throttle.Attempt("10.0.0.1", false, 20002).shut_out_ms, 0);  // counting from 1 again
}

TEST(LoginThrottleTest, AFullTableDropsTheStalestAddress) {
  LoginThrottlePolicy p = SmallPolicy();
  p.max_addresses = 2;
  LoginThrottle throttle(p);
  throttle.Attempt("10.0.0.1", false, 0);
  throttle.Attempt("10.0.0.2", false, 10);
  throttle.Attempt("10.0.0.1", false, 20);
  throttle.Attempt("10.0.0.3", false, 30);  // 10.0.0.2 goes
  EXPECT_FALSE(throttle.Attempt("10.0.0.1", false, 40).burst_started);
  EXPECT_TRUE(throttle.Attempt("10.0.0.2", false, 50).burst_started);
}

// The thresholds the server runs with: three wrong passwords of a burst answered at once, then
// a shut-out of 1 s doubling up to 60 s; a burst ends after 10 minutes without a wrong one.
TEST(LoginThrottleTest, TheServersOwnThresholdsAtTheirEdges) {
  LoginThrottle throttle;
  const std::string a = "192.168.7.20";
  struct Step {
    int64_t at_ms;
    Verdict verdict;
    int64_t shut_out_ms;
  } steps[] = {
      {0, Verdict::kWrongPassword, 0},
      {1, Verdict::kWrongPassword, 0},
      {2, Verdict::kWrongPassword, 0},
      {3, Verdict::kWrongPassword, 1000},
      {1002, Verdict::kShutOut, 0},
      {1003, Verdict::kWrongPassword, 2000},
      {3003, Verdict::kWrongPassword, 4000},
      {7003, Verdict::kWrongPassword, 8000},
      {15003, Verdict::kWrongPassword, 16000},
      {31003, Verdict::kWrongPassword, 32000},
      {63003, Verdict::kWrongPassword, 60000},
      {123003, Verdict::kWrongPassword, 60000},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at_ms);
    const LoginThrottle::Outcome o = throttle.Attempt(a, false, s.at_ms);
    EXPECT_EQ(o.verdict, s.verdict);
    EXPECT_EQ(o.shut_out_ms, s.shut_out_ms);
  }
  // Ten minutes after the last wrong password the burst is over, a moment before it is not.
  EXPECT_TRUE(throttle.Sweep(123003 + 599999).empty());
  EXPECT_EQ(throttle.Sweep(123003 + 600000).size(), 1u);
  EXPECT_TRUE(throttle.Attempt(a, false, 723004).burst_started);
}

}  // namespace
}  // namespace tktest
