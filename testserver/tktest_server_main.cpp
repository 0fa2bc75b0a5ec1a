// tktest_server: the factory test server.
//
//   tktest_server [--listen HOST:PORT] [--db PATH|URI] [--password-file PATH]
//                 [--idle-timeout-ms N] [--login-timeout-ms N] [--max-connections N]
//                 [--serial-first N] [--serial-last N] [--mac-first MAC] [--mac-last MAC]
//                 [--http HOST:PORT] [--http-password-file PATH]
//                 [--records DIR]... [--records-poll-ms N]
//   tktest_server show SERIAL [--db PATH|URI]
//   tktest_server handed-out [--db PATH|URI]
//   tktest_server import FILE... [--db PATH|URI]
//
// The password (hexadecimal, 32 bits) comes from --password-file or, without it, from the
// TKTEST_SERVER_PASSWORD setting; it is never printed or logged. When it listens, the server
// prints "tktest_server ready port=PORT" on standard output (--listen HOST:0 picks a free
// port). SIGINT and SIGTERM stop it.

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testserver/protocol/server.h"
#include "testserver/store/database.h"
#include "testserver/watch/record_watcher.h"
#include "testserver/web/http_view.h"
#include "testserver/wire/protocol.h"

namespace {

// The handler does nothing but set this flag, which is all that is needed: Serve's waiting loop
// looks at it and does the actual stopping in ordinary code.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Printed on standard error after a command line problem, and on standard output in front of kHelp
// when help was asked for.
constexpr const char* kUsage =
    "usage: tktest_server [--listen HOST:PORT] [--db PATH|URI] [--password-file PATH]\n"
    "                     [--idle-timeout-ms N] [--login-timeout-ms N]\n"
    "                     [--max-connections N] [--serial-first N] [--serial-last N]\n"
    "                     [--mac-first MAC] [--mac-last MAC]\n"
    "                     [--http HOST:PORT] [--http-password-file PATH]\n"
    "                     [--records DIR]... [--records-poll-ms N]\n"
    "       tktest_server show SERIAL [--db PATH|URI]\n"
    "       tktest_server handed-out [--db PATH|URI]\n"
    "       tktest_server import FILE... [--db PATH|URI]\n";

// The defaults and limits in this text are written out by hand, so a change to one in ParseServe
// or in the configuration types has to be made here as well.
constexpr const char* kHelp =
    "\n"
    "The factory test server: logins, serial numbers and MACs, results and calibration points.\n"
    "  --listen HOST:PORT     where stations connect (default 0.0.0.0:5001; port 0 picks a free\n"
    "                         port, printed in the ready line)\n"
    "  --db PATH|URI          the SQLite database file (default tktest_server.db, made when\n"
    "                         missing), or a postgresql://USER@HOST:PORT/DB URI of a PostgreSQL\n"
    "                         database that several servers share (its password, if in the\n"
    "                         URI, is never printed; PGPASSFILE and PGPASSWORD work too)\n"
    "  --password-file PATH   the password, 1 to 8 hexadecimal digits; without it the setting\n"
    "                         TKTEST_SERVER_PASSWORD (never printed or logged)\n"
    "  --idle-timeout-ms N    closes a connection quiet that long (default 3600000)\n"
    "  --login-timeout-ms N   closes a connection that has not logged in by then (default 10000)\n"
    "  --max-connections N    stations at once (default 256)\n"
    "  --serial-first N       the serial pool's first serial (default 470010002)\n"
    "  --serial-last N        the serial pool's last serial (default 480010000)\n"
    "  --mac-first MAC        the MAC pool's first MAC, above 02:5A:35:00:20:00 (default\n"
    "                         02:5A:35:00:20:01)\n"
    "  --mac-last MAC         the MAC pool's last MAC (default 02:5A:35:FF:FF:FF)\n"
    "  --http HOST:PORT       also serves the read-only web view for people there (off unless\n"
    "                         given; a PORT alone is on 127.0.0.1; port 0 picks a free port);\n"
    "                         prints \"tktest_server view http://HOST:PORT/\" when it listens\n"
    "  --http-password-file PATH  the view's password (HTTP Basic, any user name), needed for\n"
    "                         an address that is not loopback; never printed or logged\n"
    "  --records DIR          (repeatable) stores every run record that appears in DIR (a\n"
    "                         share the stations' TKTEST_RECORD_DIR is), once per run id, as\n"
    "                         import does; a file that is not a whole record is skipped and\n"
    "                         named on standard error; nothing in DIR is changed\n"
    "                         (each must exist: a path that does not is refused at the start;\n"
    "                         one that cannot be read later is said once and tried every poll)\n"
    "  --records-poll-ms N    how often the record directories are read, 10 to 3600000\n"
    "                         (default 2000)\n"
    "Prints \"tktest_server ready port=PORT\" when it listens; SIGINT or SIGTERM stop it.\n"
    "show SERIAL: what the database holds for a device. handed-out: every serial and MAC the\n"
    "database has handed out, in order. import FILE...: stores run records (runs/*.json of a\n"
    "station) as the station's own reports, once per run id; a file that is not a valid record\n"
    "is named with the reason and nothing of it is stored.\n"
    "Exit status: 0, 1 the database or the address cannot be used, 2 a bad command line or\n"
    "password.\n";

// The options of a serving server; each takes a value.
const std::string kServeOptions[] = {"--listen",
                                     "--db",
                                     "--password-file",
                                     "--idle-timeout-ms",
                                     "--login-timeout-ms",
                                     "--max-connections",
                                     "--serial-first",
                                     "--serial-last",
                                     "--mac-first",
                                     "--mac-last",
                                     "--http",
                                     "--http-password-file",
                                     "--records",
                                     "--records-poll-ms"};

// Returns 2, the exit status for a bad command line, so that callers can write "return
// Usage(...)".
int Usage(const std::string& problem) {
  std::cerr << "tktest_server: " << problem << "\n" << kUsage;
  return 2;
}

// Looks at each word, also one that stands where an option's value would: "--db -h" asks for help.
bool WantsHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

// Reads a whole decimal or 0x number up to max, and leaves *value alone when it returns false.
// Leading zeros do not mean octal: "010" is 10. A bare "0x" is too short for base 16, stops at the
// x and is refused.
bool ParseNumber(const std::string& text, unsigned long long max, unsigned long long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would
  // otherwise look like a failure here.
  errno = 0;
  int base = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 16 : 10;
  unsigned long long v = std::strtoull(text.c_str(), &end, base);
  if (errno != 0 || *end != '\0' || v > max || text[0] == '-') return false;
  *value = v;
  return true;
}

// Accepts 1 to 8 hexadecimal digits, which is what fits 32 bits, so the conversion cannot
// overflow. "0x1a2b3c4d" with a line end behind it loses both the line end and the 0x before the
// digits are counted.
bool ParsePassword(std::string text, uint32_t* password) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text = text.substr(2);
  if (text.empty() || text.size() > 8) return false;
  // strtoul alone would also take a sign or stop quietly at the first odd character, so each
  // character is checked beforehand.
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  *password = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
  return true;
}

