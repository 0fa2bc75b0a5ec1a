#include "testserver/wire/login_throttle.h"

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
      // Shut out: not even the right password is looked at; how long it still holds.
      {500, guesser, true, Verdict::kShutOut, false, 503},
      {1002, guesser, false, Verdict::kShutOut, false, 1},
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

// New addresses cannot flush the table: an address in a burst stays shut out however many
// others guess, and the addresses beyond the table are still counted in their network.
TEST(LoginThrottleTest, AFullTableForgetsNoAddressStillInABurst) {
  LoginThrottlePolicy p = SmallPolicy();
  p.free_failures = 1;
  p.max_addresses = 2;
  p.network_free_failures = 1000;
  p.total_free_failures = 1000;
  LoginThrottle throttle(p);
  throttle.Attempt("10.0.0.1", false, 0);
  EXPECT_EQ(throttle.Attempt("10.0.0.1", false, 1).shut_out_ms, 1000);
  throttle.Attempt("10.0.0.2", false, 2);
  for (int i = 0; i < 500; ++i) {
    const std::string stranger =
        "10.0." + std::to_string(1 + i / 250) + "." + std::to_string(i % 250);
    const LoginThrottle::Outcome o = throttle.Attempt(stranger, false, 3);
    EXPECT_EQ(o.verdict, Verdict::kWrongPassword);
    EXPECT_EQ(o.shut_out_ms, 0);  // not remembered on its own
  }
  EXPECT_EQ(throttle.Attempt("10.0.0.1", true, 500).verdict, Verdict::kShutOut);
  EXPECT_FALSE(throttle.Attempt("10.0.0.2", false, 501).burst_started);
}

