// Per-address shut-outs after wrong passwords.

#include "testserver/protocol/login_throttle.h"

namespace tktest {

// With 3 free failures, a first shut-out of 1000 ms and a maximum of 5000, failures 3 to 7 give 0,
// 1000, 2000, 4000 and 5000. Doubling stops once the maximum is reached, so a long burst does not
// keep multiplying.
int64_t LoginThrottle::ShutOutMs(int failures) const {
  const int beyond = failures - policy_.free_failures;
  if (beyond <= 0) return 0;
  int64_t ms = policy_.first_shut_out_ms;
  for (int i = 1; i < beyond && ms < policy_.max_shut_out_ms; ++i) ms *= 2;
  return ms < policy_.max_shut_out_ms ? ms : policy_.max_shut_out_ms;
}

std::string LoginThrottle::Summary(const std::string& address, const Burst& b) {
  return "wrong logins from " + address + ": " + std::to_string(b.failures) + " wrong passwords, " +
         std::to_string(b.refused) + " logins refused while shut out";
}

// The order matters: a finished burst is dropped first, then a running shut-out refuses the login
// before the password counts, so even a correct one is turned away.
LoginThrottle::Outcome LoginThrottle::Attempt(const std::string& address, bool password_ok,
                                              int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  Outcome out;
  auto it = bursts_.find(address);
  if (it != bursts_.end() && now_ms - it->second.last_failure >= policy_.burst_end_ms &&
      now_ms >= it->second.shut_out_until) {
    // Over, and Sweep has not got to it yet.
    if (it->second.failures > 1 || it->second.refused > 0) {
      out.burst_summary = Summary(address, it->second);
    }
    bursts_.erase(it);
    // The erased iterator is invalid; end() makes the rest treat the address as new.
    it = bursts_.end();
  }
  if (it != bursts_.end() && now_ms < it->second.shut_out_until) {
    // A refused login changes neither last_failure nor the end of the shut-out, so retrying does
    // not prolong it.
    ++it->second.refused;
    out.verdict = Verdict::kShutOut;
    return out;
  }
  if (password_ok) {
    if (it != bursts_.end()) {
      if (it->second.failures > 1 || it->second.refused > 0) {
        out.burst_summary = Summary(address, it->second);
      }
      bursts_.erase(it);
    }
    out.verdict = Verdict::kAccepted;
    return out;
  }
  if (it == bursts_.end()) {
    if (bursts_.size() >= policy_.max_addresses) {
      // Full: make room by dropping the address whose last wrong password is the oldest.
      auto stalest = bursts_.begin();
      for (auto b = bursts_.begin(); b != bursts_.end(); ++b) {
        if (b->second.last_failure < stalest->second.last_failure) stalest = b;
      }
      bursts_.erase(stalest);
    }
    it = bursts_.emplace(address, Burst{}).first;
    out.burst_started = true;
  }
  Burst& b = it->second;
  ++b.failures;
  b.last_failure = now_ms;
  out.shut_out_ms = ShutOutMs(b.failures);
  // With a shut-out of 0 this equals now_ms, and the strict comparison above lets the next attempt
  // through.
  b.shut_out_until = now_ms + out.shut_out_ms;
  out.verdict = Verdict::kWrongPassword;
  return out;
}

std::vector<std::string> LoginThrottle::Sweep(int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> lines;
  for (auto it = bursts_.begin(); it != bursts_.end();) {
    const Burst& b = it->second;
    // Both conditions are needed: a shut-out longer than burst_end_ms keeps its entry until it has
    // run out.
    if (now_ms - b.last_failure >= policy_.burst_end_ms && now_ms >= b.shut_out_until) {
      // A single wrong password with no refusals is dropped without a line.
      if (b.failures > 1 || b.refused > 0) lines.push_back(Summary(it->first, b));
      it = bursts_.erase(it);
    } else {
      ++it;
    }
  }
  return lines;
}

}  // namespace tktest
