// A row's explanation: one plain sentence beside its code, for the run record and the log,
// saying what was tried (the address and port, the file, the setting) and what to do.
//
// The console keeps the row's own texts as they are; the explanation never reaches the table.
// The station derives an explanation for every row that did not pass from its name, status,
// details and the settings (station/explanation.h); a row that knows more than those show (the
// address it read from the device, the attempts it made) leaves its own with ExplainResult,
// which then stands first. Outside a sequencer run the call does nothing.
//
//   ExplainResult(ctx, "The device did not answer over Ethernet at %s, port %d", address, port);
#pragma once

namespace z5 {

struct TestContext;

void ExplainResult(TestContext* ctx, const char* format, ...)
#if defined(__MINGW32__)
    __attribute__((format(gnu_printf, 2, 3)))
#elif defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

}  // namespace z5
