// tktest_panel: the operator's panel of one station, served on the station PC.
//
//   tktest_panel [--dir DIR] [--listen HOST:PORT] [--refresh SECONDS]
//
// DIR is the station's record directory (default: TKTEST_RECORD_DIR, else "runs"); HOST:PORT
// defaults to 127.0.0.1:8095, and port 0 picks a free one. Once it listens it prints
// "tktest_panel http://HOST:PORT/" and serves that page until it is stopped.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// (after windows.h, which it needs)
#include <shellapi.h>
#endif

#include "panel/page_server.h"
#include "panel/panel_page.h"

namespace {

constexpr const char* kUsage =
    "usage: tktest_panel [--dir DIR] [--listen HOST:PORT] [--refresh SECONDS]\n";

constexpr const char* kHelp =
    "\n"
    "The operator's panel: the station's latest run as a page on this PC.\n"
    "  --dir DIR          the station's record directory (default: the setting\n"
    "                     TKTEST_RECORD_DIR, else runs in the working directory)\n"
    "  --listen HOST:PORT where the page is served (default 127.0.0.1:8095; port 0 picks a\n"
    "                     free port)\n"
    "  --refresh SECONDS  how often the page reloads itself (1 to 3600, default 2)\n"
    "Prints \"tktest_panel http://HOST:PORT/ showing DIR\" once it listens and serves until it\n"
    "is stopped (Ctrl-C). A directory that does not exist yet is waited for (the station\n"
    "makes it at its first run). Exit status: 1 the address cannot be used or the directory\n"
    "cannot be read, 2 a bad command line or a directory that cannot be the station's.\n";

int Usage(const std::string& problem) {
  std::fprintf(stderr, "tktest_panel: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

#ifdef _WIN32
std::string Utf8(const wchar_t* wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  std::string text(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, &text[0], n, nullptr, nullptr);
  text.resize(static_cast<size_t>(n - 1));
  return text;
}
#endif

// The command line and TKTEST_RECORD_DIR as UTF-8 (on Windows read as the system's wide text,
// so that a directory named in any language is found).
std::vector<std::string> Arguments(int argc, char** argv) {
  std::vector<std::string> args;
#ifdef _WIN32
  (void)argv;
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 0; wide != nullptr && i < n; ++i) args.push_back(Utf8(wide[i]));
  if (wide != nullptr) LocalFree(wide);
  if (static_cast<int>(args.size()) != argc) args.clear();
#endif
  if (args.empty()) args.assign(argv, argv + argc);
  return args;
}

std::string RecordDirSetting() {
#ifdef _WIN32
  const wchar_t* value = _wgetenv(L"TKTEST_RECORD_DIR");
  return value != nullptr ? Utf8(value) : "";
#else
  const char* value = std::getenv("TKTEST_RECORD_DIR");
  return value != nullptr ? value : "";
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  SetConsoleOutputCP(CP_UTF8);
#endif
  const std::vector<std::string> args = Arguments(argc, argv);
  std::string dir = RecordDirSetting();
  if (dir.empty()) dir = "runs";
  std::string host = "127.0.0.1";
  int port = 8095;
  int refresh_s = 2;
  const int count = static_cast<int>(args.size());
  for (int i = 1; i < count; ++i) {
    const std::string arg = args[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (arg != "--dir" && arg != "--listen" && arg != "--refresh") {
      return Usage("unknown option " + arg + " (the options are --dir, --listen and --refresh)");
    }
    if (i + 1 >= count) return Usage("missing value after " + arg);
    const std::string value = args[++i];
    if (arg == "--dir") {
      dir = value;
    } else if (arg == "--listen") {
      const size_t colon = value.rfind(':');
      char* end = nullptr;
      const long p =
          colon == std::string::npos ? -1 : std::strtol(value.c_str() + colon + 1, &end, 10);
      if (colon == std::string::npos || colon + 1 == value.size() || end == nullptr ||
          *end != '\0' || p < 0 || p > 65535) {
        return Usage("--listen wants HOST:PORT, for example 127.0.0.1:8095, not \"" + value + "\"");
      }
      host = value.substr(0, colon);
      port = static_cast<int>(p);
    } else if (arg == "--refresh") {
      char* end = nullptr;
      const long s = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || s < 1 || s > 3600) {
        return Usage("--refresh wants 1 to 3600 seconds, not \"" + value + "\"");
      }
      refresh_s = static_cast<int>(s);
    }
  }
  // The directory as a whole path, so that the ready line and the page say which one it is
  // whatever the working directory was.
  std::error_code ec;
  const std::filesystem::path whole = std::filesystem::absolute(panel::PathOf(dir), ec);
  if (!ec) dir = panel::TextOf(whole.lexically_normal());
  // A directory that is not there yet is made by the station at its first run (one level), so
  // the panel waits for it; one that cannot be what the station writes to is refused.
  const std::filesystem::path where = panel::PathOf(dir);
  if (std::filesystem::exists(where, ec)) {
    if (!std::filesystem::is_directory(where, ec)) {
      std::fprintf(stderr,
                   "tktest_panel: %s is not a directory: give the station's record directory "
                   "(its TKTEST_RECORD_DIR) with --dir\n",
                   dir.c_str());
      return 2;
    }
    std::string problem;
    if (panel::NewestRecordFile(dir, &problem).empty() && problem.rfind("cannot read", 0) == 0) {
      std::fprintf(stderr, "tktest_panel: %s\n", problem.c_str());
      return 1;
    }
  } else if (!std::filesystem::is_directory(where.parent_path(), ec)) {
    std::fprintf(stderr,
                 "tktest_panel: neither %s nor the directory it would be made in exist: give "
                 "the station's record directory (its TKTEST_RECORD_DIR) with --dir\n",
                 dir.c_str());
    return 2;
  } else {
    std::fprintf(stderr,
                 "tktest_panel: %s does not exist yet; the station makes it at its first run "
                 "(if the station writes elsewhere, give its TKTEST_RECORD_DIR with --dir)\n",
                 dir.c_str());
  }
  panel::PageServer server;
  std::string error;
  if (!server.Listen(host, port, &error)) {
    std::fprintf(stderr, "tktest_panel: %s\n", error.c_str());
    return 1;
  }
  std::printf("tktest_panel http://%s:%d/ showing %s\n", host.c_str(), server.port(), dir.c_str());
  std::fflush(stdout);
  server.Serve([&](const std::string& path) {
    if (path != "/")
      return panel::PageAnswer{404, "text/plain; charset=utf-8", "no such page: the panel is /\n"};
    return panel::PageAnswer{200, "text/html; charset=utf-8",
                             panel::PanelPageForDirectory(dir, refresh_s)};
  });
  return 0;
}