// A database path as the user gave it, and where that is when it is relative (the server was
// perhaps started in another working directory).
std::string WhereIs(const std::string& db_path) {
  // The error code form of absolute() does not throw; when it fails, the path is shown as given.
  // In /srv, "t.db" becomes "t.db (/srv/t.db)".
  std::error_code ec;
  if (std::filesystem::path(db_path).is_absolute()) return db_path;
  const std::filesystem::path whole = std::filesystem::absolute(db_path, ec);
  return ec ? db_path : db_path + " (" + whole.lexically_normal().string() + ")";
}

// Opens the database to look at it. Looking must not create: a mistyped file path would show
// an empty server (a PostgreSQL database is never created by connecting to it).
std::unique_ptr<tktest::Database> OpenExisting(const std::string& db_path) {
  // With ec, a path that cannot be examined counts as no database instead of throwing.
  std::error_code ec;
  if (!tktest::Database::IsPostgres(db_path) && !std::filesystem::is_regular_file(db_path, ec)) {
    std::cerr << "tktest_server: no database at " << WhereIs(db_path)
              << "; name the server's database with --db PATH\n";
    return nullptr;
  }
  std::string error;
  // A null result has already been explained on standard error, so Show and HandedOut just return
  // 1.
  auto db = tktest::Database::Open(db_path, &error);
  if (!db) {
    std::cerr << "tktest_server: cannot open the " << tktest::Database::DescribeWhere(db_path)
              << ": " << error << "\n";
  }
  return db;
}

// What ParseCommandLine decided; main picks the function to run by it.
enum class Command { kHelpWanted, kServe, kShow, kHandedOut, kImport };

// The command line, read: the command and what it was given. Each command reads only its own.
struct Options {
  Command command = Command::kServe;
  std::string db_path = "tktest_server.db";
  // Set only by ParseServe. Serve uses it to point out that the records go to the default database
  // when --db was not named.
  bool db_given = false;
  // serve
  tktest::ServerConfig server;
  std::string password_file;
  // Has a value only when --http was given; without one, no web view is started.
  std::optional<tktest::HttpViewConfig> http;
  std::string http_password_file;
  std::vector<std::string> record_dirs;
  int records_poll_ms = tktest::kRecordPollDefaultMs;
  // Kept apart from the number so that --records-poll-ms without --records can be refused even
  // when it repeats the default.
  bool records_poll_given = false;
  // show
  uint64_t serial = 0;
  // import
  std::vector<std::string> files;
};

