// The text of "tktest_server show": what the server holds for a device, and every value handed
// out, for people.

#include <cstdio>
#include <ctime>

#include "testserver/store/database.h"

namespace tktest {
namespace {

// Turns Unix seconds into text such as "1970-01-01 00:00:00 UTC" for t = 0. That is 23 characters,
// so the 32-byte buffer has room to spare.
std::string UtcTime(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// Stored text comes from the stations: shown, every byte that is not printable ASCII (and the
// backslash) is written as \xNN or \\, so no stored byte can move a terminal's cursor or
// split a row.
std::string Shown(const std::string& text) {
  std::string out;
  for (char ch : text) {
    // Without the unsigned cast, a platform with signed char would make byte 0xE9 negative, and it
    // would print as \xFFFFFFE9 instead of \xE9.
    unsigned char c = static_cast<unsigned char>(ch);
    // The backslash is doubled so that a stored backslash followed by x0A cannot be mistaken for
    // an escaped newline.
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02X", c);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out;
}

// text followed by blanks up to width (none when it is as long or longer).
std::string Padded(const std::string& text, size_t width) {
  // Width is counted in bytes. The callers pass text from Shown, which is printable ASCII, so
  // bytes and screen columns agree.
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// One summary line as a row: its position, then name, status and details in the columns of
// the station's results table. A line that is not "name : status : details" is shown whole.
std::string ResultRow(int64_t idx, const std::string& line) {
  // The position is shown as idx + 1, in a field eight characters wide for numbers up to 99, which
  // matches the heading Describe prints above the rows.
  char number[32];
  std::snprintf(number, sizeof(number), "    %2lld  ", static_cast<long long>(idx + 1));
  const std::string kSeparator = " : ";
  size_t first = line.find(kSeparator);
  // Only the first two separators split the line. "Volt : PASS : 3.3 : ok" has them at 4 and 11,
  // giving "Volt", "PASS" and "3.3 : ok", so details may contain the separator themselves.
  size_t second = first == std::string::npos ? first : line.find(kSeparator, first + 3);
  if (second == std::string::npos) return number + Shown(line) + "\n";
  return number + Padded(Shown(line.substr(0, first)), 28) +
         Padded(Shown(line.substr(first + 3, second - first - 3)), 12) +
         Shown(line.substr(second + 3)) + "\n";
}
}  // namespace

// Gives code outside this file the same escaping, since Shown itself is local to it.
std::string ShownText(const std::string& text) { return Shown(text); }

// Builds the text section by section and holds mu_ throughout, so a caller must not hold that lock
// already. The result is true when at least one section had a row; *text is filled in either way,
// with the "none" lines when it is false.
bool Database::Describe(uint64_t serial, std::string* text) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  char line[256];
  // Writes the serial in decimal and as 16 hexadecimal digits: 470010002 becomes
  // 0x000000001c03c892. The same buffer is used again for the calibration rows below.
  std::snprintf(line, sizeof(line), "Device %llu (0x%016llx)\n",
                static_cast<unsigned long long>(serial), static_cast<unsigned long long>(serial));
  out += line;
  bool found = false;

  // The sessions that touched this device: its serial was handed out or reported in them.
  const char* const kSessions =
      "SELECT session FROM serials WHERE value = ?1 UNION SELECT session FROM reports WHERE "
      "serial = ?1 UNION SELECT session FROM cal_sets WHERE serial = ?1";

  out += "Serial number:\n";
  {
    bool any = false;
    for (const SqlRow& r : Query("SELECT s.time, x.station, x.peer FROM serials s JOIN sessions x "
                                 "ON x.id = s.session WHERE s.value = ?1",
                                 {SqlKey(serial)})) {
      // The local flag decides whether this section gets its "nothing" line; found carries over
      // all the sections and becomes the result.
      any = found = true;
      out += "  handed out " + UtcTime(r.Int(0)) + " to " + Shown(r.Text(1)) + " at " +
             Shown(r.Text(2)) + "\n";
    }
    if (!any) out += "  not handed out by this server\n";
  }

  out += "MAC addresses handed out in this device's sessions:\n";
  {
    // MACs are tied to sessions, not to devices, so a session that touched several serials has all
    // its MACs listed under each of them. The sub-select uses ?1 three times but needs the value
    // bound once.
    const std::string sql = std::string(
                                "SELECT m.value, m.time, x.station, x.peer FROM macs m JOIN "
                                "sessions x ON x.id = m.session WHERE m.session IN (") +
                            kSessions + ") ORDER BY m.value";
    bool any = false;
    for (const SqlRow& r : Query(sql, {SqlKey(serial)})) {
      any = found = true;
      out += "  " + FormatMac(static_cast<uint64_t>(r.Int(0))) + " handed out " +
             UtcTime(r.Int(1)) + " to " + Shown(r.Text(2)) + " at " + Shown(r.Text(3)) + "\n";
    }
    if (!any) out += "  none\n";
  }

  out += "Runs, newest first:\n";
  {
    bool any = false;
    // Newest first goes by the report's id, not by its time column. The line count comes along in
    // the same row, so the heading can give it before the lines are read.
    for (const SqlRow& r :
         Query("SELECT r.id, r.kind, r.time, x.station, x.peer, (SELECT COUNT(*) FROM "
               "report_lines l WHERE l.report = r.id) FROM reports r JOIN sessions x ON x.id = "
               "r.session WHERE r.serial = ?1 ORDER BY r.id DESC",
               {SqlKey(serial)})) {
      any = found = true;
      out += "  " + r.Text(1) + " report " + UtcTime(r.Int(2)) + " from " + Shown(r.Text(3)) +
             " at " + Shown(r.Text(4)) + ", " + std::to_string(r.Int(5)) + " lines:\n";
      if (r.Int(5) > 0) out += "     #  -TEST-                      -RESULT-    -DETAILS-\n";
      for (const SqlRow& l :
           Query("SELECT idx, text FROM report_lines WHERE report = ?1 ORDER BY idx", {r.Int(0)})) {
        out += ResultRow(l.Int(0), l.Text(1));
      }
    }
    if (!any) out += "  none\n";
  }

  out += "Calibration points, newest first:\n";
  {
    bool any = false;
    for (const SqlRow& r : Query("SELECT c.id, c.time, x.station, x.peer FROM cal_sets c JOIN "
                                 "sessions x ON x.id = c.session WHERE c.serial = ?1 ORDER BY "
                                 "c.id DESC",
                                 {SqlKey(serial)})) {
      any = found = true;
      out += "  sent " + UtcTime(r.Int(1)) + " from " + Shown(r.Text(2)) + " at " +
             Shown(r.Text(3)) + ":\n";
      out += "  slot  -NAME-              -VALUE-\n";
      // The points are shown by value_text, the stored text, rather than by a number that would
      // have to be formatted again.
      for (const SqlRow& p :
           Query("SELECT idx, name, value_text FROM cal_points WHERE cal_set = ?1 ORDER BY idx",
                 {r.Int(0)})) {
        // The slot is printed as stored, without the + 1 that ResultRow adds to a line's position.
        std::snprintf(line, sizeof(line), "    %2lld  ", static_cast<long long>(p.Int(0)));
        out += line + Padded(Shown(p.Text(1)), 20) + Shown(p.Text(2)) + "\n";
      }
    }
    if (!any) out += "  none\n";
  }
  *text = out;
  return found;
}

// Runs the same query over both pool tables under one hold of mu_. A table name cannot be a bound
// value, so it is joined into the statement from PoolTableName's fixed names. Sorting by value
// after time gives values of the same second a steady, ascending order.
std::string Database::DescribeHandedOut() {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (PoolTable table : {PoolTable::kSerials, PoolTable::kMacs}) {
    const bool serials = table == PoolTable::kSerials;
    out += serials ? "Serial numbers handed out:\n" : "MAC addresses handed out:\n";
    bool any = false;
    for (const SqlRow& r : Query(std::string("SELECT v.value, v.time, x.station, x.peer FROM ") +
                                     PoolTableName(table) +
                                     " v JOIN sessions x ON x.id = v.session ORDER BY v.time, "
                                     "v.value",
                                 {})) {
      any = true;
      const uint64_t value = static_cast<uint64_t>(r.Int(0));
      out += "  " + (serials ? std::to_string(value) : FormatMac(value)) + " " + UtcTime(r.Int(1)) +
             " to " + Shown(r.Text(2)) + " at " + Shown(r.Text(3)) + "\n";
    }
    if (!any) out += "  none\n";
  }
  return out;
}

}  // namespace tktest
