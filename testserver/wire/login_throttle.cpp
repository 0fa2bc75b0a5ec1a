// Shut-outs after wrong passwords, by address, by network and in total.

#include "testserver/wire/login_throttle.h"

#include <arpa/inet.h>

#include <cstring>
#include <iterator>

namespace tktest {

// Gives the key under which neighbouring addresses are counted together: the first three bytes of
// an IPv4 address, the first 64 bits of an IPv6 one. Text that parses as neither is returned
// unchanged and so forms a network of its own.
std::string NetworkOf(const std::string& address) {
  in_addr v4{};
  in6_addr v6{};
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    // The mask is meant for host byte order. Applied to s_addr directly on a little-endian
    // machine, it would clear the first byte of the address instead of the last.
    v4.s_addr = htonl(ntohl(v4.s_addr) & 0xFFFFFF00u);
    inet_ntop(AF_INET, &v4, text, sizeof(text));
    return std::string(text) + "/24";
  }
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // An IPv4 address written in its IPv6-mapped form must land in the same network as the plain
    // form. The call below recurses once, since its text parses as IPv4.
    if (std::memcmp(v6.s6_addr, kMapped, sizeof(kMapped)) == 0) {
      std::memcpy(&v4.s_addr, v6.s6_addr + 12, 4);
      inet_ntop(AF_INET, &v4, text, sizeof(text));
      return NetworkOf(text);
    }
    std::memset(v6.s6_addr + 8, 0, 8);
    inet_ntop(AF_INET6, &v6, text, sizeof(text));
    return std::string(text) + "/64";
  }
  return address;
}

// Both conditions are needed: a shut-out longer than burst_end_ms would otherwise be forgotten
// while still running. Refused logins do not move last_failure, so they do not prolong a burst.
bool LoginThrottle::Over(const Burst& b, int64_t now_ms) const {
  return now_ms - b.last_failure >= policy_.burst_end_ms && now_ms >= b.shut_out_until;
}

// The wait doubles with each failure beyond the free ones, up to the cap. With 3 free, a first
// wait of 1000 and a cap of 5000, failure 3 gives 0, failure 4 gives 1000, failure 6 gives 4000
// and failure 7 gives 5000. Doubling stops once the cap is reached, however long the burst.
int64_t LoginThrottle::ShutOutMs(int failures, int free_failures) const {
  const int beyond = failures - free_failures;
  if (beyond <= 0) return 0;
  int64_t ms = policy_.first_shut_out_ms;
  for (int i = 1; i < beyond && ms < policy_.max_shut_out_ms; ++i) ms *= 2;
  return ms < policy_.max_shut_out_ms ? ms : policy_.max_shut_out_ms;
}

int64_t LoginThrottle::Count(Burst* b, int free_failures, int64_t now_ms) const {
  ++b->failures;
  b->last_failure = now_ms;
  const int64_t ms = ShutOutMs(b->failures, free_failures);
  // Within the free failures ms is 0, and a shut-out ending at now_ms holds nobody up, because the
  // callers test now_ms < shut_out_until.
  b->shut_out_until = now_ms + ms;
  return ms;
}

std::string LoginThrottle::Summary(const std::string& who, const Burst& b) {
  return "wrong logins from " + who + ": " + std::to_string(b.failures) + " wrong passwords, " +
         std::to_string(b.refused) + " logins refused while shut out";
}

LoginThrottle::Outcome LoginThrottle::Attempt(const std::string& address, bool password_ok,
                                              int64_t now_ms) {
  return AttemptWithCheck(
      address, [password_ok] { return password_ok; }, now_ms);
}

