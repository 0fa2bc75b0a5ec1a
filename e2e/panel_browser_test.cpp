// The operator's panel as the operator sees it: tktest_panel serving the record directory of a
// real station run (tktest_final against z5sim and tktest_server, all processes), the station
// held still (SIGSTOP) once its progress file names a row past the first few, the page rendered
// in headless Chromium and its DOM checked for the running row and how far the run is, the
// page seen reloading itself, then the run let go and the big PASSED checked, and a failing
// board's FAILED with its rows and explanations. Also tktest_panel's answers to the command
// lines and directories a newcomer gives it. The browser tests are skipped where Chromium is
// missing.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/headless_chromium.h"
#include "e2e/process.h"
#include "e2e/whole_bench.h"

namespace z5::e2e {
namespace {

using Millis = std::chrono::milliseconds;

constexpr const char* kPanelChromium = kChromiumPath;
constexpr const char* kPanelPassword = "9A7E1";

const std::vector<std::string> kPanelSettings = {
    "TKM_USB_ENDPOINT",   "TKM_TCP_PORT",           "TKM_TIMEOUT_MS",           "TKM_RECONNECT_MS",
    "TKTEST_SERVER",      "TKTEST_SERVER_PASSWORD", "TKTEST_SERVER_TIMEOUT_MS", "TKTEST_METER_PORT",
    "TKTEST_EXIT_STATUS", "TKTEST_RECORD_DIR"};

std::string PanelScenario(const std::string& name) {
  return std::string(Z5_SOURCE_DIR) + "/sim/scenarios/" + name + ".json";
}

// Starts tktest_panel with args; its URL once it printed its ready line, "" otherwise.
std::string StartPanel(Process* panel, const std::vector<std::string>& args,
                       const std::string& working_dir = "") {
  ProcessOptions o;
  o.path = BinPath("tktest_panel");
  o.args = args;
  o.working_dir = working_dir;
  o.unset_env = {"TKTEST_RECORD_DIR"};
  std::string error, line;
  if (!panel->Start(o, &error)) {
    ADD_FAILURE() << error;
    return "";
  }
  if (!panel->WaitForLine("tktest_panel http://", Millis(20000), &line)) {
    ADD_FAILURE() << "tktest_panel not ready: " << panel->Stderr();
    return "";
  }
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"((http://\S+/) showing )"))) {
    ADD_FAILURE() << "ready line: " << line;
    return "";
  }
  return m[1];
}

// The DOM Chromium rendered of url (--dump-dom).
std::optional<std::string> PanelDom(const std::string& url, const ScratchDir& profile) {
  return HeadlessChromium({"--dump-dom", url}, profile);
}

// A page's text as read: tags gone, the references that matter here read, spaces folded.
std::string PanelText(const std::string& dom) {
  std::string text = std::regex_replace(dom, std::regex("<[^>]*>"), " ");
  text = std::regex_replace(text, std::regex("&lt;"), "<");
  text = std::regex_replace(text, std::regex("&gt;"), ">");
  text = std::regex_replace(text, std::regex("&quot;"), "\"");
  text = std::regex_replace(text, std::regex("&#39;"), "'");
  text = std::regex_replace(text, std::regex("&amp;"), "&");
  return std::regex_replace(text, std::regex("\\s+"), " ");
}

std::string Folded(const std::string& text) {
  return std::regex_replace(text, std::regex("\\s+"), " ");
}

// The station's progress file in dir, parsed, or null when there is none (yet, or any more).
nlohmann::json ProgressIn(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() < 8 || name.compare(name.size() - 8, 8, ".running") != 0) continue;
    std::ifstream in(e.path());
    nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (!j.is_discarded()) return j;
  }
  return nullptr;
}

// The newest finished record of dir.
nlohmann::json NewestRecordIn(const std::string& dir) {
  std::filesystem::path newest;
  std::filesystem::file_time_type when{};
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() != ".json") continue;
    if (newest.empty() || e.last_write_time() > when) {
      newest = e.path();
      when = e.last_write_time();
    }
  }
  if (newest.empty()) return nullptr;
  std::ifstream in(newest);
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  j["file_name"] = newest.filename().string();
  return j;
}

