// The web view's transport against clients that break its rules, over real loopback sockets:
// each bound on a request tried just inside and just outside, bodies refused before they are
// sent, the whole-request deadline against a client that trickles, the connection limits per
// address and in all, and the number of requests a connection may make.

#include "testserver/web/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/raw_http_client.h"

namespace tktest {
namespace {

using Millis = std::chrono::milliseconds;
using RawClient = testing_support::RawHttpClient;

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(HttpLimits limits) {
    server_ = std::make_unique<HttpServer>(limits, [this](const WebRequest& r) {
      ++answered_;
      return WebResponse::Of("text/plain", "page for " + r.peer + " " + r.path);
    });
    std::string error;
    ASSERT_TRUE(server_->Start("127.0.0.1", 0, &error)) << error;
  }
  static std::string Get(const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
  }

  std::unique_ptr<HttpServer> server_;
  std::atomic<int> answered_{0};
};

TEST_F(HttpServerTest, EachBoundOnARequestHoldsJustOutsideAndNotInside) {
  HttpLimits limits;
  limits.max_request_line = 100;
  limits.max_headers = 10;
  limits.max_header_bytes = 400;
  Start(limits);
  // "GET " + target + " HTTP/1.1" is the request line; "Host: x\r\n" is one header of 9 bytes.
  auto target = [](size_t line) { return "/" + std::string(line - 4 - 9 - 1, 'a'); };
  auto headers = [](int count, size_t each) {
    std::string h;
    for (int i = 0; i < count; ++i)
      h += "X-" + std::to_string(i % 10) + ": " + std::string(each - 7, 'v') + "\r\n";
    return h;
  };
  const struct {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"request line at the bound", Get(target(100)), 200},
      {"request line one over", Get(target(101)), 414},
      {"headers at the count", Get("/", headers(9, 20)), 200},
      {"one header too many", Get("/", headers(10, 20)), 431},
      {"header bytes at the bound", Get("/", headers(1, 391)), 200},
      {"header bytes one over", Get("/", headers(1, 392)), 431},
      {"a body announced on a GET", Get("/", "Content-Length: 1\r\n"), 413},
      {"a chunked body on a GET", Get("/", "Transfer-Encoding: chunked\r\n"), 413},
      {"a body announced on a HEAD", "HEAD / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n",
       413},
      {"an empty body on a GET", Get("/", "Content-Length: 0\r\n"), 200},
  };
  for (const auto& c : cases) {
    const int before = answered_;
    RawClient client;
    ASSERT_TRUE(client.Connect(server_->port())) << c.what;
    ASSERT_TRUE(client.Send(c.request)) << c.what;
    EXPECT_EQ(client.Status(5000, c.request.rfind("HEAD", 0) != 0), c.status) << c.what << "\n"
                                                                              << client.head();
    // A refused request never reaches a page, and its connection is closed.
    EXPECT_EQ(answered_ - before, c.status == 200 ? 1 : 0) << c.what;
    if (c.status != 200) {
      EXPECT_TRUE(client.Closed()) << c.what;
    }
  }
}

TEST_F(HttpServerTest, ABodyIsRefusedBeforeItIsSentAndNeverRead) {
  Start(HttpLimits{});
  for (const char* method : {"GET", "POST"}) {
    RawClient client;
    ASSERT_TRUE(client.Connect(server_->port()));
    // A gigabyte announced, with "Expect: 100-continue" as a polite client asks first.
    ASSERT_TRUE(client.Send(std::string(method) +
                            " / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n"
                            "Expect: 100-continue\r\n\r\n"));
    // The answer comes before a byte of the body is sent (for a POST, the page's own: here any
    // page answers), and the connection closes.
    EXPECT_EQ(client.Status(), std::string(method) == "GET" ? 413 : 200) << client.head();
    EXPECT_NE(client.head().find("Connection: close"), std::string::npos) << client.head();
    EXPECT_TRUE(client.Closed());
  }
}

