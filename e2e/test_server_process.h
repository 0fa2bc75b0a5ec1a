// tktest_server started as a real process for the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "e2e/process.h"

namespace z5::e2e {

// Starts tktest_server as p, listening on listen (host:port) with its store at db (what --db
// takes) and password as its TKTEST_SERVER_PASSWORD setting. Its port once it says it is
// ready, within ready_within; 0, with the test failed saying why, otherwise.
inline int StartTestServer(Process* p, const std::string& listen, const std::string& db,
                           uint32_t password, std::chrono::milliseconds ready_within) {
  ProcessOptions o;
  o.path = BinPath("tktest_server");
  o.args = {"--listen", listen, "--db", db};
  char hex[16];
  std::snprintf(hex, sizeof hex, "%X", password);
  o.env = {{"TKTEST_SERVER_PASSWORD", hex}};
  std::string error;
  if (!p->Start(o, &error)) {
    ADD_FAILURE() << error;
    return 0;
  }
  std::string line;
  if (!p->WaitForLine("tktest_server ready port=", ready_within, &line)) {
    ADD_FAILURE() << "tktest_server not ready: " << p->Stderr();
    return 0;
  }
  return std::atoi(line.c_str() + std::strlen("tktest_server ready port="));
}

}  // namespace z5::e2e
