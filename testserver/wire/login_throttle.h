// Slows password guessing at the test server, so that the 32-bit password space cannot be
// searched over the network, however many addresses the guesser has.
//
// Wrong passwords are counted at three levels: by peer address, by its network (an IPv4 /24,
// an IPv6 /64) and in total. At each level the first few wrong passwords of a burst are
// answered at once (a station set up with a mistyped password); after that each wrong password
// shuts that address, network or everyone out for a time that doubles with every further one,
// up to a ceiling. A login that comes while it is shut out is refused without its password
// being looked at, whether it is right or wrong, so each level gets at most one guess per
// period. A burst ends when it has seen no wrong password for a while (an address's also when
// it logs in with the right password).
//
// A network's and the total shut-out do not hold for a trusted address, one that logged in
// with the right password within the trust time: a station that knows the password is served
// during an attack from other addresses (its own address's shut-out still holds for it).
//
// Every table is bounded and none can be flushed by new addresses: an address or network that
// finds its table full is not remembered on its own (it is still counted in its network and in
// total), and entries leave only when their burst is over. Trust is only ever given by the
// right password, so only stations that know it can push an older trusted address out.
//
// Times are milliseconds of a steady clock, passed in by the caller. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tktest {

struct LoginThrottlePolicy {
  int free_failures = 3;  // wrong passwords of an address's burst answered without a shut-out
  int network_free_failures = 10;  // ... of a network's burst
  int total_free_failures = 30;    // ... of every address together
  int64_t first_shut_out_ms = 1000;
  int64_t max_shut_out_ms = 60000;
  int64_t burst_end_ms = 600000;              // no wrong password for this long: the burst is over
  size_t max_addresses = 4096;                // addresses in a burst remembered at once
  size_t max_networks = 1024;                 // networks in a burst remembered at once
  int64_t trust_ms = 7 * 24 * 3600 * 1000LL;  // how long a right password trusts its address
  size_t max_trusted = 1024;                  // trusted addresses remembered at once
};

// The network an address belongs to for the throttle: "192.168.4.0/24" for an IPv4 address
// (also written as ::ffff:192.168.4.7), "2001:db8:1:2::/64" for an IPv6 one; any other text
// is its own network.
std::string NetworkOf(const std::string& address);

class LoginThrottle {
 public:
  enum class Verdict {
    kAccepted,       // the right password, from an address that is not shut out
    kWrongPassword,  // looked at and wrong
    kShutOut,        // not looked at: the address is shut out
  };
  struct Outcome {
    Verdict verdict = Verdict::kAccepted;
    // kWrongPassword: this is the first wrong password of a burst (the one to log).
    bool burst_started = false;
    // kWrongPassword: how long the address is now shut out (0: it is not). kShutOut: how long
    // it still is.
    int64_t shut_out_ms = 0;
    // A summary of the address's burst that this login ended or found over, or empty.
    std::string burst_summary;
    // Lines for the log about the network's and the total count: a shut-out that begins, a
    // burst that this login found over.
    std::vector<std::string> notes;
  };

  explicit LoginThrottle(LoginThrottlePolicy policy = {}) : policy_(policy) {}

  // One login from address at now_ms whose password was right (password_ok) or not. The
  // shut-out of the outcome is the longest of the three levels.
  Outcome Attempt(const std::string& address, bool password_ok, int64_t now_ms);
  // The same, with the password compared by password_ok only when the address is not shut
  // out (it is not called for a kShutOut).
  Outcome AttemptWithCheck(const std::string& address, const std::function<bool()>& password_ok,
                           int64_t now_ms);
  // Forgets the bursts that are over by now_ms, and the trust that has run out; a summary
  // line for each burst that had more to it than the one wrong password already logged.
  std::vector<std::string> Sweep(int64_t now_ms);

 private:
  struct Burst {
    int failures = 0;
    int64_t shut_out_until = 0;
    int64_t last_failure = 0;
    int64_t refused = 0;  // logins refused while shut out
  };
  bool Over(const Burst& b, int64_t now_ms) const;
  int64_t ShutOutMs(int failures, int free_failures) const;
  static std::string Summary(const std::string& who, const Burst& b);
  // Counts a wrong password in b; the shut-out it now has.
  int64_t Count(Burst* b, int free_failures, int64_t now_ms) const;

  LoginThrottlePolicy policy_;
  std::mutex mu_;
  std::map<std::string, Burst> bursts_;    // by address
  std::map<std::string, Burst> networks_;  // by network
  Burst total_;
  std::map<std::string, int64_t> trusted_;  // address: time of its last right password
};

}  // namespace tktest
