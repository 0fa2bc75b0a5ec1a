// The web view's HTTP transport, made to face hostile clients: one event loop (GNU
// libmicrohttpd, a few polling threads) carries every connection, so idle or slow clients cost
// a descriptor and a bounded buffer each, never a thread. Everything a client controls is
// bounded before it is read:
//   - a request line and headers of bounded size and count (414, 431), read into a buffer of
//     fixed size per connection;
//   - no body for GET and HEAD (413), and no body is ever read: a request that announces one is
//     answered (413, or 405 for another method) and its connection closed;
//   - a whole request within a deadline from its first byte's connection (or the end of the
//     previous answer on a kept-alive one), however slowly its bytes arrive; an answer written
//     within its own deadline (a streamed answer within that time of each piece it writes, so
//     a long download that moves is not cut, and one the client stops reading is); a bounded
//     number of requests per connection;
//   - connections per client address (beyond it a connection is closed at once) and in all
//     (beyond it a new connection waits in the listening queue until one goes).
// The requests themselves are answered by a function of a WebRequest (web_routes.h).
//
// The listening socket refuses an address and port another socket holds (no SO_REUSEPORT),
// and the error says which program holds it when this user may see it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "testserver/web/web_routes.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace tktest {

struct HttpLimits {
  size_t max_request_line = 8192;                // the method, target and version: 414 beyond
  size_t max_header_bytes = 8192;                // every header line together: 431 beyond
  size_t max_headers = 100;                      // 431 beyond
  std::chrono::milliseconds request_time{5000};  // the whole request, its headers' end included
  std::chrono::milliseconds answer_time{10000};  // to write the answer once it is made
  unsigned max_requests_per_connection = 50;
  unsigned max_connections = 512;
  unsigned max_connections_per_address = 32;
  unsigned threads = 4;
};

class HttpServer {
 public:
  using Answerer = std::function<WebResponse(const WebRequest&)>;
  // The answer to a request the transport refuses itself (414, 431, 413), in the form of the
  // pages' errors (WebRoutes::Error); plain text when not given.
  using Refuser = std::function<WebResponse(const WebRequest&, int status, const std::string&)>;

  HttpServer(HttpLimits limits, Answerer answer, Refuser refuse = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on host:port (port 0: a free one) and serves on threads of its own. False and
  // *error when the address cannot be used.
  bool Start(const std::string& host, int port, std::string* error);
  void Stop();
  int port() const { return port_; }

  // Libmicrohttpd's callbacks (public for them alone).
  struct Connection;
  void Opened(MHD_Connection* connection, void** context);
  void Closed(void** context);
  void* RequestStarted(const char* uri, MHD_Connection* connection);
  int Request(MHD_Connection* connection, const char* method, size_t* upload_size, void** call);
  void RequestEnded(MHD_Connection* connection);
  struct Streaming;
  // A piece of a streamed answer went out on the connection.
  void Progressed(Connection* c);

 private:
  int Answer(MHD_Connection* connection, WebRequest request, bool close_after);
  int Queue(MHD_Connection* connection, const WebResponse& response, bool close_after);
  void Watch();

  const HttpLimits limits_;
  const Answerer answer_;
  const Refuser refuse_;
  MHD_Daemon* daemon_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;

  // Every open connection and the time by which it must be done with its current request or
  // answer; the watcher shuts down those past it.
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::unordered_map<Connection*, std::chrono::steady_clock::time_point> deadlines_;
  std::thread watcher_;
};

// A listening TCP socket on host:port (IPv4 or IPv6, as host reads), with SO_REUSEADDR and
// without SO_REUSEPORT, so that a port another socket listens on is refused. -1 and *error
// (saying what holds the port, when it can be found) when it cannot be opened.
int ListenOn(const std::string& host, int port, std::string* error);
// "PROGRAM (pid N)" of the process that listens on the TCP port, when this user can see it;
// "" otherwise.
std::string PortHolder(int port);

}  // namespace tktest