// "show SERIAL [--db PATH|URI]". Each Parse... returns what is wrong with the command line, or
// nothing when it is good.
std::string ParseShow(int argc, char** argv, Options* o) {
  // An empty serial_text means that no serial has been seen yet, so a second plain word is an
  // error.
  std::string serial_text;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--db") {
      if (i + 1 >= argc) return "missing value after --db";
      // ++i consumes the value, so a path that begins with "--" is not read as an option.
      o->db_path = argv[++i];
    } else if (arg.rfind("--", 0) == 0) {
      // Only words with two dashes are treated as options. "-5" is taken as the serial and then
      // refused by ParseNumber.
      return "show: unknown option " + arg + " (show takes a device serial and --db)";
    } else if (serial_text.empty()) {
      serial_text = arg;
    } else {
      return "unexpected argument " + arg;
    }
  }
  if (serial_text.empty()) return "show needs a device serial";
  unsigned long long serial = 0;
  // Any 64-bit number is accepted here, not just the pool's range, so a device whose serial this
  // server did not hand out can be looked up too.
  if (!ParseNumber(serial_text, ~0ULL, &serial)) {
    return "show: \"" + serial_text +
           "\" is not a device serial (a number, e.g. 470010002 or 0x1c03c892)";
  }
  o->serial = serial;
  return "";
}

// "handed-out [--db PATH|URI]".
std::string ParseHandedOut(int argc, char** argv, Options* o) {
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--db") {
      if (i + 1 >= argc) return "missing value after --db";
      o->db_path = argv[++i];
    } else if (arg.rfind("--", 0) == 0) {
      return "handed-out: unknown option " + arg + " (handed-out takes only --db)";
    } else {
      return "unexpected argument " + arg;
    }
  }
  return "";
}

// "import FILE... [--db PATH|URI]": every other word is a file.
std::string ParseImport(int argc, char** argv, Options* o) {
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--db") {
      if (i + 1 >= argc) return "missing value after --db";
      o->db_path = argv[++i];
    } else if (arg.rfind("--", 0) == 0) {
      return "import: unknown option " + arg +
             " (import takes record files and --db; a server that serves stores the records of a"
             " directory with --records DIR)";
    } else {
      // Files are kept in the order given, and Import works through them in that order.
      o->files.push_back(arg);
    }
  }
  if (o->files.empty()) return "import needs at least one run record file (runs/*.json)";
  return "";
}

// What a time-out option needs, and what it was given.
std::string NeedsMs(const std::string& option, const std::string& value) {
  return option + " needs 1 to 86400000 milliseconds, not \"" + value + "\"";
}

