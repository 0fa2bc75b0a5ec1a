// Test support: an in-process test server for a FakeEnv endpoint. It records every request
// line the station sends and answers each from a script (the last reply repeats), or never
// answers, or closes the connection. Header-only; used by the station's server tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/fake_env.h"

namespace z5 {

struct ServerScript {
  std::vector<std::string> replies = {"200\r\n"};  // reply i answers request i
  bool silent = false;                             // receives, never replies
  int close_after = -1;               // close (without a reply) when this many requests have come
  std::vector<std::string> requests;  // what arrived, one entry per send
};

class ScriptedServerPeer : public StreamPeer {
 public:
  explicit ScriptedServerPeer(std::shared_ptr<ServerScript> script) : script_(std::move(script)) {}
  bool OnReceive(const uint8_t* data, size_t n, std::string* reply) override {
    script_->requests.emplace_back(reinterpret_cast<const char*>(data), n);
    const size_t i = script_->requests.size() - 1;
    if (script_->close_after >= 0 && static_cast<int>(i) >= script_->close_after) return false;
    if (script_->silent || script_->replies.empty()) return true;
    *reply = script_->replies[i < script_->replies.size() ? i : script_->replies.size() - 1];
    return true;
  }

 private:
  std::shared_ptr<ServerScript> script_;
};

// Makes env serve host:port with the script.
inline void ServeScript(FakeEnv* env, const std::string& host, int port,
                        std::shared_ptr<ServerScript> script) {
  env->Listen(host, port, [script] { return std::make_unique<ScriptedServerPeer>(script); });
}

}  // namespace z5
