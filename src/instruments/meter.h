// The HP 34401A bench multimeter, driven with SCPI command lines over its serial port.
//
// A test that needs the meter creates a `Meter`, opens it (`Open` finds the meter, sleeping
// about 2.6 s per attempt), configures a DC-voltage range, sets the number of readings and
// then, for every measurement, calls `StartReading` and polls `CollectReadings` until its done
// flag is set. A measurement ends with every reading parsed or after 20 s, the time-out
// leaving the caller's readings as they were. The test closes the meter on every way out.
//
// Single-threaded; nothing here blocks except the fixed sleeps of `Open`. Using
// `SetNumSamples` on an open meter before a range was configured is a programming error that
// ends the program with exit status 1.
#pragma once

#include <cstdint>
#include <memory>

#include "instruments/serial.h"

namespace z5 {

// Returned by Meter::Open when no meter answered.
constexpr int kMeterNotFound = 10000;
// The most readings one measurement can return; larger requests are clamped.
constexpr int kMaxMeterSamples = 64;
// A measurement ends after this many whole seconds without its readings.
constexpr int kMeterTimeoutSeconds = 20;
// Each reading occupies this many characters of the reply: 15 of number, one separator.
constexpr int kMeterReadingWidth = 16;

// The configuration line of each analog input range (0: 10 V, 1: 1 V, 2: 0.1 V, 3: 0.01 V,
// which uses the meter's 0.1 V range), line end included.
extern const char* const MeterRangeSetup[4];

class Meter {
 public:
  Meter();
  ~Meter();
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  // Opens the port and looks for the meter, at most three attempts. Returns 0 when a meter
  // answered its identity query with at least 10 characters, kMeterNotFound otherwise.
  // When the port object already exists (opened before, found or not) it does nothing and
  // gives the same answer as the first time.
  int Open();
  // Sends the range's configuration line when the port is open (range 0 to 3; another value
  // sends nothing).
  void ConfigureRange(int range);
  // Sets the readings per measurement, at most kMaxMeterSamples. On an open meter that has
  // no range configured this ends the program.
  void SetNumSamples(int n);
  // Starts one measurement of Samples() readings, discarding stale input.
  void StartReading();
  // One poll that never waits. When all readings have arrived, stores them in readings[0..]
  // (which must hold Samples() values) and sets *done; also sets *done after the time-out,
  // readings untouched. Returns 0.
  int CollectReadings(double* readings, bool* done);
  // Returns the meter to local control and closes the port.
  void Close();

  bool IsOpen() const { return port_ != nullptr && port_->IsOpen(); }
  const char* IdReply() const { return idReply_; }
  const char* CalReply() const { return calReply_; }
  int Samples() const { return samples_; }
  bool Configured() const { return configured_; }
  int RxCount() const { return rxCount_; }

 private:
  void Send(const char* command);

  std::unique_ptr<Serial> port_;
  char idReply_[200];
  char calReply_[200];
  char rxBuffer_[2048];
  int rxCount_ = 0;
  int samples_ = 1;
  int64_t triggerTime_ = 0;
  bool configured_ = false;
};

}  // namespace z5