// The serving server's options (kServeOptions), in any order, each with its value.
std::string ParseServe(int argc, char** argv, Options* o) {
  // Walks the words in pairs, option and value. An option given twice keeps its last value, except
  // --records, which collects a directory each time.
  tktest::ServerConfig& config = o->server;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // The name is checked before its value is looked for, so an unknown last word is called
    // unknown rather than lacking a value. A new option needs an entry in kServeOptions and a
    // branch below.
    if (std::find(std::begin(kServeOptions), std::end(kServeOptions), arg) ==
        std::end(kServeOptions)) {
      // Only the first word can be a mistyped command, so "shwo" gets the list of commands while
      // later strays are reported as options.
      if (i == 1 && arg.rfind("-", 0) != 0) {
        return "unknown command " + arg +
               " (the commands are show, handed-out and import; serving takes only options, e.g. "
               "tktest_server --listen 0.0.0.0:5001)";
      }
      return "unknown option " + arg;
    }
    if (i + 1 >= argc) return "missing value after " + arg;
    std::string value = argv[++i];
    unsigned long long n = 0;
    if (arg == "--listen") {
      size_t colon = value.rfind(':');
      if (colon == std::string::npos || !ParseNumber(value.substr(colon + 1), 65535, &n)) {
        return "--listen needs HOST:PORT (e.g. 0.0.0.0:5001; port 0 picks a free one), not \"" +
               value + "\"";
      }
      config.host = value.substr(0, colon);
      config.port = static_cast<int>(n);
    } else if (arg == "--db") {
      o->db_path = value;
      o->db_given = true;
    } else if (arg == "--password-file") {
      o->password_file = value;
    } else if (arg == "--http") {
      std::optional<tktest::HttpViewConfig>& http = o->http;
      // Starts from a fresh configuration, so a repeated --http does not inherit the host of the
      // earlier one.
      http.emplace();
      size_t colon = value.rfind(':');
      const std::string port = colon == std::string::npos ? value : value.substr(colon + 1);
      if (!ParseNumber(port, 65535, &n)) {
        return "--http needs HOST:PORT or PORT, not \"" + value + "\"";
      }
      // With a port alone, the host stays at HttpViewConfig's default.
      if (colon != std::string::npos) http->host = value.substr(0, colon);
      // The brackets of an IPv6 address are taken off: "[::1]:8080" gives the host "::1". Serve
      // puts them back when it prints the view's address.
      if (http->host.size() > 2 && http->host.front() == '[' && http->host.back() == ']') {
        http->host = http->host.substr(1, http->host.size() - 2);
      }
      http->port = static_cast<int>(n);
    } else if (arg == "--http-password-file") {
      o->http_password_file = value;
    } else if (arg == "--records") {
      if (value.empty()) {
        return "--records needs a directory: the folder the stations write their "
               "TKTEST_RECORD_DIR to";
      }
      o->record_dirs.push_back(value);
    } else if (arg == "--records-poll-ms") {
      // The upper limit is checked by ParseNumber, the lower one here, and both ends are allowed:
      // 10 and 3600000 pass.
      if (!ParseNumber(value, 3600ULL * 1000, &n) || n < 10) {
        return "--records-poll-ms needs 10 to 3600000 milliseconds, not \"" + value + "\"";
      }
      o->records_poll_ms = static_cast<int>(n);
      o->records_poll_given = true;
    } else if (arg == "--idle-timeout-ms") {
      // A day of milliseconds, 86400000, fits an int, so the cast below loses nothing. Zero is
      // refused rather than taken to mean "no time-out".
      if (!ParseNumber(value, 24ULL * 3600 * 1000, &n) || n == 0) return NeedsMs(arg, value);
      config.idle_timeout_ms = static_cast<int>(n);
    } else if (arg == "--login-timeout-ms") {
      if (!ParseNumber(value, 24ULL * 3600 * 1000, &n) || n == 0) return NeedsMs(arg, value);
      config.login_timeout_ms = static_cast<int>(n);
    } else if (arg == "--max-connections") {
      if (!ParseNumber(value, 10000, &n) || n == 0) {
        return arg + " needs 1 to 10000 stations, not \"" + value + "\"";
      }
      config.max_connections = static_cast<int>(n);
    } else if (arg == "--serial-first" || arg == "--serial-last") {
      // The limits are the default pool's own ends, so these options can narrow the pool but not
      // widen it.
      if (!ParseNumber(value, ~0ULL, &n) || n < 470010002 || n > 480010000) {
        return arg + " must lie within 470010002..480010000";
      }
      (arg == "--serial-first" ? config.serials.first : config.serials.last) = n;
    } else if (arg == "--mac-first" || arg == "--mac-last") {
      uint64_t mac = 0;
      // kDefaultMac itself is excluded, and so is FF:FF:FF:FF:FF:FF, the broadcast address.
      if (!tktest::ParseMac(value, &mac) || mac <= tktest::kDefaultMac ||
          mac >= 0xFFFFFFFFFFFFULL) {
        return arg + " must be a MAC (XX:XX:XX:XX:XX:XX) above " +
               tktest::FormatMac(tktest::kDefaultMac);
      }
      (arg == "--mac-first" ? config.macs.first : config.macs.last) = mac;
    } else {
      return "unknown option " + arg;
    }
  }
  // Checks that involve two options wait until the whole line is read, since the options may come
  // in any order.
  if (o->records_poll_given && o->record_dirs.empty()) {
    return "--records-poll-ms goes with --records DIR";
  }
  // First and last may be equal, which makes a pool of one value.
  if (config.serials.first > config.serials.last) return "empty serial pool";
  if (config.macs.first > config.macs.last) return "empty MAC pool";
  return "";
}

// The command (the first word: show, handed-out, import, or none for serving) and its
// arguments. --help or -h anywhere asks for the help.
std::string ParseCommandLine(int argc, char** argv, Options* o) {
  // Help is looked for before anything else is parsed, so it is shown even when the rest of the
  // line is wrong.
  if (WantsHelp(argc, argv)) {
    o->command = Command::kHelpWanted;
    return "";
  }
  const std::string first = argc >= 2 ? argv[1] : "";
  if (first == "show") {
    o->command = Command::kShow;
    return ParseShow(argc, argv, o);
  }
  if (first == "handed-out") {
    o->command = Command::kHandedOut;
    return ParseHandedOut(argc, argv, o);
  }
  if (first == "import") {
    o->command = Command::kImport;
    return ParseImport(argc, argv, o);
  }
  // Any other first word ends up here too, and ParseServe reports it.
  o->command = Command::kServe;
  return ParseServe(argc, argv, o);
}

int Show(const Options& o) {
  auto db = OpenExisting(o.db_path);
  if (!db) return 1;
  std::string text;
  // A device without rows is an answer, not a failure: the text of empty sections is dropped for a
  // hint, and the exit status stays 0.
  if (!db->Describe(o.serial, &text)) {
    std::cout << "The server holds nothing for device " << o.serial << ".\n"
              << "(Is the " << tktest::Database::DescribeWhere(o.db_path)
              << " the server's database? --db names another one; tktest_server handed-out lists"
                 " the serials it handed out.)\n";
    return 0;
  }
  std::cout << text;
  return 0;
}

// Every serial and MAC the database has handed out, one per line, in the order handed out.
int HandedOut(const Options& o) {
  auto db = OpenExisting(o.db_path);
  if (!db) return 1;
  std::cout << db->DescribeHandedOut();
  return 0;
}

