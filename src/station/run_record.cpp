// The run record's contents and its writing.

#include "station/run_record.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>

#include "core/test_status.h"
#include "platform/env.h"
#include "station/explanation.h"

namespace z5 {
namespace {

using Json = nlohmann::ordered_json;

// Formats seconds since 1970 as UTC. std::gmtime gives null for a time it cannot represent, and
// the text then stays empty. Its result lies in storage shared by later calls, so it is formatted
// at once and not kept.
std::string UtcText(int64_t seconds, const char* format) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  const std::tm* tm = std::gmtime(&t);
  char text[32] = "";
  if (tm != nullptr) std::strftime(text, sizeof text, format, tm);
  return text;
}

// The first octet comes from bits 40 to 47 and the last from bits 0 to 7, so 0x025A35002046
// becomes "02:5A:35:00:20:46". Bits above 47 are ignored.
std::string MacText(uint64_t mac) {
  char text[24];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X",
                static_cast<unsigned>(mac >> 40 & 0xFF), static_cast<unsigned>(mac >> 32 & 0xFF),
                static_cast<unsigned>(mac >> 24 & 0xFF), static_cast<unsigned>(mac >> 16 & 0xFF),
                static_cast<unsigned>(mac >> 8 & 0xFF), static_cast<unsigned>(mac & 0xFF));
  return text;
}

const char* ProfileName(StationKind kind) {
  switch (kind) {
    case StationKind::kCalibration:
      return "calibration";
    case StationKind::kFinal:
      return "final";
    case StationKind::kQuick:
      return "quick";
  }
  // Reached only by a value outside the enumerators. With no default label in the switch, a
  // compiler can still warn when a new StationKind has no name here.
  return "unknown";
}

// A version register is a float32 widened to double; the record shows the float's shortest
// decimal form (0.931, not 0.9309999942779541).
Json FloatVersion(double v) {
  // Zero counts as a version that was not read, and JSON has no form for NaN or infinity, so all
  // of these become null.
  if (v == 0 || !std::isfinite(v)) return Json(nullptr);
  const float f = static_cast<float>(v);
  char text[32];
  // Tries one more significant digit each time until the text reads back as the same float. For
  // 0.931 it tries 0.9, then 0.93, and stops at 0.931. Nine digits are enough for every float32,
  // so text ends up exact.
  for (int digits = 1; digits <= 9; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(f));
    if (std::strtof(text, nullptr) == f) break;
  }
  // Parsed as a double, not a float: the double nearest to the short decimal is what prints as
  // that decimal again.
  return Json(std::strtod(text, nullptr));
}

// A value that may be unknown: null instead of NaN or infinity.
Json Number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// An optional unit, nominal or limit that was not given has no key at all, while a value that is
// not finite keeps its key with null. Readers can thus tell "not given" from "unknown".
Json MeasurementJson(const TestSequencer& run, const Measurement& m) {
  Json j;
  // A row outside the list, such as the -1 the sequencer sets between rows, has no entry to look
  // up; name and position are then both null.
  const bool in_list = m.row >= 0 && m.row < run.context().TestCount;
  j["row"] = in_list ? Json(run.entry(m.row).name) : Json(nullptr);
  j["position"] = in_list ? Json(m.row) : Json(nullptr);
  j["name"] = m.name;
  // The finite check must come before the cast, because converting NaN or infinity to an integer
  // is undefined. Such a count falls through to the null case.
  if (m.count && std::isfinite(m.value)) {
    j["value"] = static_cast<int64_t>(m.value);
  } else {
    j["value"] = Number(m.value);
  }
  if (!m.unit.empty()) j["unit"] = m.unit;
  if (!std::isnan(m.nominal)) {
    j["nominal"] = Number(m.nominal);
    // A NaN value makes the difference NaN too, so the deviation becomes null while the nominal
    // stays.
    j["deviation"] = Number(m.value - m.nominal);
  }
  if (!std::isnan(m.low)) j["low"] = Number(m.low);
  if (!std::isnan(m.high)) j["high"] = Number(m.high);
  return j;
}

// The Env's own codes are named here because std::strerror knows only errno values; any other code
// is taken to be one.
std::string ErrorText(int code) {
  switch (code) {
    case kEnvNotFound:
      return "no such file or directory";
    case kEnvUnsupported:
      return "this system cannot do that";
    case kEnvTooLarge:
      return "too large";
    default:
      return std::strerror(code);
  }
}

}  // namespace

