/*
 * Checks the bounded text functions at their two limits, the buffer's capacity and the
 * 200-character piece, then the status texts and the messages kept in a TestContext. The text
 * tests work on local arrays and compare whole strings, so a missing character fails as surely as
 * an extra one. The message tests set ctx.Profile first, because the profile decides how long
 * ctx.Msg may grow.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/context.h"
#include "core/test_status.h"
#include "station/profiles.h"

namespace z5 {
namespace {

TEST(TextTest, CopyCutsToCapacityAndPieceLimit) {
  // 300 characters exceed both limits: small keeps 8 - 1 = 7 of them, while big has room for 499
  // and is cut to 200 by the piece limit.
  std::string long_text(300, 'a');
  char small[8];
  CopyText(small, long_text.c_str());
  EXPECT_STREQ("aaaaaaa", small);

  char big[500];
  CopyText(big, long_text.c_str());
  EXPECT_EQ(std::string(200, 'a'), big);

  CopyText(big, "");
  EXPECT_STREQ("", big);
  CopyText(big, nullptr);
  EXPECT_STREQ("", big);
}

TEST(TextTest, AppendStaysWithinBufferAndPieceLimit) {
  char buf[10];
  CopyText(buf, "abc");
  AppendText(buf, "defghijkl");
  EXPECT_STREQ("abcdefghi", buf);
  AppendText(buf, "more");  // already full
  EXPECT_STREQ("abcdefghi", buf);

  char big[500];
  CopyText(big, "x");
  AppendText(big, std::string(250, 'b').c_str());
  EXPECT_EQ("x" + std::string(200, 'b'), big);
  // The text grows from 201 to 401 characters here; the next append finds room for only 98 of its
  // 200, which gives 499 and puts the last 'd' at index 498.
  AppendText(big, std::string(250, 'c').c_str());
  AppendText(big, std::string(250, 'd').c_str());
  EXPECT_EQ(499u, std::strlen(big));
  EXPECT_EQ('d', big[498]);
}

TEST(TextTest, UnterminatedInputIsNeverOverrun) {
  // Exactly the bytes the copy may read; the sanitizer build catches any read beyond them.
  char source[kMaxTextPiece];
  std::memset(source, 'z', sizeof(source));
  char dest[300];
  CopyText(dest, sizeof(dest), source);
  EXPECT_EQ(std::string(200, 'z'), dest);

  char unterminated[4] = {'a', 'b', 'c', 'd'};
  // The buffer holds no terminator within its 4 bytes, so it counts as full and its last character
  // gives way to the zero.
  AppendText(unterminated, sizeof(unterminated), "e");
  EXPECT_STREQ("abc", unterminated);
}

TEST(TextTest, ZeroCapacityWritesNothing) {
  char buf[2] = {'q', 'q'};
  // With capacity 0 there is no room even for the terminator, and capacity - 1 would wrap around
  // in size_t.
  CopyText(buf, 0, "abc");
  AppendText(buf, 0, "abc");
  EXPECT_EQ('q', buf[0]);
}

TEST(TextTest, FormattedPiecesAreBounded) {
  char buf[500];
  // The formatted text would be 252 characters; the piece limit drops the "-7" although buf could
  // hold it.
  FormatText(buf, sizeof(buf), "%s-%d", std::string(250, 'f').c_str(), 7);
  EXPECT_EQ(std::string(200, 'f'), buf);
  FormatText(buf, sizeof(buf), "v=%0.02f", 1.06);
  AppendFormat(buf, sizeof(buf), " (%i)", -3);
  EXPECT_STREQ("v=1.06 (-3)", buf);
  char tiny[6];
  FormatText(tiny, sizeof(tiny), "%d", 1234567);
  EXPECT_STREQ("12345", tiny);
}

TEST(StatusTextTest, TextsByCode) {
  const char* expected[] = {"-", "Running", "Passed", "Warning", "Error", "Fatal", "Skipped"};
  for (int code = 0; code < 7; ++code) EXPECT_STREQ(expected[code], StatusText(code)) << code;
  EXPECT_STREQ("?", StatusText(-1));
  EXPECT_STREQ("?", StatusText(7));
}

TEST(MsgTest, BoundedByTheProfilesMsgCapacity) {
  struct Case {
    const StationProfile* profile;
    size_t limit;
  };
  for (Case c : {Case{&kCalibrationProfile, 499}, Case{&kFinalProfile, 499},
                 Case{&kQuickProfile, 199}, Case{nullptr, 499}}) {
    TestContext ctx;
    ctx.Profile = c.profile;
    std::string piece(150, 'm');
    SetMsg(&ctx, piece.c_str());
    // Six pieces of 150 make 900 characters, more than either limit, so Msg must end exactly full.
    for (int k = 0; k < 5; ++k) AppendMsg(&ctx, piece.c_str());
    EXPECT_EQ(c.limit, std::strlen(ctx.Msg));
    SetMsgf(&ctx, "%s", std::string(300, 'n').c_str());
    AppendMsgf(&ctx, "%d", 42);
    // With limit 199 the n's already fill Msg and "42" finds no room; otherwise the piece limit
    // stops at 200 and "42" follows.
    std::string expect = c.limit > 200 ? std::string(200, 'n') + "42" : std::string(199, 'n');
    EXPECT_EQ(expect, ctx.Msg);
  }
}

TEST(MsgTest, CommErrorAndNotImplemented) {
  TestContext ctx;
  ctx.EL = kPassed;
  SetCommError(&ctx, 1227);
  EXPECT_EQ(kFatal, ctx.EL);
  EXPECT_STREQ("Comm Error: (1227)", ctx.Msg);
  SetCommError(&ctx, -5);
  EXPECT_STREQ("Comm Error: (-5)", ctx.Msg);

  // The return value stays 0; the failure shows only in EL and Msg.
  EXPECT_EQ(0, NotImplementedTest(&ctx));
  EXPECT_EQ(kError, ctx.EL);
  EXPECT_STREQ("not implemented", ctx.Msg);
}

}  // namespace
}  // namespace z5