// Stores each run record; a file already stored (by its run id) is reported and left alone.
int Import(const Options& o) {
  std::error_code ec;
  // Makes the same test as OpenExisting, but with advice that fits an import: the database comes
  // from the server's first run, and importing does not make one.
  if (!tktest::Database::IsPostgres(o.db_path) &&
      !std::filesystem::is_regular_file(o.db_path, ec)) {
    std::cerr << "tktest_server: no database at " << WhereIs(o.db_path)
              << "; name it with --db (tktest_server makes one when it first serves)\n";
    return 1;
  }
  std::string error;
  auto db = tktest::Database::Open(o.db_path, &error);
  if (!db) {
    std::cerr << "tktest_server: cannot open the " << tktest::Database::DescribeWhere(o.db_path)
              << ": " << error << "\n";
    return 1;
  }
  // A file that fails is counted and the loop goes on with the next, so one bad record does not
  // keep the others out. A run already stored does not count as a failure.
  int failed = 0;
  auto ends = [](const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
  };
  for (const std::string& file : o.files) {
    // Unfinished files are recognised by name before they are opened, so the user reads why they
    // are unfinished instead of a parse error.
    if (ends(file, ".running") || ends(file, ".tmp")) {
      std::cerr << "tktest_server: " << file << ": not imported: "
                << (ends(file, ".tmp")
                        ? "a file a station is writing; it becomes its .json a moment later"
                        : "the record of a run still going, or of one killed before its end;"
                          " a finished run's record is the <serial>_<start>_<run id>.json beside "
                          "it")
                << "\n";
      ++failed;
      continue;
    }
    std::string text;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::cerr << "tktest_server: " << file
                << ": not imported: cannot open it: " << std::strerror(errno) << "\n";
      ++failed;
      continue;
    }
    // Asks for one byte more than the limit. Memory use stays bounded whatever the file's size,
    // and an oversized file still comes out longer than kMaxRunRecordBytes instead of looking like
    // one that just fits.
    text.resize(tktest::kMaxRunRecordBytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Cuts the buffer back to the bytes that were read; otherwise a short file would be followed
    // by zero bytes.
    text.resize(static_cast<size_t>(in.gcount()));
    // Reaching the end early sets the fail and end flags on a perfectly good file, so only bad()
    // is tested. A directory may open without complaint and fail only at the read, hence the extra
    // hint.
    if (in.bad()) {
      std::cerr << "tktest_server: " << file << ": not imported: cannot read it"
                << (std::filesystem::is_directory(file, ec)
                        ? " (it is a directory: give the record files in it, " + file + "/*.json)"
                        : "")
                << "\n";
      ++failed;
      continue;
    }
    tktest::ImportedRun run;
    if (!tktest::ParseRunRecord(text, &run, &error)) {
      std::cerr << "tktest_server: " << file << ": not imported: " << error << "\n";
      ++failed;
      continue;
    }
    // The database gets the parsed run together with the file's name, its raw text and the time of
    // the import.
    switch (db->ImportRun(run, file, text, static_cast<int64_t>(std::time(nullptr)))) {
      case tktest::ImportResult::kStored:
        std::cout << file << ": run " << run.run_id << " stored (" << run.kind << " report of "
                  << run.serial << ", " << run.lines.size() << " lines"
                  << (run.verdict == "Aborted" ? ", an aborted run" : "") << ")\n";
        break;
      case tktest::ImportResult::kAlreadyStored:
        std::cout << file << ": run " << run.run_id << " is stored already; nothing changed\n";
        break;
      case tktest::ImportResult::kFailed:
        std::cerr << "tktest_server: " << file << ": not imported: database failure\n";
        ++failed;
        break;
    }
  }
  // A single failed file is enough for exit status 1, even when the others were stored.
  return failed == 0 ? 0 : 1;
}

// Every connection takes a descriptor: the soft limit (often 1024, or less where a shell
// lowered it) is raised to the hard limit, and a limit that is still too low for
// --max-connections is reported. When descriptors run out all the same, accepting pauses
// (Server) instead of failing over and over.
void RaiseDescriptorLimit(int max_connections) {
  // Nothing in here stops the server. If the limit cannot be read the function returns quietly,
  // and other trouble is only reported.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t before = limit.rlim_cur;
  if (limit.rlim_cur < limit.rlim_max) {
    // Only the soft limit changes in the copy; raising it as far as the hard limit needs no
    // privilege.
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // An unlimited hard limit is still bounded by the kernel's own ceiling.
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max == RLIM_INFINITY) {
      // The second try asks for 1048576 descriptors, and is made only when the hard limit is
      // unlimited and the first try was refused.
      raised.rlim_cur = 1 << 20;
      if (setrlimit(RLIMIT_NOFILE, &raised) != 0) raised.rlim_cur = before;
    }
    // The limit is read back so that the messages and the check below use what is in force, not
    // what was asked for.
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur != before) {
      std::cerr << "tktest_server: file descriptor limit raised from " << before << " to "
                << limit.rlim_cur << " (the hard limit)\n";
    } else {
      std::cerr << "tktest_server: could not raise the file descriptor limit of " << before << ": "
                << std::strerror(errno) << "\n";
    }
  }
  // The database, the listener and the standard streams take a few descriptors of their own.
  constexpr rlim_t kOwnDescriptors = 16;
  // With the default of 256 stations, 272 descriptors are needed.
  const rlim_t needed = static_cast<rlim_t>(max_connections) + kOwnDescriptors;
  if (limit.rlim_cur < needed) {
    std::cerr << "tktest_server: the file descriptor limit " << limit.rlim_cur << " is below the "
              << needed << " that --max-connections " << max_connections
              << " needs; when descriptors run out, new stations wait until some are free\n";
  }
}