TEST(LoginThrottleTest, NetworksAreIPv4Slash24AndIPv6Slash64) {
  const struct {
    const char* address;
    const char* network;
  } cases[] = {
      {"192.168.4.7", "192.168.4.0/24"},
      {"192.168.4.255", "192.168.4.0/24"},
      {"10.1.2.3", "10.1.2.0/24"},
      {"::ffff:192.168.4.9", "192.168.4.0/24"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1", "fe80::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(NetworkOf(c.address), c.network) << c.address;
}

// Guessing from many addresses of one network: after the network's free wrong passwords, its
// addresses are shut out (each guess renews it, growing), even those never seen before and
// even with the right password; another network is not affected, and an address of the network
// that logged in well before is still served.
TEST(LoginThrottleTest, ManyAddressesOfOneNetworkShutTheNetworkOut) {
  LoginThrottlePolicy p = SmallPolicy();
  p.network_free_failures = 4;
  p.total_free_failures = 1000;
  LoginThrottle throttle(p);
  EXPECT_EQ(throttle.Attempt("10.0.5.200", true, 0).verdict, Verdict::kAccepted);  // trusted
  for (int i = 1; i <= 4; ++i) {
    const LoginThrottle::Outcome o = throttle.Attempt("10.0.5." + std::to_string(i), false, i);
    EXPECT_EQ(o.verdict, Verdict::kWrongPassword) << i;
    EXPECT_EQ(o.shut_out_ms, 0) << i;
  }
  const LoginThrottle::Outcome fifth = throttle.Attempt("10.0.5.5", false, 5);
  EXPECT_EQ(fifth.shut_out_ms, 1000);
  ASSERT_EQ(fifth.notes.size(), 1u);
  EXPECT_NE(fifth.notes[0].find("the network 10.0.5.0/24"), std::string::npos) << fifth.notes[0];
  EXPECT_EQ(throttle.Attempt("10.0.5.6", true, 500).verdict, Verdict::kShutOut);  // new, right
  EXPECT_EQ(throttle.Attempt("10.0.5.200", true, 501).verdict, Verdict::kAccepted);
  EXPECT_EQ(throttle.Attempt("10.0.6.1", true, 502).verdict, Verdict::kAccepted);
  EXPECT_EQ(throttle.Attempt("10.0.5.7", false, 1005).shut_out_ms, 2000);  // looked at again
  EXPECT_EQ(throttle.Attempt("10.0.5.8", false, 2000).verdict, Verdict::kShutOut);
  // The burst ends after a quiet stretch, with its summary.
  const std::vector<std::string> lines = throttle.Sweep(1005 + 10000);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "wrong logins from the network 10.0.5.0/24: 6 wrong passwords, 2 logins refused "
            "while shut out");
  EXPECT_EQ(throttle.Attempt("10.0.5.9", true, 11006).verdict, Verdict::kAccepted);
}

// Guessing from an address of its own for every guess, over many networks: after the free
// wrong passwords of all together, every address that has not logged in lately is shut out for
// a growing time; a station that logged in well within the trust time is served all along, and
// its trust runs out. Bounded: 5000 addresses get no more than a few dozen guesses.
TEST(LoginThrottleTest, GuessingFromManyNetworksShutsOutEveryoneButTrustedStations) {
  LoginThrottlePolicy p = SmallPolicy();
  p.max_shut_out_ms = 60000;
  p.network_free_failures = 10;
  p.total_free_failures = 30;
  p.trust_ms = 100000;
  p.max_networks = 16;
  LoginThrottle throttle(p);
  EXPECT_EQ(throttle.Attempt("127.0.0.6", true, 0).verdict, Verdict::kAccepted);
  int looked_at = 0;
  int shut_out = 0;
  int64_t now = 1;
  for (int i = 0; i < 5000; ++i, now += 1) {  // 5000 guesses in 5 s
    const std::string address =
        "127.1." + std::to_string(i % 250) + "." + std::to_string(1 + i / 250);
    const LoginThrottle::Outcome o = throttle.Attempt(address, false, now);
    (o.verdict == Verdict::kWrongPassword ? looked_at : shut_out)++;
    if (i % 100 == 0) {
      EXPECT_EQ(throttle.Attempt("127.0.0.6", true, now).verdict, Verdict::kAccepted) << i;
    }
  }
  EXPECT_LE(looked_at, 34);  // 30 free, then after 1, 2 and 4 s
  EXPECT_EQ(looked_at + shut_out, 5000);
  EXPECT_EQ(throttle.Attempt("127.9.9.9", true, now).verdict, Verdict::kShutOut);
}

// Trust comes only from the right password, and its table is bounded: the address trusted the
// longest time ago makes room.
TEST(LoginThrottleTest, TrustIsBoundedAndOnlyGivenByTheRightPassword) {
  LoginThrottlePolicy p = SmallPolicy();
  p.total_free_failures = 0;
  p.network_free_failures = 1000;
  p.max_trusted = 2;
  LoginThrottle throttle(p);
  throttle.Attempt("10.0.0.1", true, 0);
  throttle.Attempt("10.0.1.1", true, 1);
  throttle.Attempt("10.0.2.1", false, 2);  // no trust from a wrong password; shuts everyone out
  EXPECT_EQ(throttle.Attempt("10.0.0.1", true, 3).verdict, Verdict::kAccepted);
  EXPECT_EQ(throttle.Attempt("10.0.1.1", true, 4).verdict, Verdict::kAccepted);
  EXPECT_EQ(throttle.Attempt("10.0.2.1", true, 5).verdict, Verdict::kShutOut);
  // Once the shut-out is over a third station logs in: 10.0.0.1, trusted the longest time ago,
  // makes room, and waits out the next shut-out like any other address.
  EXPECT_EQ(throttle.Attempt("10.0.3.1", true, 1100).verdict, Verdict::kAccepted);
  EXPECT_EQ(throttle.Attempt("10.0.2.1", false, 1101).shut_out_ms, 2000);
  EXPECT_EQ(throttle.Attempt("10.0.0.1", true, 1102).verdict, Verdict::kShutOut);
  EXPECT_EQ(throttle.Attempt("10.0.1.1", true, 1103).verdict, Verdict::kAccepted);
  EXPECT_EQ(throttle.Attempt("10.0.3.1", true, 1104).verdict, Verdict::kAccepted);
}

TEST(LoginThrottleTest, TrustRunsOut) {
  LoginThrottlePolicy p = SmallPolicy();
  p.total_free_failures = 0;
  p.trust_ms = 1000;
  LoginThrottle throttle(p);
  throttle.Attempt("10.0.0.1", true, 0);
  EXPECT_EQ(throttle.Attempt("10.0.2.1", false, 900).shut_out_ms, 1000);
  EXPECT_EQ(throttle.Attempt("10.0.0.1", true, 999).verdict, Verdict::kAccepted);  // renewed
  EXPECT_EQ(throttle.Attempt("10.0.2.1", false, 1950).shut_out_ms, 2000);
  EXPECT_EQ(throttle.Attempt("10.0.0.1", true, 1998).verdict, Verdict::kAccepted);
  EXPECT_EQ(throttle.Attempt("10.0.0.1", true, 3900).verdict, Verdict::kShutOut);  // 1902 ms on
}

// The password is compared only when the login is not shut out: a shut-out refuses it unread.
TEST(LoginThrottleTest, AShutOutLoginsPasswordIsNotCompared) {
  LoginThrottle throttle(SmallPolicy());
  int compared = 0;
  auto wrong = [&compared] {
    ++compared;
    return false;
  };
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(throttle.AttemptWithCheck("10.0.0.9", wrong, i).verdict, Verdict::kWrongPassword)
        << i;
  }
  EXPECT_EQ(compared, 4);
  const LoginThrottle::Outcome o = throttle.AttemptWithCheck("10.0.0.9", wrong, 10);
  EXPECT_EQ(o.verdict, Verdict::kShutOut);
  EXPECT_EQ(o.shut_out_ms, 993);
  EXPECT_EQ(compared, 4);
  EXPECT_EQ(throttle
                .Attempt(
                    "10.0.0.9", [] { return true; }, 1003)
                .verdict,
            Verdict::kAccepted);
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
      {1002, Verdict::kShutOut, 1},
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
  // Ten minutes after the last wrong password the burst is over, a moment before it is not;
  // the address's network, past its 10 free wrong passwords with the 11th, is summed up too.
  EXPECT_TRUE(throttle.Sweep(123003 + 599999).empty());
  EXPECT_EQ(throttle.Sweep(123003 + 600000),
            (std::vector<std::string>{
                "wrong logins from 192.168.7.20: 11 wrong passwords, 1 logins refused while shut "
                "out",
                "wrong logins from the network 192.168.7.0/24: 11 wrong passwords, 0 logins "
                "refused while shut out"}));
  EXPECT_TRUE(throttle.Attempt(a, false, 723004).burst_started);
}

}  // namespace
}  // namespace tktest
