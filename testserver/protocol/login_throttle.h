// Slows password guessing at the test server, one peer address (IPv4, without the port) at a
// time, so that the 32-bit password space cannot be searched over the network.
//
// The first few wrong passwords of a burst are answered at once (a station set up with a
// mistyped password). After that each wrong password shuts its address out for a time that
// doubles with every further one, up to a ceiling: a login from that address in the meantime
// is refused without its password being looked at, whether it is right or wrong, so the
// address gets at most one guess per period. Other addresses are not affected. A burst ends
// when its address has sent no wrong password for a while, or logs in with the right one.
//
// Times are milliseconds of a steady clock, passed in by the caller. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tktest {

struct LoginThrottlePolicy {
  int free_failures = 3;  // wrong passwords of a burst answered without a shut-out
  int64_t first_shut_out_ms = 1000;
  int64_t max_shut_out_ms = 60000;
  int64_t burst_end_ms = 600000;  // no wrong password for this long: the burst is over
  size_t max_addresses = 4096;    // addresses remembered at once; the stalest are dropped
};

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
    // kWrongPassword: how long the address is now shut out (0: it is not).
    int64_t shut_out_ms = 0;
    // A summary of the address's burst that this login ended or found over, or empty.
    std::string burst_summary;
  };

  explicit LoginThrottle(LoginThrottlePolicy policy = {}) : policy_(policy) {}

  // One login from address at now_ms whose password was right (password_ok) or not.
  Outcome Attempt(const std::string& address, bool password_ok, int64_t now_ms);
  // Forgets the bursts that are over by now_ms; a summary line for each that had more to it
  // than the one wrong password already logged.
  std::vector<std::string> Sweep(int64_t now_ms);

 private:
  struct Burst {
    int failures = 0;
    int64_t shut_out_until = 0;
    int64_t last_failure = 0;
    int64_t refused = 0;  // logins refused while shut out
  };
  int64_t ShutOutMs(int failures) const;
  static std::string Summary(const std::string& address, const Burst& b);

  LoginThrottlePolicy policy_;
  std::mutex mu_;
  std::map<std::string, Burst> bursts_;
};

}  // namespace tktest