TEST_F(HttpServerTest, AClientThatTricklesItsRequestIsCutAtTheWholeRequestsDeadline) {
  HttpLimits limits;
  limits.request_time = Millis(1000);
  Start(limits);
  RawClient trickle, idle, good;
  ASSERT_TRUE(trickle.Connect(server_->port()));
  ASSERT_TRUE(idle.Connect(server_->port()));
  ASSERT_TRUE(trickle.Send("GET / HTTP/1.1\r\n"));
  // A header line every 100 ms keeps any per-read time-out from firing; 60 of them take six
  // times the request's deadline.
  int sent = 0;
  for (; sent < 60 && trickle.Send("X-Slow: 1\r\n"); ++sent) {
    std::this_thread::sleep_for(Millis(100));
  }
  EXPECT_LT(sent, 60) << "the trickling request was never cut";
  EXPECT_TRUE(trickle.Closed(1000));
  EXPECT_TRUE(idle.Closed(1000));
  EXPECT_EQ(answered_, 0);
  // A kept-alive connection gets the request's whole time again after each answer.
  ASSERT_TRUE(good.Connect(server_->port()));
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(Millis(600));  // more than half the deadline, each time
    ASSERT_TRUE(good.Send(Get("/")));
    EXPECT_EQ(good.Status(), 200) << i;
  }
  EXPECT_TRUE(good.Closed(3000));
}

TEST_F(HttpServerTest, ConnectionsBeyondTheLimitPerAddressAreClosedAndBeyondTheTotalWait) {
  HttpLimits limits;
  limits.max_connections_per_address = 3;
  limits.max_connections = 8;
  limits.threads = 1;  // the total is shared among the threads; one keeps it exact
  limits.request_time = Millis(30000);
  Start(limits);
  std::vector<std::unique_ptr<RawClient>> held;
  auto open_from = [&](const std::string& source) {
    held.push_back(std::make_unique<RawClient>());
    return held.back()->Connect(server_->port(), source);
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(open_from("127.0.0.2"));
  // The fourth from that address is closed; another address is served meanwhile.
  ASSERT_TRUE(open_from("127.0.0.2"));
  EXPECT_TRUE(held.back()->Closed(2000));
  held.pop_back();
  for (int i = 0; i < 3; ++i) {
    RawClient other;
    ASSERT_TRUE(other.Connect(server_->port(), "127.0.0.3"));
    ASSERT_TRUE(other.Send(Get("/")));
    EXPECT_EQ(other.Status(), 200);
  }
  // Five more from other addresses fill the eight; the ninth waits, unanswered, whoever sends
  // it, until one of them goes.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(open_from("127.0.1." + std::to_string(i + 1)));
  RawClient ninth;
  ASSERT_TRUE(ninth.Connect(server_->port(), "127.0.2.1"));
  ASSERT_TRUE(ninth.Send(Get("/")));
  EXPECT_EQ(ninth.Status(1000), 0);
  const int before = answered_;
  held.front().reset();
  EXPECT_EQ(ninth.Status(), 200);
  EXPECT_EQ(answered_, before + 1);
}

TEST_F(HttpServerTest, AConnectionMakesABoundedNumberOfRequestsAndSeesItsPeerAndPath) {
  HttpLimits limits;
  limits.max_requests_per_connection = 3;
  Start(limits);
  RawClient client;
  ASSERT_TRUE(client.Connect(server_->port(), "127.0.0.7"));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(client.Send(Get("/device/%34%37?x=1")));
    EXPECT_EQ(client.Status(), 200) << i;
    EXPECT_EQ(client.head().find("Connection: close") != std::string::npos, i == 3)
        << client.head();
  }
  EXPECT_TRUE(client.Closed());
  EXPECT_EQ(answered_, 3);
}

TEST(HttpListenTest, APortThatIsTakenIsRefusedAndTheErrorSaysWhoHoldsIt) {
  HttpServer first(HttpLimits{}, [](const WebRequest&) { return WebResponse::Html("first"); });
  std::string error;
  ASSERT_TRUE(first.Start("127.0.0.1", 0, &error)) << error;
  for (const char* host : {"127.0.0.1", "0.0.0.0"}) {
    HttpServer second(HttpLimits{}, [](const WebRequest&) { return WebResponse::Html("second"); });
    EXPECT_FALSE(second.Start(host, first.port(), &error)) << host;
    EXPECT_NE(error.find(":" + std::to_string(first.port()) + ": Address already in use"),
              std::string::npos)
        << error;
    // This very process holds it.
    EXPECT_NE(error.find("(pid " + std::to_string(getpid()) + "))"), std::string::npos) << error;
  }
  EXPECT_EQ(
      PortHolder(first.port()).find("(pid " + std::to_string(getpid()) + ")") != std::string::npos,
      true);
  HttpServer bad(HttpLimits{}, [](const WebRequest&) { return WebResponse::Html(""); });
  EXPECT_FALSE(bad.Start("not-an-address.invalid", 0, &error));
  EXPECT_NE(error.find("cannot listen on not-an-address.invalid:0"), std::string::npos) << error;
}

}  // namespace
}  // namespace tktest