// Joins two 32-bit draws into 64 bits. The first is held in a uint64_t so that the shift by 32
// keeps its bits, and the zero-padded format keeps the length at 16 digits even when the leading
// ones are zero.
std::string NewRunId() {
  std::random_device source;
  const uint64_t high = source();
  const uint64_t low = source();
  char text[20];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>((high << 32) ^ (low & 0xFFFFFFFFu)));
  return text;
}

// The time has no colons, which Windows does not allow in file names. Start time 1767225600 gives
// "20260101T000000Z".
std::string RunRecordFileName(uint64_t serial, int64_t start_time, const std::string& run_id) {
  const std::string device = serial == 0 ? std::string("unknown") : std::to_string(serial);
  return device + "_" + UtcText(start_time, "%Y%m%dT%H%M%SZ") + "_" + run_id + ".json";
}

std::string RunningRecordFileName(const std::string& run_id) { return run_id + ".running"; }

std::string RunRecordJson(const TestSequencer& run, const std::string& run_id,
                          double library_version, const std::string& record_path) {
  const TestContext& ctx = run.context();
  const StationProfile& profile = run.profile();
  const bool opened = run.device_opened();
  // Json is the ordered variant, so the order of the assignments below is the order of the keys in
  // the file.
  Json record;
  record["schema"] = "z5-run-record";
  record["schema_version"] = kRunRecordSchemaVersion;
  record["run_id"] = run_id;
  record["program"] = {{"name", profile.program_name},
                       {"version", profile.program_version},
                       {"framework_version", profile.framework_version},
                       {"title", run.program_title()},
                       {"device_library_version", library_version}};
  char mask[16];
  std::snprintf(mask, sizeof mask, "0x%08X", static_cast<unsigned>(ctx.StationMask));
  record["station"] = {{"profile", ProfileName(profile.kind)}, {"mask", mask}};
  record["start"] = UtcText(run.start_time(), "%Y-%m-%dT%H:%M:%SZ");
  // The sequencer sets its end time only after the last row, so until then neither the end nor the
  // duration has a value to show.
  const bool running = run.running();
  record["end"] = running ? Json(nullptr) : Json(UtcText(run.end_time(), "%Y-%m-%dT%H:%M:%SZ"));
  record["duration_s"] = running ? Json(nullptr) : Json(run.end_time() - run.start_time());

  Json device;
  device["opened"] = opened;
  device["serial"] = ctx.DeviceSerial != 0 ? Json(ctx.DeviceSerial) : Json(nullptr);
  device["mac"] =
      run.measurements().has_mac() ? Json(MacText(run.measurements().mac())) : Json(nullptr);
  // Without an opened device the ProEdition flag says nothing, and a false there would read as
  // "standard".
  device["edition"] = opened ? Json(ctx.ProEdition ? "pro" : "standard") : Json(nullptr);
  device["firmware_version"] = FloatVersion(ctx.FirmwareVersion);
  device["bootloader_version"] = FloatVersion(ctx.BootloaderVersion);
  record["device"] = device;
  if (ctx.StationMask & kMaskJig) {
    record["jig"] = {{"type", ctx.JigType}, {"code", ctx.JigCode}};
  } else {
    record["jig"] = nullptr;
  }

  Json rows = Json::array();
  for (int i = 0; i < ctx.TestCount; ++i) {
    const TestEntry& entry = run.entry(i);
    const RowTiming& timing = run.timing(i);
    Json row;
    row["position"] = i;
    row["name"] = entry.name;
    // An aborted row is "-" in the table; the record names it.
    const bool aborted = run.row_aborted(i);
    row["status"] = aborted ? "Aborted" : StatusText(entry.status);
    // Uses the same flag as the status text, so that text and code agree; the entry itself holds
    // kNotRun for an aborted row.
    row["status_code"] = aborted ? static_cast<int>(kAborted) : entry.status;
    row["message"] = entry.details;
    // The sequencer fills in the timing after the row's function returns, so a row still running
    // has null here, as has one that never started.
    row["start_ms"] = timing.ran ? Json(timing.start_ms) : Json(nullptr);
    row["duration_ms"] = timing.ran ? Json(timing.duration_ms) : Json(nullptr);
    const std::string explanation = ExplainRow(run, i, record_path);
    row["explanation"] = explanation.empty() ? Json(nullptr) : Json(explanation);
    rows.push_back(row);
  }
  record["rows"] = rows;

  Json measurements = Json::array();
  for (const Measurement& m : run.measurements().all()) {
    measurements.push_back(MeasurementJson(run, m));
  }
  record["measurements"] = measurements;
  record["measurements_dropped"] = run.measurements().dropped();
  // The order matters: while the run goes, aborted and passed are not yet decided, and an aborted
  // run must not be reported as merely failed.
  record["verdict"] = running         ? "Running"
                      : run.aborted() ? "Aborted"
                      : run.passed()  ? "Passed"
                                      : "Failed";
  record["overall_result"] = run.overall_result();
  // Texts from the device are not always UTF-8: such bytes become U+FFFD, never an exception.
  return record.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

namespace {

// An unset and an empty setting both give the default. Trailing separators are cut because callers
// add their own "/": "records/" becomes "records", while a lone "/" is kept.
std::string RecordDir() {
  std::string dir;
  if (!GetEnv()->GetSetting("TKTEST_RECORD_DIR", &dir) || dir.empty()) dir = kRunRecordDirDefault;
  while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  return dir;
}

// On Windows a file cannot be replaced or removed while another program reads it (the panel,
// an editor, a virus scanner): the system says "access denied" for as long as it is open. Such
// a read is short, so the replace or removal is tried again for a while.
constexpr int kInUseTries = 20;
// At most 19 waits of 25 ms, or 475 ms, lie between the 20 tries.
constexpr int kInUseWaitMs = 25;

// Only EACCES is tried again; success or another error returns at once. A lasting refusal comes
// back as EACCES after the last try.
template <typename Operation>
int RetriedWhileInUse(Operation operation) {
  int rc = operation();
  for (int tries = 1; rc == EACCES && tries < kInUseTries; ++tries) {
    GetEnv()->SleepMs(kInUseWaitMs);
    rc = operation();
  }
  return rc;
}

}  // namespace

int WriteFileWhole(const std::string& path, const std::string& text, std::string* error) {
  Env* env = GetEnv();
  const std::string temp = path + ".tmp";
  if (int rc = env->WriteFile(temp, text); rc != 0) {
    // Removes what a failed write may have left. The result is ignored, since the write's error is
    // the one to report.
    env->UnlinkFile(temp);
    *error = "cannot write " + temp + ": " + ErrorText(rc);
    return rc;
  }
  // The temporary file lies beside its target, so the rename stays within one directory. Until it
  // succeeds, path keeps its old text.
  if (int rc = RetriedWhileInUse([&] { return env->RenameFile(temp, path); }); rc != 0) {
    env->UnlinkFile(temp);
    *error = "cannot rename " + temp + " to " + path + ": " + ErrorText(rc);
    return rc;
  }
  return 0;
}

namespace {

// Sets *path before the first step that can fail, so the caller can name the intended file even
// after an error.
int WriteRecordAs(const TestSequencer& run, double library_version, const std::string& dir,
                  const std::string& run_id, std::string* path, std::string* error) {
  *path = dir + "/" + RunRecordFileName(run.context().DeviceSerial, run.start_time(), run_id);
  if (int rc = GetEnv()->MakeDirectory(dir); rc != 0) {
    *error = "cannot make the directory " + dir + ": " + ErrorText(rc);
    return rc;
  }
  return WriteFileWhole(*path, RunRecordJson(run, run_id, library_version, *path), error);
}

}  // namespace

// Picks a new run id at each call, so this record shares no id with a RunRecorder's progress file.
int WriteRunRecord(const TestSequencer& run, double library_version, std::string* path,
                   std::string* error) {
  return WriteRecordAs(run, library_version, RecordDir(), NewRunId(), path, error);
}

RunRecorder::RunRecorder(double library_version)
    : library_version_(library_version), dir_(RecordDir()), run_id_(NewRunId()) {}

void RunRecorder::WriteProgress(const TestSequencer& run) {
  Env* env = GetEnv();
  if (!dir_made_) {
    // Leaves dir_made_ false on failure, so the next call tries the directory again.
    if (env->MakeDirectory(dir_) != 0) return;
    dir_made_ = true;
  }
  std::string error;
  if (WriteFileWhole(dir_ + "/" + RunningRecordFileName(run_id_),
                     RunRecordJson(run, run_id_, library_version_), &error) == 0) {
    // Stays set once a progress file was written: a later failed rewrite leaves the older file,
    // which WriteFinal still has to remove.
    progress_written_ = true;
  }
}

int RunRecorder::WriteFinal(const TestSequencer& run, std::string* path, std::string* error) {
  const int rc = WriteRecordAs(run, library_version_, dir_, run_id_, path, error);
  // Comes after the record's write, so a successful run has one of the two files on disk
  // throughout. It happens whether or not that write succeeded, and its own result does not change
  // rc.
  if (progress_written_) {
    const std::string progress = dir_ + "/" + RunningRecordFileName(run_id_);
    RetriedWhileInUse([&] { return GetEnv()->UnlinkFile(progress); });
  }
  return rc;
}

}  // namespace z5
