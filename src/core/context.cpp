// Msg helpers shared by every test, and the placeholder for rows not built yet.

#include "core/context.h"

#include <cstdarg>
#include <cstdio>

#include "core/test_status.h"
#include "platform/env.h"

namespace z5 {
namespace {

// The smaller of the profile's bound and the real array, so a msg_capacity above 500 cannot carry
// a write past the end of Msg; a negative one turns huge as size_t and is cut to 500 too.
size_t Capacity(const TestContext* ctx) {
  size_t cap = ctx->MsgCapacity();
  return cap < sizeof(ctx->Msg) ? cap : sizeof(ctx->Msg);
}

void FormatPieceV(char (&piece)[kMaxTextPiece + 1], const char* format, va_list args) {
  // After a negative return the buffer's content cannot be relied on, so the piece becomes empty:
  // SetMsgf then clears Msg, and AppendMsgf leaves it as it was.
  if (std::vsnprintf(piece, sizeof(piece), format, args) < 0) piece[0] = '\0';
}

}  // namespace

void SetMsg(TestContext* ctx, const char* text) { CopyText(ctx->Msg, Capacity(ctx), text); }

void AppendMsg(TestContext* ctx, const char* text) { AppendText(ctx->Msg, Capacity(ctx), text); }

// The text is built in a separate buffer first, so an argument may point into Msg itself.
void SetMsgf(TestContext* ctx, const char* format, ...) {
  char piece[kMaxTextPiece + 1];
  va_list args;
  va_start(args, format);
  FormatPieceV(piece, format, args);
  va_end(args);
  SetMsg(ctx, piece);
}

void AppendMsgf(TestContext* ctx, const char* format, ...) {
  char piece[kMaxTextPiece + 1];
  va_list args;
  va_start(args, format);
  FormatPieceV(piece, format, args);
  va_end(args);
  AppendMsg(ctx, piece);
}

bool RunInterrupted() { return GetEnv()->PendingInterrupt() != kNoInterrupt; }

int StopForInterrupt(TestContext* ctx) {
  SetMsg(ctx, "Aborted");
  ctx->EL = kAborted;
  return 1;
}

void SetCommError(TestContext* ctx, int code) {
  // An interrupt reaches here as a return code, for example from PollAssociation, and must end as
  // Aborted, not Fatal.
  if (code == kEnvInterrupted) {
    StopForInterrupt(ctx);
    return;
  }
  SetMsg(ctx, "Comm Error: ");
  AppendMsgf(ctx, "(%i)", code);
  ctx->EL = kFatal;
}

int NotImplementedTest(TestContext* ctx) {
  ctx->EL = kError;
  SetMsg(ctx, "not implemented");
  return 0;
}

}  // namespace z5
