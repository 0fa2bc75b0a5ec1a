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
#include <string>

#include "panel/page_server.h"
#include "panel/panel_page.h"

namespace {

int Usage(const char* problem) {
  std::fprintf(stderr,
               "tktest_panel: %s\nusage: tktest_panel [--dir DIR] [--listen HOST:PORT] "
               "[--refresh SECONDS]\n",
               problem);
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
    if (i + 1 >= argc) return Usage(("missing value after " + arg).c_str());
    const std::string value = argv[++i];
    if (arg == "--dir") {
      dir = value;
    } else if (arg == "--listen") {
      const size_t colon = value.rfind(':');
      char* end = nullptr;
      const long p =
          colon == std::string::npos ? -1 : std::strtol(value.c_str() + colon + 1, &end, 10);
      if (colon == std::string::npos || end == nullptr || *end != '\0' || p < 0 || p > 65535) {
        return Usage("--listen wants HOST:PORT, for example 127.0.0.1:8095");
      }
      host = value.substr(0, colon);
      port = static_cast<int>(p);
    } else if (arg == "--refresh") {
      char* end = nullptr;
      const long s = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || s < 1 || s > 3600) return Usage("--refresh wants 1 to 3600 seconds");
      refresh_s = static_cast<int>(s);
    } else {
      return Usage(("unknown option " + arg).c_str());
    }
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
