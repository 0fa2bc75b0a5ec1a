// The simulated HP 34401A: a DC voltmeter on an RS-232 line that speaks SCPI.
//
// The model keeps the meter's state (range, integration time, trigger count, remote mode, error
// queue), takes command lines terminated by LF from the line and answers as the instrument
// does: queries end in CR LF; READ? takes the trigger count of readings one after another at
// the integration time, each sent as it completes, 15 characters such as "+1.23456789E+00",
// separated by commas, the last followed by CR LF. Commands that arrive during a measurement
// wait for it, as on the instrument. Bytes leave at the line rate (9600 baud, 11 bits a byte)
// in real timing; in fast timing readings take a small fraction of their time and the line is
// instant.
//
// It measures one node, read through a function (the jig's source node), adding its own noise.
// Time is given by the caller in milliseconds (the FakeEnv clock in-process, a monotonic clock
// in z5sim); the model is lazy and computes what has happened by that time when asked.
// Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "testing/fake_env.h"

namespace sim {

struct MeterScenario {
  bool present = true;  // false: a meter that is off; nothing answers
  std::string idn = "HEWLETT-PACKARD,34401A,0,11-5-2";
  std::string cal_string = "Z5 BENCH 1";
  long stop_after_readings = -1;  // >= 0: hangs when that many readings have been sent
  double noise_ppm = 0.2;         // standard deviation of the reading noise, ppm of range
  uint32_t seed = 34401;
  bool fast = false;  // fast timing
};

// Reads the "meter" object of a scenario file. Known keys: "present", "idn", "cal_string",
// "stop_after_readings", "noise_ppm", "seed", and "fault": "none", "silent", "short_idn",
// "stops" (after "stop_after_readings", default 4) or "noisy" (50 ppm unless "noise_ppm" is
// given). Returns false with *error set for an unknown key or a value of the wrong type.
bool ParseMeterScenario(const nlohmann::json& meter, MeterScenario* scenario, std::string* error);
// Applies one of the fault names above; false for an unknown name.
bool ApplyMeterFault(const std::string& fault, MeterScenario* scenario);

class MeterModel {
 public:
  MeterModel(const MeterScenario& scenario, std::function<double()> source_node_volts);
  ~MeterModel();
  MeterModel(const MeterModel&) = delete;
  MeterModel& operator=(const MeterModel&) = delete;

  // Bytes from the station at now_ms.
  void Receive(const uint8_t* data, size_t n, uint64_t now_ms);
  // Moves into *out the bytes on the line by now_ms, at most capacity.
  size_t Collect(uint64_t now_ms, size_t capacity, std::string* out);
  // Bytes on the line by now_ms, not taken.
  size_t Pending(uint64_t now_ms);
  // The next moment after now_ms at which something happens by itself (a reading completes,
  // a byte reaches the line), or UINT64_MAX when nothing will.
  uint64_t NextEventMs(uint64_t now_ms);
  // The station's port closed: bytes still in flight are lost.
  void DropOutput();

  // An in-memory serial peer for FakeEnv::AddSerialPort; the model must outlive it. Each
  // open of the port makes one; its destruction (the port closed) drops output in flight.
  std::unique_ptr<z5::SerialPeer> MakePeer();

  // State, for tests and the final-state dump.
  double range_volts() const { return range_; }  // 0: auto range
  double nplc() const { return nplc_; }
  bool auto_zero() const { return auto_zero_; }
  long trigger_count() const { return trigger_count_; }
  bool remote() const { return remote_; }
  long readings_sent() const { return readings_sent_; }
  size_t errors_queued() const { return errors_.size(); }
  // Every command line received so far (without its line end), oldest first, at most 1000.
  const std::deque<std::string>& lines_received() const { return history_; }

 private:
  struct Line {
    std::string text;
    uint64_t at_us;
    bool continued;  // the rest of a line that waited for a measurement
  };

  void Advance(uint64_t now_us);
  void ExecuteLine(const Line& line, uint64_t at_us);
  void ExecuteCommand(const std::string& header, const std::string& params, uint64_t at_us);

  // The command interpreter: a table of the commands (meter_model.cpp), each run by one member
  // with the command's parameters and the moment it runs.
  using Params = std::vector<std::string>;
  struct Command {
    const char* pattern;  // the header (see Commands())
    bool query;           // the header ends in "?"
    void (MeterModel::*run)(const Params& params, uint64_t at_us);
  };
  static const std::vector<Command>& Commands();
  // The entry for a header without its "?"; nullptr for a header the meter does not know.
  static const Command* FindCommand(const std::string& header, bool query);
  // True when there are none; else queues "Parameter not allowed".
  bool NoParams(const Params& params);
  void Identify(const Params& params, uint64_t at_us);
  void ResetCommand(const Params& params, uint64_t at_us);
  void ClearStatus(const Params& params, uint64_t at_us);
  void ConfigureVoltsDc(const Params& params, uint64_t at_us);
  void SetNplc(const Params& params, uint64_t at_us);
  void QueryNplc(const Params& params, uint64_t at_us);
  void SetDetectorBandwidth(const Params& params, uint64_t at_us);
  void SetAutoZero(const Params& params, uint64_t at_us);
  void SetInputImpedanceAuto(const Params& params, uint64_t at_us);
  void SetTriggerCount(const Params& params, uint64_t at_us);
  void QueryTriggerCount(const Params& params, uint64_t at_us);
  void SetRemote(const Params& params, uint64_t at_us);
  void SetLocal(const Params& params, uint64_t at_us);
  void QueryError(const Params& params, uint64_t at_us);
  void QueryCalString(const Params& params, uint64_t at_us);
  void Read(const Params& params, uint64_t at_us);
  void StartMeasurement(uint64_t at_us);
  void Reset();
  void PushError(int code, const char* text);
  void Emit(const std::string& text, uint64_t at_us);
  uint64_t ReadingTimeUs() const;
  double EffectiveRange(double volts) const;
  double TakeReading();

  MeterScenario scenario_;
  std::function<double()> source_;
  std::mt19937 random_;
  std::normal_distribution<double> noise_{0.0, 1.0};

  // Instrument state.
  double range_ = 0;  // 0: auto
  double nplc_ = 10;
  bool auto_zero_ = true;
  long trigger_count_ = 1;
  bool remote_ = false;
  std::deque<std::pair<int, std::string>> errors_;

  // Line and measurement state.
  std::string input_;
  std::deque<Line> lines_;
  std::deque<std::string> history_;
  uint64_t busy_until_us_ = 0;
  bool measuring_ = false;
  long measurement_left_ = 0;
  uint64_t next_reading_us_ = 0;
  bool hung_ = false;
  long readings_sent_ = 0;
  std::deque<std::pair<uint64_t, char>> output_;  // byte and the moment it is on the line
  uint64_t line_free_us_ = 0;
};

}  // namespace sim
