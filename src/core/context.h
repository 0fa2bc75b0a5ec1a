// The one record every test receives. Tests talk to each other only through it and the run's
// state it points to (`Run`, run/run_state.h); a test never calls another test.
//
// The TestSequencer owns it for the whole run; it is never copied. Every test sets both `EL`
// and `Msg` before it returns: the sequencer does not clear them between tests.
#pragma once

#include <cstdint>

#include "core/profile.h"
#include "core/text.h"
#include "device/feedback.h"

namespace z5 {

class ServerLink;
class RunMeasurements;
struct RunState;

constexpr int kMaxTests = 50;
constexpr int kMsgSize = 500;

struct TestContext {
  int32_t DeviceHandle = 0;  // the connection every device test uses
  int32_t UsbHandle = 0;
  int32_t EthernetHandle = 0;
  int32_t WifiHandle = 0;
  int32_t DeviceType = 0;
  uint32_t StationMask = 0;
  int32_t EL = 0;
  double FirmwareVersion = 0;
  double BootloaderVersion = 0;
  char Msg[kMsgSize] = {};
  int32_t TestCount = 0;
  int32_t JigCode = 0;
  int32_t JigType = 0;
  double JigVmPlusScale = 0;
  double JigVmMinusScale = 0;
  double JigR200uA = 0;
  double JigR10uA = 0;
  double JigRShunt = 0;
  double JigRBias = 0;
  ServerLink* ServerConn = nullptr;
  uint8_t ProEdition = 0;
  uint64_t DeviceSerial = 0;
  int32_t ReportIndex = -1;
  const char* SummaryLine[kMaxTests] = {};

  // The build's profile; set by the sequencer before any test runs. Rows that read it
  // (versions, firmware limits) require it.
  const StationProfile* Profile = nullptr;

  // The run's measurements (core/measurements.h), owned by the sequencer; null outside a run.
  RunMeasurements* Measurements = nullptr;

  // The run's state (run/run_state.h: configuration table, calibration results, server link),
  // owned by the sequencer for its run. Rows that keep or read those records require it.
  RunState* Run = nullptr;

  // The bound on Msg for this build (500, or 200 in the quick-check build).
  size_t MsgCapacity() const {
    return Profile ? static_cast<size_t>(Profile->msg_capacity) : sizeof(Msg);
  }
};

// Msg = text / formatted text; appends; all bounded by MsgCapacity() and 200 per piece.
void SetMsg(TestContext* ctx, const char* text);
void AppendMsg(TestContext* ctx, const char* text);
void SetMsgf(TestContext* ctx, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
void AppendMsgf(TestContext* ctx, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// The common ending of a failed transaction: EL = Fatal, Msg = "Comm Error: (code)"; for
// kEnvInterrupted (a helper that stopped for an interrupt) StopForInterrupt instead.
void SetCommError(TestContext* ctx, int code);

// Interrupted runs. True once Ctrl-C, SIGTERM or the closing of the console came during the run
// (Env::PendingInterrupt). A long row looks at it at its safe points, between device
// operations and never inside a flash update, so that it stops within a bounded time and
// leaves no flash page half written; the sequencer looks between rows.
bool RunInterrupted();
// A row that stops for an interrupt: EL = kAborted, Msg = "Aborted". Returns 1.
int StopForInterrupt(TestContext* ctx);

// A row whose test is not built yet: EL = Error, Msg = "not implemented".
int NotImplementedTest(TestContext* ctx);

}  // namespace z5
