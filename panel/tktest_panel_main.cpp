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

}  // namespace

int main(int argc, char** argv) {
  const char* from_env = std::getenv("TKTEST_RECORD_DIR");
  std::string dir = from_env != nullptr && *from_env != '\0' ? from_env : "runs";
  std::string host = "127.0.0.1";
  int port = 8095;
  int refresh_s = 2;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (arg != "--dir" && arg != "--listen" && arg != "--refresh") {
      return Usage("unknown option " + arg + " (the options are --dir, --listen and --refresh)");
    }
    if (i + 1 >= argc) return Usage("missing value after " + arg);
    const std::string value = argv[++i];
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
  const std::filesystem::path whole = std::filesystem::absolute(dir, ec);
  if (!ec) dir = whole.lexically_normal().string();
  // A directory that is not there yet is made by the station at its first run (one level), so
  // the panel waits for it; one that cannot be what the station writes to is refused.
  const std::filesystem::path where(dir);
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