// A bench for one station run at a time in dir: the server, the simulated device and the
// files the final test reads. Everything it started is stopped with it.
class PanelBench {
 public:
  explicit PanelBench(const ScratchDir& dir) : dir_(dir) {}

  bool StartServer() {
    ProcessOptions so;
    so.path = BinPath("tktest_server");
    so.args = {"--listen", "127.0.0.1:0", "--db", dir_.File("server.db")};
    so.env = {{"TKTEST_SERVER_PASSWORD", kPanelPassword}};
    std::string error, line;
    if (!server_.Start(so, &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    if (!server_.WaitForLine("tktest_server ready port=", Millis(20000), &line)) {
      ADD_FAILURE() << "tktest_server not ready: " << server_.Stderr();
      return false;
    }
    server_port_ = line.substr(std::strlen("tktest_server ready port="));
    return MakeBenchImages(dir_);
  }

  // Starts z5sim with the scenario and tktest_final against it (not waiting for its end).
  bool StartStation(const std::string& scenario) {
    sim_ = std::make_unique<Process>();
    station_ = std::make_unique<Process>();
    ProcessOptions mo;
    mo.path = BinPath("z5sim");
    mo.args = {"--scenario", scenario, "--usb",    "127.0.0.1:0",
               "--net-port", "0",      "--timing", "fast"};
    std::string error, ready;
    if (!sim_->Start(mo, &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    if (!sim_->WaitForLine(std::regex(R"(^z5sim ready usb=)"), Millis(20000), &ready)) {
      ADD_FAILURE() << "z5sim not ready: " << sim_->Stderr();
      return false;
    }
    std::smatch m;
    std::regex_search(ready, m, std::regex(R"(usb=(\S+) eth=(\S+):(\d+) wifi=(\S+):)"));
    dir_.Write("TKTestZ5.cfg", "SSID:Z5Bench\nPASS:z5bench-wifi\nWireless_IP:" + m[4].str() +
                                   "\nWireless_SubNet:255.0.0.0\nWireless_Gateway:127.0.0.1\n"
                                   "Wireless_DHCP:0\nEthernet_IP:" +
                                   m[2].str() + "\nEthernet_DHCP:0\n");
    ProcessOptions po;
    po.path = BinPath("tktest_final");
    po.working_dir = dir_.path();
    po.unset_env = kPanelSettings;
    po.env = {{"TKM_USB_ENDPOINT", m[1]},
              {"TKM_TCP_PORT", m[3]},
              {"TKTEST_SERVER", "127.0.0.1:" + server_port_},
              {"TKTEST_SERVER_PASSWORD", kPanelPassword},
              // The station is held still for seconds in the middle of an exchange: its bounds
              // on the device's and the server's answers must outlast that.
              {"TKM_TIMEOUT_MS", "120000"},
              {"TKTEST_SERVER_TIMEOUT_MS", "120000"}};
    po.stdin_text = "\n";
    if (!station_->Start(po, &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    return true;
  }

  // Waits (bounded) for the station's end, then stops the device; its output.
  std::string FinishStation() {
    std::optional<int> status;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (!(status = station_->WaitForExit(Millis(50))) &&
           std::chrono::steady_clock::now() < deadline) {
      server_.Pump();
      sim_->Pump();
    }
    if (!status) {
      ADD_FAILURE() << "tktest_final still running:\n" << station_->Stdout();
      station_->Terminate();
    }
    sim_->Terminate();
    return station_->Stdout();
  }

  Process& station() { return *station_; }
  Process& server() { return server_; }
  Process& sim() { return *sim_; }

  ~PanelBench() {
    if (station_ && station_->running()) {
      kill(station_->pid(), SIGCONT);
      station_->Terminate();
    }
  }

 private:
  const ScratchDir& dir_;
  Process server_;
  std::string server_port_;
  std::unique_ptr<Process> sim_;
  std::unique_ptr<Process> station_;
};

// Stands between the browser and the panel and counts the page's requests, so that a reload
// the page makes on its own is seen.
class CountingProxy {
 public:
  explicit CountingProxy(int panel_port) : client_("127.0.0.1", panel_port) {
    server_.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      auto answer = client_.Get("/");
      if (!answer) {
        res.status = 502;
        return;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        last_body_ = answer->body;
      }
      ++requests_;
      res.status = answer->status;
      res.set_content(answer->body, answer->get_header_value("Content-Type"));
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~CountingProxy() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int requests() const { return requests_; }
  std::string last_body() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_body_;
  }

 private:
  httplib::Client client_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::string last_body_;
};

class PanelBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kPanelChromium, X_OK) != 0) {
      GTEST_SKIP() << "Chromium not found at " << kPanelChromium
                   << " (Debian package chromium; tools/test installs it): the panel's browser "
                      "test is skipped";
    }
  }
};

TEST_F(PanelBrowserTest, ARealRunShowsItsRunningRowWhileItGoesThenItsVerdict) {
  ScratchDir bench_dir, profile;
  std::filesystem::create_directories(bench_dir.File("runs"));
  Process panel;
  const std::string url = StartPanel(
      &panel, {"--dir", bench_dir.File("runs"), "--listen", "127.0.0.1:0", "--refresh", "1"});
  ASSERT_FALSE(url.empty());

  // Before any run: said plainly.
  std::optional<std::string> dom = PanelDom(url, profile);
  ASSERT_TRUE(dom);
  EXPECT_NE(PanelText(*dom).find("NO RUN YET No run on this station yet"), std::string::npos)
      << *dom;

  PanelBench bench(bench_dir);
  ASSERT_TRUE(bench.StartServer());
  ASSERT_TRUE(bench.StartStation(PanelScenario("provisioned_standard")));

  // Held still once its progress names a row past the first few.
  nlohmann::json progress;
  int running_at = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (running_at < 0 && bench.station().running() &&
         std::chrono::steady_clock::now() < deadline) {
    progress = ProgressIn(bench_dir.File("runs"));
    if (progress.is_object()) {
      for (const auto& row : progress["rows"]) {
        if (row["status"] == "Running" && row["position"].get<int>() >= 5) {
          running_at = row["position"];
        }
      }
    }
    if (running_at >= 0) {
      ASSERT_EQ(kill(bench.station().pid(), SIGSTOP), 0);
    } else {
      bench.station().Pump();
      std::this_thread::sleep_for(Millis(2));
    }
  }
  ASSERT_GE(running_at, 0) << "no progress file named a running row past the fifth:\n"
                           << bench.station().Stdout();
  // The file as the stopped station left it (it may have begun one more row meanwhile).
  std::this_thread::sleep_for(Millis(100));
  progress = ProgressIn(bench_dir.File("runs"));
  ASSERT_TRUE(progress.is_object());
  std::string running_name;
  int done = 0;
  running_at = -1;
  const int count = static_cast<int>(progress["rows"].size());
  for (const auto& row : progress["rows"]) {
    if (row["status"] == "Running") {
      running_name = row["name"];
      running_at = row["position"];
    } else if (row["status"] != "-") {
      ++done;
    }
  }
  ASSERT_GE(running_at, 5) << progress.dump(1);

  dom = PanelDom(url, profile);
  ASSERT_TRUE(dom);
  const std::string text = PanelText(*dom);
  EXPECT_NE(dom->find("<div id=\"verdict\" class=\"running\">RUNNING</div>"), std::string::npos)
      << *dom;
  EXPECT_NE(dom->find("<span id=\"running-row\">" + running_name + "</span>"), std::string::npos)
      << running_name << "\n"
      << *dom;
  EXPECT_NE(text.find("Row " + std::to_string(running_at + 1) + " of " + std::to_string(count) +
                      ": " + Folded(running_name)),
            std::string::npos)
      << text;
  EXPECT_NE(dom->find("<progress id=\"progress\" value=\"" + std::to_string(done) + "\" max=\"" +
                      std::to_string(count) + "\">"),
            std::string::npos)
      << *dom;
  EXPECT_NE(dom->find("<meta http-equiv=\"refresh\" content=\"1\">"), std::string::npos) << *dom;
  EXPECT_EQ(dom->find("<script"), std::string::npos) << *dom;

  // It reloads itself: a browser left on the page asks for it again and again.
  {
    CountingProxy proxy(std::stoi(url.substr(url.rfind(':') + 1)));
    Process chromium;
    ProcessOptions o;
    o.path = kPanelChromium;
    o.args = {"--headless",
              "--no-sandbox",
              "--disable-gpu",
              "--no-first-run",
              "--user-data-dir=" + profile.path(),
              "--disable-extensions",
              "--remote-debugging-port=0",
              proxy.url()};
    std::string error;
    ASSERT_TRUE(chromium.Start(o, &error)) << error;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (proxy.requests() < 3 && std::chrono::steady_clock::now() < until) {
      chromium.Pump(Millis(100));
    }
    chromium.Terminate();
    EXPECT_GE(proxy.requests(), 3) << "the page did not reload itself";
    EXPECT_NE(proxy.last_body().find("<span id=\"running-row\">" + running_name + "</span>"),
              std::string::npos)
        << proxy.last_body();
  }

  // Let go, the run ends: the big PASSED, and no progress file.
  ASSERT_EQ(kill(bench.station().pid(), SIGCONT), 0);
  const std::string out = bench.FinishStation();
  ASSERT_NE(out.find("** Passed **"), std::string::npos) << out;
  EXPECT_TRUE(ProgressIn(bench_dir.File("runs")).is_null());
  const nlohmann::json passed = NewestRecordIn(bench_dir.File("runs"));
  ASSERT_TRUE(passed.is_object());
  dom = PanelDom(url, profile);
  ASSERT_TRUE(dom);
  EXPECT_NE(dom->find("<div id=\"verdict\" class=\"passed\">PASSED</div>"), std::string::npos)
      << *dom;
  EXPECT_NE(dom->find("#verdict{font-size:12vw"), std::string::npos) << *dom;
  EXPECT_EQ(dom->find("id=\"failing\""), std::string::npos) << *dom;
  EXPECT_EQ(dom->find("running-row"), std::string::npos) << *dom;
  EXPECT_NE(dom->find(passed["file_name"].get<std::string>()), std::string::npos) << *dom;

  // A board with a bad calibration on the same station: FAILED, with each row that did not
  // pass, its message and its explanation.
  ASSERT_TRUE(bench.StartStation(PanelScenario("fault_bad_calibration")));
  const std::string failed_out = bench.FinishStation();
  ASSERT_NE(failed_out.find("** Failed **"), std::string::npos) << failed_out;
  const nlohmann::json failed = NewestRecordIn(bench_dir.File("runs"));
  ASSERT_EQ(failed["verdict"], "Failed");
  dom = PanelDom(url, profile);
  ASSERT_TRUE(dom);
  const std::string failed_text = PanelText(*dom);
  EXPECT_NE(dom->find("<div id=\"verdict\" class=\"failed\">FAILED</div>"), std::string::npos)
      << *dom;
  int failing = 0;
  for (const auto& row : failed["rows"]) {
    const std::string status = row["status"];
    if (status == "Passed" || status == "Skipped" || status == "-") continue;
    ++failing;
    std::string shown = Folded(row["name"].get<std::string>() + " " + status + " " +
                               row["message"].get<std::string>());
    if (row["explanation"].is_string()) shown += " " + Folded(row["explanation"]);
    EXPECT_NE(failed_text.find(shown), std::string::npos) << shown << "\n" << failed_text;
  }
  EXPECT_GE(failing, 1);
  EXPECT_EQ(std::regex_search(*dom, std::regex("class=\"failing-row\"")), failing > 0);
  EXPECT_EQ(panel.Terminate(), 128 + SIGTERM);
}

// A port held by the test (bound, not listening) for as long as it lives.
class HeldPort {
 public:
  explicit HeldPort(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd_ >= 0) bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~HeldPort() {
    if (fd_ >= 0) close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

 private:
  int fd_ = -1;
};

// What a newcomer may give tktest_panel, and what it answers: each failure says what to do.
TEST(PanelProgramTest, EachWrongStartSaysWhatToDo) {
  ScratchDir dir;
  dir.Write("a_file", "x");
  ClosedTcpPort taken;
  ASSERT_GT(taken.port(), 0);
  const std::string held = "127.0.0.1:" + std::to_string(taken.port());
  // With no arguments the panel wants runs/ here and port 8095: the port is held (by this
  // test, or by whatever already has it) and runs/ is not there yet.
  HeldPort default_port(8095);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> says;  // on standard error
  };
  const std::vector<Case> cases = {
      {"no arguments", {}, 1, {"runs does not exist yet; the station makes it", "holds the port"}},
      {"a file for the directory",
       {"--dir", dir.File("a_file"), "--listen", "127.0.0.1:0"},
       2,
       {"is not a directory: give the station's record directory"}},
      {"a directory whose parent is missing",
       {"--dir", dir.File("no/such/runs"), "--listen", "127.0.0.1:0"},
       2,
       {"neither", "nor the directory it would be made in exist"}},
      {"a taken port",
       {"--dir", dir.path(), "--listen", held},
       1,
       {"another program (perhaps another tktest_panel) holds the port", "port 0 picks a free"}},
      {"an address of another PC",
       {"--dir", dir.path(), "--listen", "192.0.2.1:0"},
       1,
       {"is not an address of this PC"}},
      {"a port without a host", {"--listen", "8095"}, 2, {"--listen wants HOST:PORT"}},
      {"a host name", {"--dir", dir.path(), "--listen", "panel-pc:0"}, 1, {"not an IPv4"}},
      {"no refresh", {"--refresh", "0"}, 2, {"--refresh wants 1 to 3600 seconds"}},
      {"an option of another program", {"--db", "x"}, 2, {"unknown option --db"}},
      {"an option without its value", {"--dir"}, 2, {"missing value after --dir"}},
  };
  for (const Case& c : cases) {
    ProcessOptions o;
    o.path = BinPath("tktest_panel");
    o.args = c.args;
    o.working_dir = dir.path();
    o.unset_env = {"TKTEST_RECORD_DIR"};
    const FinishedRun run = RunToEnd(o, Millis(20000));
    EXPECT_EQ(run.status, c.status) << c.what << ": " << run.err;
    for (const std::string& part : c.says) {
      EXPECT_NE(Folded(run.err).find(part), std::string::npos) << c.what << ": " << run.err;
    }
    EXPECT_EQ(run.out, "") << c.what;
  }
}

// A directory that is not there yet is waited for: the page says so until the station makes
// it, then shows its runs.
TEST(PanelProgramTest, ADirectoryNotMadeYetIsShownOnceTheStationMakesIt) {
  ScratchDir dir;
  Process panel;
  const std::string url = StartPanel(&panel, {"--listen", "127.0.0.1:0"}, dir.path());
  ASSERT_FALSE(url.empty());
  EXPECT_NE(panel.Stdout().find("showing " + dir.File("runs")), std::string::npos)
      << panel.Stdout();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  // A connection that sends nothing (as a browser's speculative one) holds up no request.
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  httplib::Client client("127.0.0.1", port);
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("does not exist (yet): the station makes it at its first run"),
            std::string::npos)
      << page->body;
  std::filesystem::create_directories(dir.File("runs"));
  page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find(">NO RUN YET</div>"), std::string::npos) << page->body;
  dir.Write(
      "runs/00000000000000aa.running",
      R"({"schema": "z5-run-record", "verdict": "Running", "rows": [)"
      R"({"name": "Open Tarvik", "status": "Passed"}, {"name": "DAC", "status": "Running"}]})");
  page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("Row 2 of 2: <span id=\"running-row\">DAC</span>"), std::string::npos)
      << page->body;
  EXPECT_EQ(client.Get("/other")->status, 404);
  // Every request above was answered while the silent connection waited; the panel lets it go
  // once its time for a request is over.
  char byte = 0;
  EXPECT_EQ(recv(silent, &byte, 1, MSG_DONTWAIT), -1) << "the silent connection ended early";
  timeval limit{30, 0};
  setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  EXPECT_EQ(recv(silent, &byte, 1, 0), 0) << "the silent connection was not ended";
  close(silent);
  EXPECT_EQ(panel.Terminate(), 128 + SIGTERM);
}

}  // namespace
}  // namespace z5::e2e