// The stations' password, from the file or else the setting; false when there is none or it is
// not a password (said on standard error).
bool ReadStationPassword(const std::string& password_file, uint32_t* password) {
  std::string password_text;
  // A file named on the command line wins over the environment, and a file that cannot be read
  // does not fall back to it.
  if (!password_file.empty()) {
    std::ifstream in(password_file);
    std::stringstream ss;
    ss << in.rdbuf();
    // Catches a file that could not be opened. An empty file passes this point and is refused by
    // ParsePassword below.
    if (!in) {
      std::cerr << "tktest_server: cannot read the password file " << password_file << ": "
                << std::strerror(errno) << " (--password-file names a file of 1 to 8 hexadecimal"
                << " digits)\n";
      return false;
    }
    password_text = ss.str();
  } else if (const char* env = std::getenv("TKTEST_SERVER_PASSWORD")) {
    password_text = env;
  } else {
    std::cerr << "tktest_server: no password: set TKTEST_SERVER_PASSWORD or --password-file\n";
    return false;
  }
  // The message names where the password came from but does not repeat what was found there.
  if (!ParsePassword(password_text, password)) {
    std::cerr << "tktest_server: the password "
              << (password_file.empty() ? "in TKTEST_SERVER_PASSWORD"
                                        : "in the file " + password_file)
              << " must be 1 to 8 hexadecimal digits (0x allowed), e.g. 1a2b3c4d\n";
    return false;
  }
  return true;
}

