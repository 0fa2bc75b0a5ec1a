#include "panel/page_server.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using SocketHandle = SOCKET;
using AddressLength = int;
#define PANEL_CLOSE closesocket
#else
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
using SocketHandle = int;
using AddressLength = socklen_t;
#define PANEL_CLOSE close
#endif

namespace panel {
namespace {

const char* StatusWords(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Internal Server Error";
  }
}

// Waits at most ms for the socket to be readable (or writable).
bool WaitFor(SocketHandle s, bool write, int ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  const int n =
      select(static_cast<int>(s) + 1, write ? nullptr : &set, write ? &set : nullptr, nullptr, &tv);
  return n > 0;
}

void SendAll(SocketHandle s, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    if (!WaitFor(s, true, kRequestReadTimeoutMs)) return;
    const int n = send(s, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

std::string AnswerBytes(const PageAnswer& answer, bool head_only) {
  std::string out =
      "HTTP/1.1 " + std::to_string(answer.status) + " " + StatusWords(answer.status) + "\r\n";
  out += "Content-Type: " + answer.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  out +=
      "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
      "frame-ancestors 'none'; form-action 'none'; base-uri 'none'\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "Cache-Control: no-store\r\n"
      "Connection: close\r\n\r\n";
  if (!head_only) out += answer.body;
  return out;
}

bool ParseRequestLine(const std::string& head, std::string* method, std::string* path) {
  const size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const size_t a = line.find(' ');
  if (a == std::string::npos || a == 0) return false;
  const size_t b = line.find(' ', a + 1);
  if (b == std::string::npos || b == a + 1) return false;
  if (line.compare(b + 1, 5, "HTTP/") != 0) return false;
  *method = line.substr(0, a);
  std::string target = line.substr(a + 1, b - a - 1);
  const size_t query = target.find('?');
  if (query != std::string::npos) target.resize(query);
  if (target.empty() || target[0] != '/') return false;
  *path = target;
  return true;
}

PageServer::PageServer() {
#ifdef _WIN32
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
#endif
}

PageServer::~PageServer() {
  if (listener_ >= 0) PANEL_CLOSE(static_cast<SocketHandle>(listener_));
#ifdef _WIN32
  WSACleanup();
#endif
}

bool PageServer::Listen(const std::string& host, int port, std::string* error) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<unsigned short>(port));
  const std::string numeric = host == "localhost" ? "127.0.0.1" : host;
  if (inet_pton(AF_INET, numeric.c_str(), &address.sin_addr) != 1) {
    *error = "not an IPv4 address: " + host +
             " (give one such as 127.0.0.1 for this PC only, or 0.0.0.0 for every network)";
    return false;
  }
  const SocketHandle s = socket(AF_INET, SOCK_STREAM, 0);
#ifdef _WIN32
  if (s == INVALID_SOCKET) {
#else
  if (s < 0) {
#endif
    *error = "cannot make a socket";
    return false;
  }
#ifdef _WIN32
  // No other program may bind the same port while the panel holds it.
  const BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
             sizeof exclusive);
#else
  const int yes = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 16) != 0) {
#ifdef _WIN32
    const int err = WSAGetLastError();
    const bool in_use = err == WSAEADDRINUSE || err == WSAEACCES;
    const bool not_here = err == WSAEADDRNOTAVAIL;
#else
    const int err = errno;
    const bool in_use = err == EADDRINUSE;
    const bool not_here = err == EADDRNOTAVAIL;
#endif
    PANEL_CLOSE(s);
    const std::string where = host + ":" + std::to_string(port);
    if (in_use) {
      *error = "cannot listen on " + where +
               ": another program (perhaps another tktest_panel) holds the port; stop it, or "
               "give another port with --listen " +
               host + ":PORT (port 0 picks a free one)";
    } else if (not_here) {
      *error = "cannot listen on " + where + ": " + host +
               " is not an address of this PC; 127.0.0.1 serves this PC only, 0.0.0.0 every "
               "network it is on";
    } else {
      *error = "cannot listen on " + where + " (error " + std::to_string(err) +
               "): ports below 1024 may need administrator rights; give another port with "
               "--listen " +
               host + ":PORT (port 0 picks a free one)";
    }
    return false;
  }
  AddressLength length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  listener_ = static_cast<long long>(s);
  return true;
}

void PageServer::Serve(const PageHandler& handler) {
  // Every connection is read at once, so that one that sends nothing (a browser's speculative
  // connection, a stalled peer) holds up no other; each has kRequestReadTimeoutMs for its head.
  struct Client {
    SocketHandle socket;
    std::string head;
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<Client> clients;
  const SocketHandle listener = static_cast<SocketHandle>(listener_);
  char buffer[2048];
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    SocketHandle highest = 0;
    if (clients.size() < kMaxConnections) {
      FD_SET(listener, &readable);
      highest = listener;
    }
    auto now = std::chrono::steady_clock::now();
    auto wake = now + std::chrono::seconds(1);
    for (const Client& c : clients) {
      FD_SET(c.socket, &readable);
      if (c.socket > highest) highest = c.socket;
      if (c.deadline < wake) wake = c.deadline;
    }
    const long long wait_ms = std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count());
    timeval tv{static_cast<long>(wait_ms / 1000), static_cast<long>((wait_ms % 1000) * 1000)};
    const int ready = select(static_cast<int>(highest) + 1, &readable, nullptr, nullptr, &tv);
    if (ready < 0) {
      // Interrupted (a signal): try again; never spin on a lasting error.
#ifdef _WIN32
      Sleep(10);
#else
      usleep(10000);
#endif
      continue;
    }
    now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < clients.size();) {
      Client& c = clients[i];
      bool done = false;
      if (FD_ISSET(c.socket, &readable)) {
        const int n = recv(c.socket, buffer, sizeof buffer, 0);
        if (n <= 0) {
          done = true;
        } else {
          c.head.append(buffer, static_cast<size_t>(n));
          if (c.head.size() > kRequestHeadMaxBytes) {
            SendAll(c.socket,
                    AnswerBytes({431, "text/plain; charset=utf-8", "request too large\n"}, false));
            done = true;
          } else if (c.head.find("\r\n\r\n") != std::string::npos) {
            Answer(static_cast<long long>(c.socket), c.head, handler);
            done = true;
          }
        }
      } else if (now >= c.deadline) {
        done = true;
      }
      if (done) {
        PANEL_CLOSE(c.socket);
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    if (FD_ISSET(listener, &readable)) {
      const SocketHandle client = accept(listener, nullptr, nullptr);
#ifdef _WIN32
      const bool accepted = client != INVALID_SOCKET;
#else
      const bool accepted = client >= 0;
#endif
      if (accepted) {
        clients.push_back(
            {client, std::string(), now + std::chrono::milliseconds(kRequestReadTimeoutMs)});
      }
    }
  }
}

void PageServer::Answer(long long client_handle, const std::string& head,
                        const PageHandler& handler) {
  const SocketHandle client = static_cast<SocketHandle>(client_handle);
  std::string method, path;
  if (!ParseRequestLine(head, &method, &path)) {
    SendAll(client, AnswerBytes({400, "text/plain; charset=utf-8", "bad request\n"}, false));
    return;
  }
  if (method != "GET" && method != "HEAD") {
    SendAll(client, AnswerBytes({405, "text/plain; charset=utf-8", "only GET and HEAD\n"}, false));
    return;
  }
  SendAll(client, AnswerBytes(handler(path), method == "HEAD"));
}

}  // namespace panel
