// Running one station row by hand in a test: the context is left with a stale EL and Msg
// first, so a row that forgets to set either is caught, and the row's own result comes back.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/context.h"
#include "core/profile.h"
#include "core/test_status.h"

namespace z5test {

struct Outcome {
  int el;
  std::string msg;
};

inline Outcome RunRow(z5::TestFunction row, z5::TestContext* ctx) {
  ctx->EL = z5::kNotRun;
  z5::SetMsg(ctx, "left over");
  row(ctx);
  return {ctx->EL, ctx->Msg};
}

inline void ExpectRow(z5::TestFunction row, z5::TestContext* ctx, int el, const std::string& msg) {
  const Outcome o = RunRow(row, ctx);
  EXPECT_EQ(o.el, el) << o.msg;
  EXPECT_EQ(o.msg, msg);
}

}  // namespace z5test