// The web view's password: the first line of the file, without trailing blanks; false when it
// cannot be read or is empty (said on standard error).
bool ReadViewPassword(const std::string& http_password_file, tktest::HttpViewConfig* http) {
  std::ifstream in(http_password_file);
  std::string line;
  if (!in) {
    std::cerr << "tktest_server: cannot read the web view's password file " << http_password_file
              << ": " << std::strerror(errno) << "\n";
    return false;
  }
  // Fails for a file without a single byte. A file whose first line is blank gets through and is
  // caught by the check after the trimming.
  if (!std::getline(in, line)) {
    std::cerr << "tktest_server: the web view's password file " << http_password_file
              << " holds no password\n";
    return false;
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (line.empty()) {
    std::cerr << "tktest_server: the web view's password file " << http_password_file
              << " holds no password\n";
    return false;
  }
  // Giving password a value is what lets Serve accept an address that is not loopback.
  http->password = line;
  return true;
}

// Why the stations' port could not be opened, and what to do about it.
void ExplainListenFailure(const std::string& error, int port) {
  std::cerr << "tktest_server: " << error << "\n";
  const std::string reason = error.substr(error.rfind(": ") + 2);
  // The holder of the port is looked up only when the address is in use; an empty answer leads to
  // the general advice below.
  const std::string holder = reason == std::strerror(EADDRINUSE) ? tktest::PortHolder(port) : "";
  if (!holder.empty()) {
    std::cerr << "tktest_server: " << holder
              << " listens there; stop it, or --listen HOST:0 picks a free port\n";
  } else if (reason == std::strerror(EADDRINUSE)) {
    std::cerr << "tktest_server: another program listens there (a tktest_server already "
                 "running?); --listen HOST:0 picks a free port\n";
  } else if (reason == std::strerror(EACCES)) {
    std::cerr << "tktest_server: ports below 1024 need root; --listen HOST:0 picks a free port\n";
  }
}

// What is wrong with the --records directories, or "" when each can be listed and none is
// given twice. A mistyped path is caught here, at the start; a share that becomes unreachable
// later is the watcher's to report while the server goes on.
std::string CheckRecordDirs(const std::vector<std::string>& dirs) {
  namespace fs = std::filesystem;
  // The first problem found is returned, and Serve prints it with the usage text.
  for (size_t i = 0; i < dirs.size(); ++i) {
    const std::string& dir = dirs[i];
    std::error_code ec;
    const fs::file_status status = fs::status(dir, ec);
    // The type none means the query itself failed, for example for lack of permission. A path that
    // does not exist has a type of its own and is handled next, with different advice.
    if (status.type() == fs::file_type::none) {
      return "--records " + dir + ": cannot be read: " + ec.message() +
             "; the user the server runs as must be allowed to list it";
    }
    if (!fs::exists(status)) {
      return "--records " + WhereIs(dir) +
             ": no such directory; give the folder the stations write their TKTEST_RECORD_DIR "
             "to (a share: is it mounted? none written yet: make it first)";
    }
    if (!fs::is_directory(status)) {
      // A bare file name has an empty parent path, which the message turns into ".".
      const std::string parent = fs::path(dir).parent_path().string();
      return "--records " + dir +
             ": a file, not a directory; give the folder that holds the "
             "records (--records " +
             (parent.empty() ? "." : parent) +
             "), or store this one file with tktest_server import " + dir;
    }
    // Opened only to see whether it can be: a directory's status may be readable while its listing
    // is not.
    fs::directory_iterator listing(dir, ec);
    if (ec) {
      return "--records " + dir + ": cannot be read: " + ec.message() +
             "; the user the server runs as must be allowed to list it";
    }
    for (size_t j = 0; j < i; ++j) {
      // Compares the directories themselves rather than their spelling, so "runs" and "./runs", or
      // a link to the same place, count as one. Looking only at earlier entries tests each pair
      // once.
      if (fs::equivalent(dirs[j], dir, ec)) {
        return "--records " + dir + " is the same directory as --records " + dirs[j] +
               "; give it once";
      }
    }
  }
  return "";
}

// When a --records directory holds no record of its own but folders of it do (a share with a
// folder per station), what to give instead; "" otherwise. Records are read from the directory
// itself only, so such a share would store nothing, without a word.
std::string RecordsInFoldersHint(const std::string& dir) {
  namespace fs = std::filesystem;
  // The length test leaves out a file named just ".json"; "a.json", with six characters, is the
  // shortest name that passes.
  auto is_record = [](const fs::directory_entry& e) {
    std::error_code ec;
    const std::string name = e.path().filename().string();
    return name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0 &&
           e.is_regular_file(ec);
  };
  // At most 50 folders are looked into, so a share with very many does not hold up the start for
  // long, and at most three are named in the message.
  constexpr int kFoldersLooked = 50;
  constexpr size_t kFoldersNamed = 3;
  std::vector<std::string> folders;
  int looked = 0;
  std::error_code ec;
  // The error code forms are used throughout, so a share that fails midway ends the search with
  // what was found so far instead of throwing.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // One record directly in dir shows that it is the right directory, so no hint is given,
    // whatever its folders hold.
    if (is_record(*it)) return "";
    std::error_code sub_ec;
    // Past the limit the loop still goes on over the remaining entries, because a record of dir's
    // own may come later and cancels the hint.
    if (!it->is_directory(sub_ec) || looked >= kFoldersLooked) continue;
    ++looked;
    for (fs::directory_iterator sub(it->path(), sub_ec); !sub_ec && sub != end;
         sub.increment(sub_ec)) {
      if (is_record(*sub)) {
        folders.push_back(it->path().string());
        // One record is enough to name the folder; the rest of it is not read.
        break;
      }
    }
  }
  if (folders.empty()) return "";
  // A directory is listed in no particular order, so the names are sorted to make the message the
  // same each time.
  std::sort(folders.begin(), folders.end());
  std::string named, options;
  for (size_t i = 0; i < folders.size() && i < kFoldersNamed; ++i) {
    named += (i == 0 ? "" : ", ") + folders[i];
    options += " --records " + folders[i];
  }
  // One folder reads "its folder /r/a does", two or three read "its folders /r/a, /r/b do", and
  // four or more read "folders in it do (/r/a, /r/b, /r/c, ...)".
  return "records: " + dir + " holds no record of its own, but " +
         (folders.size() > kFoldersNamed
              ? "folders in it do (" + named + ", ...)"
              : std::string(folders.size() == 1 ? "its folder " : "its folders ") + named +
                    (folders.size() == 1 ? " does" : " do")) +
         "; records are read from the directory given only, not from its folders: give each"
         " station's folder," +
         options + (folders.size() > kFoldersNamed ? " ..." : "");
}

