// The rows that leave a trace of the device at the end of a run: "Save Manufacturing Info",
// "Report Calibraion", "Update Calibration Log" and "Report Test Results".
//
// A record page that cannot be read is never taken for one that holds a record, and no byte
// that was not read reaches the log: both rows end Fatal with the library's code and write
// nothing.

#include "server/reports.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "calibration/cal_constants.h"
#include "core/test_functions.h"
#include "core/test_status.h"
#include "device/flash.h"
#include "platform/env.h"
#include "run/run_state.h"
#include "server/server_link.h"
#include "tkm/tkm.h"

namespace z5 {
namespace {

// Builds text records in zeroed buffers, writes them to two flash pages, and sends the calibration
// points and the summary lines to the server. Each row sets EL to passed first, lowers it on
// failure and returns 0, so the outcome is in the context and not in the return value. Both
// records share the lines from AppendRecordLines; the manufacturing page is written once, while
// the log page is rolled on every run. The results report closes the device handles, so it has to
// run after the rows that use flash.
const char kManufacturingHeading[] = "Z5 Manufacturing Info:\r\n";
const char kCalibrationHeading[] = "Z5 Calibration Info:\r\n";
constexpr double kDefaultProgramVersion = 1.06;

// Appends to the zero-terminated text in buffer, cut where the buffer ends.
void Append(char* buffer, size_t size, const char* text) {
  // The buffer must already hold terminated text. Once it is full, further text is dropped without
  // notice.
  const size_t used = std::strlen(buffer);
  if (used + 1 >= size) return;
  std::snprintf(buffer + used, size - used, "%s", text);
}

#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
void Appendf(char* buffer, size_t size, const char* format, ...) {
  // One formatted piece is cut at 63 characters, which is ample for the short number lines. Free
  // text of unknown length goes through Append instead.
  char piece[64];
  va_list args;
  va_start(args, format);
  if (std::vsnprintf(piece, sizeof(piece), format, args) < 0) piece[0] = '\0';
  va_end(args);
  Append(buffer, size, piece);
}

double LibraryVersion() {
  double version = 0.0;
  TKM_ReadLibraryConfigS("TKM_LIBRARY_VERSION", &version);
  return version;
}

// Days since 1970-01-01 to the civil date (proleptic Gregorian).
void CivilFromDays(int64_t days, int64_t* year, int* month, int* day) {
  // Moves day 0 to 0000-03-01. Years then start in March and a leap day falls at the end, where it
  // cannot shift the other months.
  days += 719468;
  // Division truncates toward zero, so negative days are lowered first to get the 400-year era
  // below them.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  // Takes out the leap days before dividing by 365, which keeps the year of the era within 0 to
  // 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March, 0 to 11; each run of five from March on has 153 days.
  const int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

}  // namespace

// Uses the asctime layout with its closing newline, so a caller adds no line end. A four-digit
// year needs 26 bytes with the terminator.
char* FormatAscTimeUtc(int64_t t, char* out, size_t size) {
  static const char* const kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t days = t / 86400;
  int64_t seconds = t % 86400;
  // Times before 1970 borrow a day: -1 becomes day -1 and second 86399, which is 23:59:59 on 31
  // December 1969.
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  int64_t year = 0;
  int month = 1;
  int day = 1;
  CivilFromDays(days, &year, &month, &day);
  // The second remainder keeps the index within 0 to 6 for negative days: day -1 gives 6, "Wed".
  const int64_t weekday = ((days % 7) + 7) % 7;  // 1970-01-01 was a Thursday
  std::snprintf(out, size, "%.3s %.3s%3d %.2d:%.2d:%.2d %lld\n", kDays[weekday], kMonths[month - 1],
                day, static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                static_cast<int>(seconds % 60), static_cast<long long>(year));
  return out;
}

// Adds to the heading already in buffer. The time line ends in a bare newline from the formatter,
// the others in CR LF.
void AppendRecordLines(const TestContext* ctx, double library_version, int64_t now, char* buffer,
                       size_t size) {
  char when[32];
  const double program_version =
      ctx->Profile ? ctx->Profile->program_version : kDefaultProgramVersion;
  Append(buffer, size, "  Time of test (UTC): ");
  Append(buffer, size, FormatAscTimeUtc(now, when, sizeof(when)));
  Appendf(buffer, size, "  TKM Version: %0.04f\r\n", library_version);
  Appendf(buffer, size, "  TKTestZ5 Version: %0.04f\r\n", program_version);
  Appendf(buffer, size, "  Jig type: %i\r\n", static_cast<int>(ctx->JigType));
  Appendf(buffer, size, "  Jig code: %i\r\n", static_cast<int>(ctx->JigCode));
  Appendf(buffer, size, "  Firmware Version: %0.04f\r\n", ctx->FirmwareVersion);
  Appendf(buffer, size, "  Bootstrap Version: %0.04f\r\n", ctx->BootloaderVersion);
}

// Moves every entry back one slot and drops the oldest, leaving the first slot of new_page alone.
// Bytes from 0x80 up become zero, so an erased page of 0xFF turns into empty slots. The two pages
// must be separate buffers, or bytes would be overwritten before they are read.
void RollCalibrationLog(const uint8_t* old_page, uint8_t* new_page) {
  for (int i = 0; i < kCalibrationLogSize - kCalibrationLogEntrySize; ++i) {
    const uint8_t b = old_page[i];
    new_page[kCalibrationLogEntrySize + i] = b >= 0x80 ? 0 : b;
  }
}

int TestSaveManufacturingInfo(TestContext* ctx) {
  ctx->EL = kPassed;
  const double library_version = LibraryVersion();
  const int64_t now = GetEnv()->CalendarTime();

  char record[kManufacturingRecordSize + 1] = {};
  int rc = ReadFlash(ctx->DeviceHandle, kManufacturingRegion.key, kManufacturingRecordAddress,
                     kManufacturingRecordSize, reinterpret_cast<uint8_t*>(record));
  if (rc != 0) {
    SetCommError(ctx, rc);
    return 0;
  }
  // Only the first kManufacturingMarkLength characters decide. A page that matches is left as it
  // is, so a board keeps the record of its first run.
  if (std::strncmp(record, kManufacturingHeading, kManufacturingMarkLength) == 0) {
    SetMsg(ctx, "Already written");
    return 0;
  }

  // Append starts at the first zero byte, so the page content just read has to be cleared. It also
  // makes the rest of the record zeros.
  std::memset(record, 0, sizeof(record));
  Append(record, kManufacturingRecordSize, kManufacturingHeading);
  AppendRecordLines(ctx, library_version, now, record, kManufacturingRecordSize);
  GetEnv()->Print(record);

  rc = UpdateFlashPage(ctx->DeviceHandle, kManufacturingRegion.key, kManufacturingRecordAddress,
                       kManufacturingRecordSize, reinterpret_cast<const uint8_t*>(record));
  if (rc != 0) {
    ctx->EL = kFatal;
    SetMsg(ctx, "Write Failed");
    return 0;
  }
  SetMsg(ctx, "Data written");
  return 0;
}

int TestReportCalibration(TestContext* ctx) {
  ctx->EL = kPassed;
  CalPointItem points[kCalPointCount];
  for (int i = 0; i < kCalPointCount; ++i) {
    // Name and value are paired by index, so NewCalConstants must keep the order of
    // CalConstantTable.
    points[i] = {CalConstantTable[i].name, static_cast<double>(ctx->Run->NewCalConstants[i])};
  }
  const int rc = ReportCalPoints(points, ctx->ServerConn, ctx->DeviceSerial);
  if (rc != 0) {
    SetCommError(ctx, rc);
    return 0;
  }
  SetMsgf(ctx, "Sent %i cal points. ", kCalPointCount);
  return 0;
}

int TestUpdateCalibrationLog(TestContext* ctx) {
  ctx->EL = kPassed;
  const double library_version = LibraryVersion();
  const int64_t now = GetEnv()->CalendarTime();

  // One byte more than the page, so the composed entry is always terminated for the console.
  char entry[kCalibrationLogSize + 1] = {};
  Append(entry, sizeof(entry), kCalibrationHeading);
  AppendRecordLines(ctx, library_version, now, entry, sizeof(entry));
  Append(entry, sizeof(entry), "  Cal Result: ");
  Append(entry, sizeof(entry), ctx->Run->CalResultText);
  Append(entry, sizeof(entry), "\r\n  Acc Result: ");
  Append(entry, sizeof(entry), ctx->Run->AccuracyResultText);
  Append(entry, sizeof(entry), "\r\n");
  // Printed before the roll, because afterwards the same buffer holds the older entries too.
  GetEnv()->Print(entry);

  uint8_t old_page[kCalibrationLogSize] = {};
  int rc = ReadFlash(ctx->DeviceHandle, kCalibrationLogRegion.key, kCalibrationLogAddress,
                     kCalibrationLogSize, old_page);
  if (rc != 0) {
    SetCommError(ctx, rc);
    return 0;
  }
  uint8_t* page = reinterpret_cast<uint8_t*>(entry);
  // The old entries land right behind the first slot, so a new entry longer than
  // kCalibrationLogEntrySize loses its tail here.
  RollCalibrationLog(old_page, page);

  rc = UpdateFlashPage(ctx->DeviceHandle, kCalibrationLogRegion.key, kCalibrationLogAddress,
                       kCalibrationLogSize, page);
  if (rc != 0) {
    ctx->EL = kFatal;
    SetMsg(ctx, "Write Failed");
    return 0;
  }
  SetMsg(ctx, "Data written");
  return 0;
}

int TestReportResults(TestContext* ctx) {
  ctx->EL = kPassed;
  // The report's own line is never sent, and on the calibration bench neither is the line of
  // "Update Calibration Log" before it.
  int n = ctx->TestCount - 1;
  // With 30 rows the calibration bench offers 28 lines and the other benches 29. The count then
  // stops at the first row without a line.
  if ((ctx->StationMask & kMaskCalibrationBench) != 0) --n;
  if (n > kMaxTests) n = kMaxTests;
  int count = 0;
  while (count < n && ctx->SummaryLine[count] != nullptr) ++count;

  const int rc =
      (ctx->StationMask & kMaskJig) != 0
          ? ReportResults(ctx->SummaryLine, count, ctx->ServerConn, ctx->DeviceSerial)
          : ReportQuickResults(ctx->SummaryLine, count, ctx->ServerConn, ctx->DeviceSerial);
  if (rc != 0) {
    SetCommError(ctx, rc);
    return 0;
  }
  SetMsgf(ctx, "Sent %i results. ", count);
  // Closed last, since a row placed after this one could no longer use these handles.
  TKM_Close(ctx->DeviceHandle);
  TKM_Close(ctx->UsbHandle);
  TKM_Close(ctx->EthernetHandle);
  TKM_Close(ctx->WifiHandle);
  return 0;
}

}  // namespace z5
