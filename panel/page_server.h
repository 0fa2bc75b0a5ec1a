// A small HTTP/1.1 server for one read-only page, on POSIX sockets or Winsock, in one thread:
// up to kMaxConnections connections read at once, one request per connection, bounded in size
// and time, so a slow or silent peer delays no other.
#pragma once

#include <functional>
#include <string>

namespace panel {

struct PageAnswer {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
};

// Answers GET or HEAD of a path (the request target without its query).
using PageHandler = std::function<PageAnswer(const std::string& path)>;

constexpr size_t kRequestHeadMaxBytes = 8192;
constexpr int kRequestReadTimeoutMs = 5000;
// Connections read at once; more wait in the listen queue.
constexpr size_t kMaxConnections = 32;

// The answer's bytes for a status and body, with the headers every answer carries (a strict
// content policy, no caching, no sniffing, Connection: close).
std::string AnswerBytes(const PageAnswer& answer, bool head_only);

// Parses a request head; fills *method and *path (without the query) or returns false.
bool ParseRequestLine(const std::string& head, std::string* method, std::string* path);

class PageServer {
 public:
  PageServer();
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Listens on host:port (port 0 picks a free one). False with *error in words.
  bool Listen(const std::string& host, int port, std::string* error);
  int port() const { return port_; }
  // Serves until the process ends.
  void Serve(const PageHandler& handler);

 private:
  void Answer(long long client, const std::string& head, const PageHandler& handler);
  long long listener_ = -1;
  int port_ = 0;
};

}  // namespace panel