// Drops what has expired, refuses if a shut-out applies, and only then checks the password and
// records the result. The lock is held throughout, including the call to password_ok, which must
// therefore not call back into this object and delays other logins while it runs.
LoginThrottle::Outcome LoginThrottle::AttemptWithCheck(const std::string& address,
                                                       const std::function<bool()>& password_ok,
                                                       int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  Outcome out;
  const std::string network = NetworkOf(address);
  // Bursts that are over, and that Sweep has not got to yet.
  auto it = bursts_.find(address);
  // A finished burst has to go before anything is counted, or the next wrong password would
  // continue its old total. A single wrong password with no refusals ends without a summary.
  if (it != bursts_.end() && Over(it->second, now_ms)) {
    if (it->second.failures > 1 || it->second.refused > 0) {
      out.burst_summary = Summary(address, it->second);
    }
    bursts_.erase(it);
    it = bursts_.end();
  }
  auto net = networks_.find(network);
  if (net != networks_.end() && Over(net->second, now_ms)) {
    if (net->second.failures > policy_.network_free_failures || net->second.refused > 0) {
      out.notes.push_back(Summary("the network " + network, net->second));
    }
    networks_.erase(net);
    net = networks_.end();
  }
  // total_ is a plain member with no entry to be missing, so failures > 0 is what marks a burst as
  // running.
  if (total_.failures > 0 && Over(total_, now_ms)) {
    if (total_.failures > policy_.total_free_failures || total_.refused > 0) {
      out.notes.push_back(Summary("every address", total_));
    }
    total_ = Burst{};
  }
  auto trust = trusted_.find(address);
  if (trust != trusted_.end() && now_ms - trust->second >= policy_.trust_ms) {
    trusted_.erase(trust);
    trust = trusted_.end();
  }
  const bool trusted = trust != trusted_.end();

  // An address's own shut-out holds even when it is trusted. The refusal is counted but leaves
  // shut_out_until alone, so trying again does not lengthen the wait.
  if (it != bursts_.end() && now_ms < it->second.shut_out_until) {
    ++it->second.refused;
    out.verdict = Verdict::kShutOut;
    out.shut_out_ms = it->second.shut_out_until - now_ms;
    return out;
  }
  // Trust lifts the shut-outs of the network and of the total, so a station that logged in lately
  // still gets in while others nearby are guessing. When both apply, the refusal is counted on the
  // network alone.
  if (!trusted) {
    Burst* shut = net != networks_.end() && now_ms < net->second.shut_out_until ? &net->second
                  : now_ms < total_.shut_out_until                              ? &total_
                                                                                : nullptr;
    if (shut != nullptr) {
      ++shut->refused;
      out.verdict = Verdict::kShutOut;
      out.shut_out_ms = shut->shut_out_until - now_ms;
      return out;
    }
  }
  if (password_ok()) {
    // Clears the address's burst and no other: the network and the total keep their counts, so one
    // right password among many wrong ones does not reset them.
    if (it != bursts_.end()) {
      if (it->second.failures > 1 || it->second.refused > 0) {
        out.burst_summary = Summary(address, it->second);
      }
      bursts_.erase(it);
    }
    // An address already trusted just gets a new time and needs no room made for it.
    if (trust == trusted_.end() && trusted_.size() >= policy_.max_trusted) {
      // Full: the address trusted the longest time ago makes room (only a right password
      // gets here, so guessers cannot push stations out).
      auto oldest = trusted_.begin();
      for (auto t = trusted_.begin(); t != trusted_.end(); ++t) {
        if (t->second < oldest->second) oldest = t;
      }
      trusted_.erase(oldest);
    }
    trusted_[address] = now_ms;
    out.verdict = Verdict::kAccepted;
    return out;
  }

  out.verdict = Verdict::kWrongPassword;
  // When the table is full a new address gets no entry and no wait of its own, but its failure
  // still counts for the network and the total below. A wrong password does not end an existing
  // trust.
  if (it == bursts_.end() && bursts_.size() < policy_.max_addresses) {
    it = bursts_.emplace(address, Burst{}).first;
    out.burst_started = true;
  }
  if (it != bursts_.end()) {
    out.shut_out_ms = Count(&it->second, policy_.free_failures, now_ms);
  } else {
    out.burst_started = true;  // not remembered on its own: each of its wrong passwords is new
  }
  if (net == networks_.end() && networks_.size() < policy_.max_networks) {
    net = networks_.emplace(network, Burst{}).first;
  }
  if (net != networks_.end()) {
    const int64_t ms = Count(&net->second, policy_.network_free_failures, now_ms);
    // Equality, not "greater than", gives one note per burst: with 20 free failures it comes at
    // the 21st and not again at the 22nd.
    if (net->second.failures == policy_.network_free_failures + 1) {
      out.notes.push_back("wrong passwords from the network " + network + ": " +
                          std::to_string(net->second.failures) +
                          " in a burst; its addresses that have not logged in lately are shut "
                          "out for a growing time");
    }
    if (ms > out.shut_out_ms) out.shut_out_ms = ms;
  }
  // Counted whether or not the address and network found room in their tables. The wait returned
  // is the longest of the three.
  const int64_t ms = Count(&total_, policy_.total_free_failures, now_ms);
  if (total_.failures == policy_.total_free_failures + 1) {
    out.notes.push_back("wrong passwords from many addresses: " + std::to_string(total_.failures) +
                        " in a burst; every address that has not logged in lately is shut out "
                        "for a growing time");
  }
  if (ms > out.shut_out_ms) out.shut_out_ms = ms;
  return out;
}

// Ends bursts by the same rules as AttemptWithCheck(), for sources that do not come back and so
// would never be cleared there. The summaries are returned as lines for the caller.
std::vector<std::string> LoginThrottle::Sweep(int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> lines;
  for (auto it = bursts_.begin(); it != bursts_.end();) {
    if (Over(it->second, now_ms)) {
      if (it->second.failures > 1 || it->second.refused > 0) {
        lines.push_back(Summary(it->first, it->second));
      }
      // erase() gives the next entry, so only the other branch may advance the iterator.
      it = bursts_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = networks_.begin(); it != networks_.end();) {
    if (Over(it->second, now_ms)) {
      if (it->second.failures > policy_.network_free_failures || it->second.refused > 0) {
        lines.push_back(Summary("the network " + it->first, it->second));
      }
      it = networks_.erase(it);
    } else {
      ++it;
    }
  }
  if (total_.failures > 0 && Over(total_, now_ms)) {
    if (total_.failures > policy_.total_free_failures || total_.refused > 0) {
      lines.push_back(Summary("every address", total_));
    }
    total_ = Burst{};
  }
  // Trust that has run out is dropped without a line.
  for (auto it = trusted_.begin(); it != trusted_.end();) {
    it = now_ms - it->second >= policy_.trust_ms ? trusted_.erase(it) : std::next(it);
  }
  return lines;
}

}  // namespace tktest
