// A FakeEnv whose console goes to stderr: a death test's child prints there, where the test
// can match what the program said before it ended.
#pragma once

#include <cstdio>

#include "testing/fake_env.h"

namespace z5test {

class StderrConsoleEnv : public z5::FakeEnv {
 public:
  void ConsoleWrite(const char* text, size_t n) override {
    std::fwrite(text, 1, n, stderr);
    std::fflush(stderr);
  }
};

}  // namespace z5test
