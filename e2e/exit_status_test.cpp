// What a line script sees of the programs: their exit statuses, refused settings, --help, and
// system errors as text.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/process.h"

namespace z5::e2e {
namespace {

using ProgramRun = FinishedRun;

// Every setting the programs read, so that none leaks in from the test's own environment.
const std::vector<std::string> kAllSettings = {
    "TKM_USB_ENDPOINT",   "TKM_TCP_PORT",           "TKM_TIMEOUT_MS",           "TKM_RECONNECT_MS",
    "TKTEST_SERVER",      "TKTEST_SERVER_PASSWORD", "TKTEST_SERVER_TIMEOUT_MS", "TKTEST_METER_PORT",
    "TKTEST_EXIT_STATUS", "TKTEST_RECORD_DIR"};

// Runs one built program to its end in dir, a scratch directory of the calling test, so relative
// paths and files such as TKM_log.txt land there. Each setting in kAllSettings is removed from the
// inherited environment, and only what env gives is set. The callers rely on a value in env
// reaching the program although its name stands in unset_env too. A setting the programs newly
// read belongs in kAllSettings, or the developer's own shell can change a result.
ProgramRun RunProgram(const std::string& name, const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string>>& env,
                      const std::string& dir) {
  ProcessOptions options;
  options.path = BinPath(name);
  options.args = args;
  options.env = env;
  options.unset_env = kAllSettings;
  options.working_dir = dir;
  // A program that reads a line from standard input gets one empty line, then the end of the
  // input, so a prompt for Enter does not hold the test up.
  options.stdin_text = "\n";
  return RunToEnd(options, std::chrono::seconds(60));
}

// Two lists because the programs disagree on a missing device: with TKTEST_EXIT_STATUS=verdict a
// station exits 2 (could not run), a utility 1.
const char* const kStations[] = {"tktest_cal", "tktest_final", "tktest_quick"};
const char* const kUtilities[] = {"tktest_info", "tktest_erase"};

// No simulator is started and TKM_USB_ENDPOINT is removed, so the programs find no device. Each
// runs twice, first without TKTEST_EXIT_STATUS and then with "verdict", in the same scratch
// directory.
TEST(ExitStatusTest, NoDeviceIsTwoForStationsAndOneForUtilitiesOnlyWhenAsked) {
  for (const char* name : kStations) {
    ScratchDir dir;
    // Without the setting the status is 0 even though the run failed: a caller that did not ask
    // must not start to see failures.
    EXPECT_EQ(RunProgram(name, {}, {}, dir.path()).status, 0) << name;
    const ProgramRun run = RunProgram(name, {}, {{"TKTEST_EXIT_STATUS", "verdict"}}, dir.path());
    EXPECT_EQ(run.status, 2) << name << "\n" << run.out;
    // The table still says Failed, so only the status tells "could not run" (2) from a board that
    // failed (1).
    EXPECT_NE(run.out.find("** Failed **"), std::string::npos) << name;
  }
  for (const char* name : kUtilities) {
    ScratchDir dir;
    EXPECT_EQ(RunProgram(name, {}, {}, dir.path()).status, 0) << name;
    const ProgramRun run = RunProgram(name, {}, {{"TKTEST_EXIT_STATUS", "verdict"}}, dir.path());
    EXPECT_EQ(run.status, 1) << name << "\n" << run.out;
    // A utility is checked by its error line, where a station is checked by its overall result.
    EXPECT_NE(run.out.find("ERROR: 1227"), std::string::npos) << name << "\n" << run.out;
  }
}

// The program itself exits 3 for a refused setting; tools/bench turns that into its own 2
// (TheVerdictIsTheExitStatus in bench_script_test.cpp). The checks on the output show that the
// refusal comes before both the results table and the first try at the device.
TEST(ExitStatusTest, SettingsThatDoNotParseAreRefusedBeforeTheRun) {
  struct Case {
    const char* program;
    const char* name;
    const char* value;
    bool logged;  // tktest_erase leaves the library's log off
  } cases[] = {
      {"tktest_cal", "TKM_TIMEOUT_MS", "abc", true},
      {"tktest_final", "TKTEST_SERVER", "garbage", true},
      {"tktest_quick", "TKTEST_SERVER", "127.0.0.1", true},
      {"tktest_cal", "TKTEST_EXIT_STATUS", "yes", true},
      {"tktest_info", "TKM_TCP_PORT", "0", true},
      {"tktest_erase", "TKM_USB_ENDPOINT", "localhost", false},
  };
  for (const Case& c : cases) {
    // A refused setting gives 3 whether or not the verdict was asked for, unlike a missing device,
    // which stays 0 until it is.
    for (bool verdict : {false, true}) {
      ScratchDir dir;
      std::vector<std::pair<std::string, std::string>> env = {{c.name, c.value}};
      // When TKTEST_EXIT_STATUS is the setting under test, a second entry of that name could
      // replace the bad value "yes", and nothing would be refused. Both passes of that case
      // therefore run with the same environment.
      if (verdict && std::string(c.name) != "TKTEST_EXIT_STATUS") {
        env.emplace_back("TKTEST_EXIT_STATUS", "verdict");
      }
      const ProgramRun run = RunProgram(c.program, {}, env, dir.path());
      const std::string what = std::string(c.program) + " " + c.name + "=" + c.value;
      EXPECT_EQ(run.status, 3) << what << "\n" << run.out;
      // The value is quoted as it was given: the first case expects Setting TKM_TIMEOUT_MS="abc"
      // refused: and leaves the reason after the colon open.
      const std::string line = "Setting " + std::string(c.name) + "=\"" + c.value + "\" refused: ";
      EXPECT_NE(run.out.find(line), std::string::npos) << what << "\n" << run.out;
      // "-TEST-" is in the heading of the results table, so its absence shows that no row was
      // started.
      EXPECT_EQ(run.out.find("-TEST-"), std::string::npos) << what << ": a run started";
      EXPECT_EQ(run.out.find("ERROR:"), std::string::npos) << what << ": the device was tried";
      // The log is read from the program's working directory. For tktest_erase the content is not
      // looked at, and a log file that did exist would not fail the test.
      std::optional<std::string> log = dir.Read("TKM_log.txt");
      if (c.logged) {
        // The assertion has to come before log is dereferenced. It leaves the whole test, so the
        // cases after a missing log are not run.
        ASSERT_TRUE(log.has_value()) << what;
        EXPECT_NE(log->find(line), std::string::npos) << what << "\n" << *log;
      }
    }
  }
}

TEST(ExitStatusTest, HelpPrintsUsageAndExitsZero) {
  for (const char* name : {"z5sim", "tktest_server", "z5image", "tktest_panel"}) {
    for (const char* flag : {"--help", "-h"}) {
      ScratchDir dir;
      const ProgramRun run = RunProgram(name, {flag}, {}, dir.path());
      EXPECT_EQ(run.status, 0) << name << " " << flag << "\n" << run.err;
      // rfind with position 0 can match only at the start, so this asks that the help begin with
      // the usage line; a warning printed before it would fail the test.
      EXPECT_EQ(run.out.rfind(std::string("usage: ") + name, 0), 0u) << name << "\n" << run.out;
      EXPECT_NE(run.out.find("Exit status"), std::string::npos) << name << "\n" << run.out;
    }
  }
}

// A newcomer reads the options in --help: each has a line of its own, starting with its name.
TEST(ExitStatusTest, TheServersHelpGivesEveryOptionALine) {
  ScratchDir dir;
  const ProgramRun run = RunProgram("tktest_server", {"--help"}, {}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* option :
       {"--listen", "--db", "--password-file", "--idle-timeout-ms", "--login-timeout-ms",
        "--max-connections", "--serial-first", "--serial-last", "--mac-first", "--mac-last",
        "--http", "--http-password-file", "--records", "--records-poll-ms"}) {
    // The line break and two blanks before the name ask for a line of its own, and the blank after
    // it for the whole name. Without that last blank "--http" would be found in
    // "--http-password-file" and "--records" in "--records-poll-ms", and a missing line would go
    // unnoticed.
    EXPECT_NE(run.out.find(std::string("\n  ") + option + " "), std::string::npos) << option << "\n"
                                                                                   << run.out;
  }
}

// Each case must exit 2 and print the mistake first on standard error, with the usage text in the
// same output. A mistake that got through would show as another status, or as a server that keeps
// running until the time limit of RunProgram.
TEST(ExitStatusTest, ABadCommandLineNamesTheMistake) {
  // A scenario file by its full path, so that in the first case the unknown flag is the only
  // mistake.
  const std::string scenario = std::string(Z5_SOURCE_DIR) + "/sim/scenarios/new_board.json";
  struct Case {
    const char* program;
    std::vector<std::string> args;
    // The start of standard error, not just a part of it. A text that ends in a line break fixes
    // the whole first line; one without, such as the case for "abc" as a serial, leaves the rest
    // of the line open.
    std::string said;
  };
  // The four bad values of --records-poll-ms cover different ways to misread a number: 0 is below
  // the range, -5 has a sign, 2s has a unit behind valid digits, and 99999999999 does not fit in
  // 32 bits. All four must give the same sentence with the value as typed, so a parser that stops
  // at the first non-digit or wraps around is caught.
  const Case cases[] = {
      // An unknown flag is named as such, also as the last word (no "missing value").
      {"z5sim", {"--scenario", scenario, "--keep"}, "z5sim: unknown option --keep\n"},
      {"z5sim", {"--scenario"}, "z5sim: missing value after --scenario\n"},
      {"tktest_server", {"--verbose"}, "tktest_server: unknown option --verbose\n"},
      {"tktest_server", {"--listen"}, "tktest_server: missing value after --listen\n"},
      {"tktest_server",
       {"shwo", "470010002"},
       "tktest_server: unknown command shwo (the commands are show, handed-out and import; "
       "serving takes only options, e.g. tktest_server --listen 0.0.0.0:5001)\n"},
      // A value that does not fit says what fits and what was given.
      {"tktest_server",
       {"--idle-timeout-ms", "abc"},
       "tktest_server: --idle-timeout-ms needs 1 to 86400000 milliseconds, not \"abc\"\n"},
      {"tktest_server",
       {"--max-connections", "0"},
       "tktest_server: --max-connections needs 1 to 10000 stations, not \"0\"\n"},
      {"tktest_server",
       {"--listen", "5001"},
       "tktest_server: --listen needs HOST:PORT (e.g. 0.0.0.0:5001; port 0 picks a free one), "
       "not \"5001\"\n"},
      {"tktest_panel",
       {"--verbose"},
       "tktest_panel: unknown option --verbose (the options are --dir, --listen and --refresh)\n"},
      {"tktest_panel", {"--dir"}, "tktest_panel: missing value after --dir\n"},
      {"tktest_panel",
       {"--listen", "8095"},
       "tktest_panel: --listen wants HOST:PORT, for example 127.0.0.1:8095, not \"8095\"\n"},
      {"tktest_panel",
       {"--listen", "127.0.0.1:"},
       "tktest_panel: --listen wants HOST:PORT, for example 127.0.0.1:8095, not \"127.0.0.1:\"\n"},
      {"tktest_server",
       {"show", "abc"},
       "tktest_server: show: \"abc\" is not a device serial (a number, e.g. 470010002"},
      {"tktest_server", {"show", "470010002", "--db"}, "tktest_server: missing value after --db\n"},
      {"tktest_server", {"handed-out", "--db"}, "tktest_server: missing value after --db\n"},
      {"tktest_server",
       {"--records", "runs", "--records-poll-ms", "0"},
       "tktest_server: --records-poll-ms needs 10 to 3600000 milliseconds, not \"0\"\n"},
      {"tktest_server",
       {"--records", "runs", "--records-poll-ms", "-5"},
       "tktest_server: --records-poll-ms needs 10 to 3600000 milliseconds, not \"-5\"\n"},
      {"tktest_server",
       {"--records", "runs", "--records-poll-ms", "2s"},
       "tktest_server: --records-poll-ms needs 10 to 3600000 milliseconds, not \"2s\"\n"},
      {"tktest_server",
       {"--records", "runs", "--records-poll-ms", "99999999999"},
       "tktest_server: --records-poll-ms needs 10 to 3600000 milliseconds, not \"99999999999\"\n"},
      {"tktest_server",
       {"--records-poll-ms", "100"},
       "tktest_server: --records-poll-ms goes with --records DIR\n"},
      {"tktest_server",
       {"--records", ""},
       "tktest_server: --records needs a directory: the folder the stations write their "
       "TKTEST_RECORD_DIR to\n"},
      {"tktest_server",
       {"show", "--records", "runs"},
       "tktest_server: show: unknown option --records (show takes a device serial and --db)\n"},
      {"tktest_server",
       {"handed-out", "--http", "8080"},
       "tktest_server: handed-out: unknown option --http (handed-out takes only --db)\n"},
      {"tktest_server",
       {"import", "--records", "runs"},
       "tktest_server: import: unknown option --records (import takes record files and --db; a "
       "server that serves stores the records of a directory with --records DIR)\n"},
      {"z5image", {}, "z5image: which file? recovery, main, webpages or image\n"},
      {"z5image", {"recovery", "-o", "x.bin", "--force"}, "z5image: unknown option --force\n"},
      {"z5image",
       {"webpages", "-o", "x.bin", "--colour", "red"},
       "z5image: unknown option --colour\n"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const ProgramRun run = RunProgram(c.program, c.args, {}, dir.path());
    EXPECT_EQ(run.status, 2) << c.program << " " << c.said << "\n" << run.err;
    // With position 0 rfind acts as a "starts with" test, so the mistake must stand before the
    // usage text and not be lost below it.
    EXPECT_EQ(run.err.rfind(c.said, 0), 0u) << c.program << "\n" << run.err;
    EXPECT_NE(run.err.find(std::string("usage: ") + c.program), std::string::npos) << run.err;
  }
}

// A file or directory that cannot be used is named with the reason and what to do, before
// anything listens: a z5sim that could not write its state or flash at its end would lose the
// whole session's device.
TEST(ExitStatusTest, AFileThatCannotBeUsedIsNamedBeforeAnythingStarts) {
  const std::string scenario = std::string(Z5_SOURCE_DIR) + "/sim/scenarios/new_board.json";
  // One directory serves all the cases, unlike in the tests above, because the expected messages
  // contain its path. A case that left files behind could change what a later one finds.
  ScratchDir dir;
  ASSERT_TRUE(dir.Write("server.db", ""));
  ASSERT_TRUE(std::filesystem::create_directory(dir.File("runs")));
  // A file inside runs, for the case where --records is given a file. The message expected there
  // is built from this path: it offers the parent, runs, as the directory and this file for
  // import.
  ASSERT_TRUE(dir.Write("runs/0123456789abcdef.running", "{}"));
  // This directory is never created. The cases put a file name below it, so opening or creating
  // that file fails with "No such file or directory", also for a user who may write anywhere.
  const std::string missing = dir.File("no_such_dir");
  // A complete and valid z5sim command line, so that what a case adds is the only thing to refuse.
  // Port 0 in --usb lets the system pick a free port, which keeps a port in use from being the
  // reason for a failure.
  const std::vector<std::string> sim = {"--scenario",  scenario,     "--usb",
                                        "127.0.0.1:0", "--net-port", "0"};
  // The first list is taken by value, so sim itself stays unchanged and can be used again by the
  // next case.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    // The status tells the kind of mistake: 2 for the command line, or a password or input file it
    // names; 4 when z5sim cannot write where it is to save; 1 when tktest_server cannot open its
    // database or import a record.
    int status;
    std::string said;
  };
  // A password the server accepts (1 to 8 hexadecimal digits), so that a case gets past that check
  // to the mistake it is about. The case with "secret" leaves it out on purpose: s, r and t are
  // not hexadecimal digits.
  const std::pair<std::string, std::string> password = {"TKTEST_SERVER_PASSWORD", "12ab"};
  // 100 bytes where z5sim wants 4194304; both numbers must appear in the message.
  ASSERT_TRUE(dir.Write("small.flash", std::string(100, '\0')));
  // A process sees its working directory with symbolic links resolved. The messages that complete
  // a relative name, such as runz to its whole path, are compared with this form, so the test also
  // holds where the temporary directory is reached through a link.
  const std::string here = std::filesystem::canonical(dir.path()).string();
  const Case cases[] = {
      {"z5sim",
       with(sim, {"--flash", "small.flash"}),
       {},
       2,
       "z5sim: the flash file small.flash does not hold 4194304 bytes but 100 (name a file that "
       "z5sim --flash saved, or a new path to start from the scenario)\n"},
      // A relative database is named with where it was looked for.
      {"tktest_server",
       {"show", "470010002"},
       {},
       1,
       "tktest_server: no database at tktest_server.db (" + here +
           "/tktest_server.db); name the server's database with --db PATH\n"},
      {"z5sim",
       with(sim, {"--state-out", missing + "/state.json"}),
       {},
       4,
       "z5sim: --state-out " + missing +
           "/state.json cannot be written: No such file or directory (name a file in a "
           "directory that exists and that you may write)\n"},
      {"z5sim",
       with(sim, {"--flash", missing + "/device.flash"}),
       {},
       4,
       "z5sim: --flash " + missing + "/device.flash cannot be written: No such file"},
      {"tktest_server",
       {"--listen", "127.0.0.1:0", "--db", missing + "/server.db"},
       {password},
       1,
       "(the file is made in " + missing + ": that directory must exist and this user may write"},
      {"tktest_server",
       {"--listen", "127.0.0.1:0", "--password-file", missing + "/password"},
       {},
       2,
       "tktest_server: cannot read the password file " + missing +
           "/password: No such file or directory"},
      {"tktest_server",
       {"--listen", "127.0.0.1:0", "--http", "0.0.0.0:0", "--http-password-file",
        missing + "/view_password"},
       {password},
       2,
       "tktest_server: cannot read the web view's password file " + missing +
           "/view_password: No such file or directory\n"},
      {"tktest_server",
       {"--listen", "127.0.0.1:0"},
       {{"TKTEST_SERVER_PASSWORD", "secret"}},
       2,
       "tktest_server: the password in TKTEST_SERVER_PASSWORD must be 1 to 8 hexadecimal digits"},
      // A --records directory that cannot be watched is a mistake on the command line, caught
      // before anything listens.
      {"tktest_server",
       {"--listen", "127.0.0.1:0", "--records", missing},
       {password},
       2,
       "tktest_server: --records " + missing +
           ": no such directory; give the folder the stations write their TKTEST_RECORD_DIR to"},
      {"tktest_server",
       {"--listen", "127.0.0.1:0", "--records", "runz"},
       {password},
       2,
       "tktest_server: --records runz (" + here + "/runz): no such directory;"},
      {"tktest_server",
       {"--listen", "127.0.0.1:0", "--records", "runs/0123456789abcdef.running"},
       {password},
       2,
       "tktest_server: --records runs/0123456789abcdef.running: a file, not a directory; give "
       "the folder that holds the records (--records runs), or store this one file with "
       "tktest_server import runs/0123456789abcdef.running\n"},
      {"tktest_server",
       {"--listen", "127.0.0.1:0", "--records", "runs/", "--records", dir.File("runs")},
       {password},
       2,
       "tktest_server: --records " + dir.File("runs") +
           " is the same directory as --records runs/; give it once\n"},
      {"tktest_server",
       {"import", dir.File("runs"), "--db", dir.File("server.db")},
       {},
       1,
       "tktest_server: " + dir.File("runs") +
           ": not imported: cannot read it (it is a "
           "directory: give the record files in it, " +
           dir.File("runs") + "/*.json)\n"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = RunProgram(c.program, c.args, c.env, dir.path());
    EXPECT_EQ(run.status, c.status) << c.program << " " << c.said << "\n" << run.err;
    // Searched anywhere in the output, not only at its start, because the text of the case with
    // the database in a missing directory begins in the middle of the message.
    EXPECT_NE(run.err.find(c.said), std::string::npos) << c.program << "\n" << run.err;
    // "ready" on standard output would mean that the program had come up in spite of the mistake.
    EXPECT_EQ(run.out.find("ready"), std::string::npos) << c.program << "\n" << run.out;
  }
}

// tools/bench takes the bare name of a scenario, but z5sim itself takes a path. In an empty
// scratch directory new_board is just a file that does not exist, and the message has to point to
// sim/scenarios/.
TEST(ExitStatusTest, AScenarioNameInsteadOfAFileSaysWhereTheFilesAre) {
  ScratchDir dir;
  const ProgramRun run = RunProgram("z5sim", {"--scenario", "new_board"}, {}, dir.path());
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("--scenario takes a file: new_board: No such file or directory (the "
                         "benches are in sim/scenarios/"),
            std::string::npos)
      << run.err;
}

TEST(ExitStatusTest, APortInUseIsNamedInWords) {
  // Holds the port, bound but not listening, until the end of the test. It must outlive the run
  // below: once released, the port would be free and z5sim would start.
  ClosedTcpPort taken;
  // Port 0 would ask the system for a free port, and then nothing would be refused.
  ASSERT_GT(taken.port(), 0);
  ScratchDir dir;
  const ProgramRun run =
      RunProgram("z5sim",
                 {"--scenario", std::string(Z5_SOURCE_DIR) + "/sim/scenarios/new_board.json",
                  "--usb", "127.0.0.1:" + std::to_string(taken.port()), "--net-port", "0"},
                 {}, dir.path());
  // z5sim exits 3 when it cannot listen; tktest_server exits 1 for the same trouble in the two
  // tests below.
  EXPECT_EQ(run.status, 3) << run.err;
  // The "(usb)" tells which of z5sim's ports was refused, which matters as --net-port sets
  // another.
  EXPECT_NE(run.err.find("cannot listen on 127.0.0.1:" + std::to_string(taken.port()) +
                         " (usb): Address already in use"),
            std::string::npos)
      << run.err;
}

TEST(ExitStatusTest, AWebViewPortInUseSaysHowToPickAFreeOne) {
  ClosedTcpPort taken;
  ASSERT_GT(taken.port(), 0);
  ScratchDir dir;
  const std::string at = "127.0.0.1:" + std::to_string(taken.port());
  // The station port is left to the system (port 0), so only the web view's address can be
  // refused. The password is valid for the same reason.
  const ProgramRun run =
      RunProgram("tktest_server", {"--listen", "127.0.0.1:0", "--db", "s.db", "--http", at},
                 {{"TKTEST_SERVER_PASSWORD", "ab"}}, dir.path());
  EXPECT_EQ(run.status, 1) << run.err;
  // The port for the stations was free, yet the server must not come up without the web view it
  // was asked for.
  EXPECT_EQ(run.out.find("ready"), std::string::npos) << run.out;
  // A socket bound without listening cannot be traced to its program (a listening one is:
  // web_view_server_test.cpp).
  EXPECT_NE(run.err.find("the web view cannot listen on " + at +
                         ": Address already in use (another program holds it); stop it, or "
                         "choose another port (--http HOST:0 picks a free one)\n"),
            std::string::npos)
      << run.err;
}

// The counterpart for the port the stations connect to: no --http is given, so the refused address
// can only be that of --listen.
TEST(ExitStatusTest, AServerPortInUseSaysHowToPickAFreeOne) {
  ClosedTcpPort taken;
  ASSERT_GT(taken.port(), 0);
  ScratchDir dir;
  const ProgramRun run = RunProgram(
      "tktest_server", {"--listen", "127.0.0.1:" + std::to_string(taken.port()), "--db", "s.db"},
      {{"TKTEST_SERVER_PASSWORD", "ab"}}, dir.path());
  EXPECT_EQ(run.status, 1) << run.err;
  // The expected text runs over two lines, the system's reason and then the advice, so nothing may
  // be printed between them.
  EXPECT_NE(run.err.find("cannot listen on 127.0.0.1:" + std::to_string(taken.port()) +
                         ": Address already in use\ntktest_server: another program listens "
                         "there (a tktest_server already running?); --listen HOST:0 picks a "
                         "free port\n"),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace z5::e2e