// Serves the stations (and the web view, with --http) until SIGINT or SIGTERM.
int Serve(Options o) {
  // The directories, passwords and option pairs are checked before the database is opened, so a
  // bad command line does not leave a new, empty database file behind.
  if (const std::string problem = CheckRecordDirs(o.record_dirs); !problem.empty()) {
    return Usage(problem);
  }
  tktest::ServerConfig& config = o.server;
  std::optional<tktest::HttpViewConfig>& http = o.http;
  // ReadStationPassword has already said what is wrong, so the status 2 is returned without the
  // usage text.
  if (!ReadStationPassword(o.password_file, &config.password)) return 2;
  if (!o.http_password_file.empty() && !http) {
    return Usage("--http-password-file goes with --http");
  }
  if (http && !o.http_password_file.empty() && !ReadViewPassword(o.http_password_file, &*http)) {
    return 2;
  }
  // Without a password the view is served on a loopback address only.
  if (http && !http->password && !tktest::IsLoopbackHost(http->host)) {
    return Usage("--http " + http->host +
                 " is not a loopback address: the web view needs --http-password-file there");
  }

  std::string error;
  auto db = tktest::Database::Open(o.db_path, &error);
  if (!db) {
    std::cerr << "tktest_server: cannot open the " << tktest::Database::DescribeWhere(o.db_path)
              << ": " << error;
    // The advice about the directory makes sense for a file only, so a PostgreSQL failure prints
    // just the error.
    if (!tktest::Database::IsPostgres(o.db_path)) {
      std::error_code ec;
      const std::filesystem::path parent =
          std::filesystem::absolute(o.db_path, ec).lexically_normal().parent_path();
      std::cerr << " (the file is made in " << parent.string()
                << ": that directory must exist and this user may write there; --db names"
                << " another file)";
    }
    std::cerr << "\n";
    return 1;
  }
  // The handlers are in place before the ready line is printed, so whoever waits for that line can
  // stop the server properly from then on.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // Writing to a connection the other side has closed would otherwise end the whole process; with
  // the signal ignored, the write returns an error instead.
  std::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit(config.max_connections);
  // The server is given a plain pointer to the database. db is declared earlier, so it is
  // destroyed after the server.
  tktest::Server server(config, db.get());
  if (!server.Start(&error)) {
    ExplainListenFailure(error, config.port);
    return 1;
  }
  std::unique_ptr<tktest::HttpView> view;
  // The view reads on a connection of its own, so that no page holds what an allocation
  // waits on (the store's lock; on SQLite in WAL mode readers do not block the writer).
  std::unique_ptr<tktest::Database> view_db;
  if (http) {
    // Stations may already be connected by now, so a failure from here on stops the server before
    // returning.
    view_db = tktest::Database::Open(o.db_path, &error);
    if (!view_db) {
      std::cerr << "tktest_server: the web view cannot open the "
                << tktest::Database::DescribeWhere(o.db_path) << ": " << error << "\n";
      server.Stop();
      return 1;
    }
    // The view gets the same pool limits as the server, so its figures refer to the ranges given
    // on the command line.
    http->serials = config.serials;
    http->macs = config.macs;
    // Stations allocating thousands of values a second are not read again for every page:
    // the pools' figures are at most a second behind.
    http->values_read_every_ms = 1000;
    view = std::make_unique<tktest::HttpView>(*http, view_db.get());
    if (!view->Start(&error)) {
      std::cerr << "tktest_server: " << error << "\n";
      server.Stop();
      return 1;
    }
  }
  std::unique_ptr<tktest::RecordWatcher> watcher;
  if (!o.record_dirs.empty()) {
    // The watcher stores through the server's own Database, not the view's. Its callback joins
    // each message into one string before printing, so the parts of a line are not written
    // separately.
    watcher = std::make_unique<tktest::RecordWatcher>(
        db.get(), o.record_dirs, o.records_poll_ms,
        [](const std::string& line) { std::cerr << "tktest_server: " + line + "\n"; });
    watcher->Start();
    for (const std::string& dir : o.record_dirs) {
      std::cerr << "tktest_server: records: watching " << WhereIs(dir) << " every "
                << o.records_poll_ms << " ms; its records go to the "
                << (tktest::Database::IsPostgres(o.db_path)
                        ? db->Description()
                        : "SQLite database " + WhereIs(o.db_path))
                << (o.db_given ? "" : ", the default (--db names the server's own)") << "\n";
      // This is only advice on standard error; the directory is watched all the same.
      if (const std::string hint = RecordsInFoldersHint(dir); !hint.empty()) {
        std::cerr << "tktest_server: " << hint << "\n";
      }
    }
  }
  // Comes after the server, the view and the watcher have started, so the line means that
  // everything asked for is up. It gives the port in use, which matters when port 0 was asked for,
  // and std::endl flushes it to a program reading through a pipe.
  std::cout << "tktest_server ready port=" << server.port() << std::endl;
  if (view) {
    const bool v6 = http->host.find(':') != std::string::npos;
    std::cout << "tktest_server view http://" << (v6 ? "[" : "") << http->host << (v6 ? "]" : "")
              << ":" << view->port() << "/" << std::endl;
  }
  std::cerr << "tktest_server: serving " << config.host << ":" << server.port() << " from the "
            << db->Description() << "\n";
  // Checks the flag ten times a second. A signal that arrives in this thread also cuts the sleep
  // short, so stopping takes about a tenth of a second at most to begin.
  while (!g_stop) {
    timespec pause{0, 100 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  // The watcher and the view are stopped explicitly while the databases they use are still open.
  if (watcher) watcher->Stop();
  if (view) view->Stop();
  server.Stop();
  std::cerr << "tktest_server: stopped\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // An empty text means the command line is good; anything else is the problem itself, printed
  // with the usage text.
  const std::string problem = ParseCommandLine(argc, argv, &options);
  if (!problem.empty()) return Usage(problem);
  switch (options.command) {
    case Command::kHelpWanted:
      std::cout << kUsage << kHelp;
      return 0;
    case Command::kShow:
      return Show(options);
    case Command::kHandedOut:
      return HandedOut(options);
    case Command::kImport:
      return Import(options);
    case Command::kServe:
      break;
  }
  // Serve takes its own copy because it fills in the passwords and the view's pool limits; the
  // options are not used here again, so they are moved.
  return Serve(std::move(options));
}
