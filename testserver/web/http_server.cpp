#include "testserver/web/http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tktest {

using SteadyClock = std::chrono::steady_clock;

// One client connection: a descriptor of our own for its socket (so that the watcher can shut
// it down with no risk of touching a descriptor the library has closed and reused), the
// client's address, the requests it has made and the target of the one being read.
struct HttpServer::Connection {
  int fd = -1;
  std::string peer;
  unsigned requests = 0;
  std::string target;  // of the request being read
  WebRequest request;  // read, waiting for the library's call to answer it
};

namespace {

constexpr size_t kConnectionMemory = 32 * 1024;  // request line and headers, and write buffer
constexpr size_t kStreamPiece = 16 * 1024;       // what a streamed body is written in at most

std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address == nullptr) return "";
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
              sizeof(text));
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof(text));
    } else {
      inet_ntop(AF_INET6, &a, text, sizeof(text));
    }
  }
  return text;
}

void OnConnection(void* server, MHD_Connection* connection, void** context,
                  MHD_ConnectionNotificationCode code) {
  auto* s = static_cast<HttpServer*>(server);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    s->Opened(connection, context);
  } else {
    s->Closed(context);
  }
}

void* OnUri(void* server, const char* uri, MHD_Connection* connection) {
  return static_cast<HttpServer*>(server)->RequestStarted(uri, connection);
}

MHD_Result OnRequest(void* server, MHD_Connection* connection, const char* /*url*/,
                     const char* method, const char* /*version*/, const char* /*upload_data*/,
                     size_t* upload_size, void** call) {
  return static_cast<HttpServer*>(server)->Request(connection, method, upload_size, call) != 0
             ? MHD_YES
             : MHD_NO;
}

void OnCompleted(void* server, MHD_Connection* connection, void** /*call*/,
                 MHD_RequestTerminationCode /*code*/) {
  static_cast<HttpServer*>(server)->RequestEnded(connection);
}

struct HeaderTally {
  size_t count = 0;
  size_t bytes = 0;
  WebFields* fields = nullptr;
};

MHD_Result CountHeader(void* tally, MHD_ValueKind /*kind*/, const char* name, const char* value) {
  auto* t = static_cast<HeaderTally*>(tally);
  ++t->count;
  t->bytes += std::strlen(name) + 2 + (value ? std::strlen(value) : 0) + 2;
  if (t->fields) t->fields->emplace_back(name, value ? value : "");
  return MHD_YES;
}

HttpServer::Connection* ConnectionOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<HttpServer::Connection*>(info->socket_context) : nullptr;
}

// The inodes of the sockets listening on a TCP port, from /proc/net/tcp and tcp6 (a socket
// bound but not listening is not in them).
std::vector<std::string> ListeningInodes(int port) {
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;  // 0A: listening
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes.push_back(inode);
    }
  }
  return inodes;
}

}  // namespace

std::string PortHolder(int port) {
  const std::vector<std::string> inodes = ListeningInodes(port);
  if (inodes.empty()) return "";
  DIR* proc = opendir("/proc");
  if (!proc) return "";
  std::string holder;
  while (dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string fd_dir = "/proc/" + pid + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (!fds) continue;  // another user's process
    while (dirent* fd = readdir(fds)) {
      char target[128];
      const std::string link = fd_dir + "/" + fd->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      for (const std::string& inode : inodes) {
        if (std::string(target) == "socket:[" + inode + "]") {
          std::ifstream comm("/proc/" + pid + "/comm");
          std::string name;
          std::getline(comm, name);
          holder = (name.empty() ? "a program" : name) + " (pid " + pid + ")";
        }
      }
      if (!holder.empty()) break;
    }
    closedir(fds);
    if (!holder.empty()) break;
  }
  closedir(proc);
  return holder;
}

int ListenOn(const std::string& host, int port, std::string* error) {
  const std::string where =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    *error = "the web view cannot listen on " + where + ": " + gai_strerror(rc) +
             " (--http HOST:PORT takes an address of this machine)";
    return -1;
  }
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = std::string("the web view cannot make a socket: ") + std::strerror(errno);
    freeaddrinfo(found);
    return -1;
  }
  // SO_REUSEADDR lets a restarted server listen while old connections linger; SO_REUSEPORT is
  // never set, so a second server on the same port is refused rather than sharing it.
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  const bool bound = bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, 128) == 0;
  const int bind_errno = errno;
  freeaddrinfo(found);
  if (bound) return fd;
  close(fd);
  *error = "the web view cannot listen on " + where + ": " + std::strerror(bind_errno);
  if (bind_errno == EADDRINUSE) {
    const std::string holder = PortHolder(port);
    *error += holder.empty() ? " (another program holds it)" : " (held by " + holder + ")";
    *error += "; stop it, or choose another port (--http HOST:0 picks a free one)";
  } else if (bind_errno == EACCES) {
    *error += " (ports below 1024 need root); --http HOST:0 picks a free port";
  } else {
    *error += "; --http HOST:PORT takes an address of this machine";
  }
  return -1;
}

HttpServer::HttpServer(HttpLimits limits, Answerer answer, Refuser refuse)
    : limits_(limits), answer_(std::move(answer)), refuse_(std::move(refuse)) {}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(const std::string& host, int port, std::string* error) {
  listen_fd_ = ListenOn(host, port, error);
  if (listen_fd_ < 0) return false;
  sockaddr_storage bound{};
  socklen_t length = sizeof(bound);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &length);
  const bool v6 = bound.ss_family == AF_INET6;
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  const unsigned idle_seconds =
      static_cast<unsigned>(std::chrono::ceil<std::chrono::seconds>(limits_.request_time).count());
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
  if (v6) flags |= MHD_USE_IPv6;
  MHD_OptionItem options[] = {
      {MHD_OPTION_LISTEN_SOCKET, listen_fd_, nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(kConnectionMemory), nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(limits_.max_connections), nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT,
       static_cast<intptr_t>(limits_.max_connections_per_address), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(idle_seconds), nullptr},
      {MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(limits_.threads), nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&OnConnection), this},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&OnUri), this},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&OnCompleted), this},
      {MHD_OPTION_END, 0, nullptr},
  };
  stopping_ = false;
  watcher_ = std::thread([this] { Watch(); });
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &OnRequest, this, MHD_OPTION_ARRAY,
                             options, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    *error = "the web view cannot start serving on " + host + ":" + std::to_string(port_);
    Stop();
    return false;
  }
  return true;
}

void HttpServer::Stop() {
  if (daemon_) {
    MHD_stop_daemon(daemon_);  // closes every connection (Closed() for each)
    daemon_ = nullptr;
  }
  if (watcher_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    watcher_.join();
  }
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
  }
}

void HttpServer::Watch() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    wake_.wait_for(lock, std::chrono::milliseconds(100));
    const auto now = SteadyClock::now();
    for (auto it = deadlines_.begin(); it != deadlines_.end();) {
      if (it->second <= now) {
        // The library sees the connection end and closes it (Closed() follows).
        shutdown(it->first->fd, SHUT_RDWR);
        it = deadlines_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void HttpServer::Opened(MHD_Connection* connection, void** context) {
  auto* c = new Connection;
  const MHD_ConnectionInfo* fd =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  c->fd = fd ? fcntl(fd->connect_fd, F_DUPFD_CLOEXEC, 0) : -1;
  const MHD_ConnectionInfo* address =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (address) c->peer = AddressText(address->client_addr);
  *context = c;
  if (c->fd < 0) return;  // out of descriptors: the library's own idle time-out still holds
  std::lock_guard<std::mutex> lock(mu_);
  deadlines_[c] = SteadyClock::now() + limits_.request_time;
}

void HttpServer::Closed(void** context) {
  auto* c = static_cast<Connection*>(*context);
  if (!c) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    deadlines_.erase(c);
  }
  if (c->fd >= 0) close(c->fd);
  delete c;
  *context = nullptr;
}

void* HttpServer::RequestStarted(const char* uri, MHD_Connection* connection) {
  if (Connection* c = ConnectionOf(connection)) c->target = uri ? uri : "";
  return nullptr;
}

void HttpServer::RequestEnded(MHD_Connection* connection) {
  // The answer is written: on a kept-alive connection the next request has its whole time,
  // from now (waiting for it included).
  Connection* c = ConnectionOf(connection);
  if (c == nullptr || c->fd < 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  deadlines_[c] = SteadyClock::now() + limits_.request_time;
}

// A streamed body on its way: the pieces made and not yet written, and whose connection's
// deadline each piece moves on.
struct HttpServer::Streaming {
  HttpServer* server = nullptr;
  Connection* connection = nullptr;
  BodyStream stream;
  std::string piece;
  size_t at = 0;
  bool last = false;
};

namespace {

// The library asks for the next bytes of a streamed body (at most max of them).
ssize_t ReadStreamed(void* state, uint64_t /*pos*/, char* buf, size_t max) {
  auto* s = static_cast<HttpServer::Streaming*>(state);
  while (s->at == s->piece.size()) {
    if (s->last) return MHD_CONTENT_READER_END_OF_STREAM;
    s->piece.clear();
    s->at = 0;
    BodyPiece made = BodyPiece::kFailed;
    try {
      made = s->stream(&s->piece);
    } catch (const std::exception&) {
      made = BodyPiece::kFailed;
    }
    // The answer was cut: the connection ends without the end of the body, so the client
    // knows it is not whole.
    if (made == BodyPiece::kFailed) return MHD_CONTENT_READER_END_WITH_ERROR;
    s->last = made == BodyPiece::kDone;
  }
  const size_t n = std::min(max, s->piece.size() - s->at);
  std::memcpy(buf, s->piece.data() + s->at, n);
  s->at += n;
  s->server->Progressed(s->connection);
  return static_cast<ssize_t>(n);
}

void FreeStreamed(void* state) { delete static_cast<HttpServer::Streaming*>(state); }

}  // namespace

void HttpServer::Progressed(Connection* c) {
  // A download that moves keeps its connection: its deadline runs from the latest piece.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = deadlines_.find(c);
  if (it != deadlines_.end()) it->second = SteadyClock::now() + limits_.answer_time;
}

int HttpServer::Queue(MHD_Connection* connection, const WebResponse& response, bool close_after) {
  MHD_Response* r = nullptr;
  if (response.stream) {
    auto* s = new Streaming;
    s->server = this;
    s->connection = ConnectionOf(connection);
    s->stream = response.stream;
    r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamPiece, &ReadStreamed, s,
                                          &FreeStreamed);
    if (!r) delete s;
  } else {
    r = MHD_create_response_from_buffer(
        response.body.size(), const_cast<char*>(response.body.data()), MHD_RESPMEM_MUST_COPY);
  }
  if (!r) return 0;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, response.type.c_str());
  for (const auto& [name, value] : response.headers) {
    MHD_add_response_header(r, name.c_str(), value.c_str());
  }
  if (close_after) MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned>(response.status), r);
  MHD_destroy_response(r);
  return queued == MHD_YES ? 1 : 0;
}

int HttpServer::Request(MHD_Connection* connection, const char* method, size_t* upload_size,
                        void** call) {
  // The library calls once when the headers are in (*call null), then, for a request with no
  // body, once more when it is whole; a response queued at the first call closes the
  // connection without reading the body, so every refusal is made there.
  static char checked, answered;
  Connection* c = ConnectionOf(connection);
  if (c == nullptr) return 0;
  if (*call == &answered) {
    *upload_size = 0;
    return 1;
  }
  if (*call == &checked) {
    if (*upload_size != 0) return 0;  // a body no header announced: the connection goes
    *call = &answered;
    return Answer(connection, std::move(c->request), false);
  }

  ++c->requests;
  WebRequest request;
  request.method = method ? method : "";
  request.peer = c->peer;
  const size_t question = c->target.find('?');
  request.path = DecodePercent(std::string_view(c->target).substr(0, question));
  HeaderTally tally;
  tally.fields = &request.headers;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &CountHeader, &tally);
  if (question != std::string::npos) request.query = ParseQuery(c->target.substr(question + 1));

  auto refuse = [&](int status, const std::string& message) {
    *call = &answered;
    const WebResponse r =
        refuse_ ? refuse_(request, status, message)
                : WebResponse::Of("text/plain; charset=utf-8", message + "\n", status);
    return Queue(connection, r, true);
  };
  if (request.method.size() + 1 + c->target.size() + 9 > limits_.max_request_line) {
    return refuse(414, "the request line is longer than " +
                           std::to_string(limits_.max_request_line) + " bytes");
  }
  if (tally.count > limits_.max_headers || tally.bytes > limits_.max_header_bytes) {
    return refuse(431, "the request has more than " + std::to_string(limits_.max_headers) +
                           " headers or " + std::to_string(limits_.max_header_bytes) +
                           " bytes of them");
  }
  const std::optional<std::string> length = request.Header(MHD_HTTP_HEADER_CONTENT_LENGTH);
  const bool body = (length && *length != "0") || request.Header(MHD_HTTP_HEADER_TRANSFER_ENCODING);
  if (body && (request.method == "GET" || request.method == "HEAD")) {
    return refuse(413, "a GET or HEAD request has no body");
  }
  if (body) {
    // Another method (which the pages refuse) with a body: answered now, the body left unread.
    *call = &answered;
    return Answer(connection, std::move(request), true);
  }
  c->request = std::move(request);
  *call = &checked;
  return 1;
}

int HttpServer::Answer(MHD_Connection* connection, WebRequest request, bool close_after) {
  Connection* c = ConnectionOf(connection);
  {
    // The page is being made: no deadline while it is (the view's own work is bounded).
    std::lock_guard<std::mutex> lock(mu_);
    deadlines_.erase(c);
  }
  const WebResponse response = answer_(request);
  const bool last = close_after || c->requests >= limits_.max_requests_per_connection;
  const int queued = Queue(connection, response, last);
  if (c->fd >= 0) {
    // Written within the answer's time (RequestEnded() follows once it is).
    std::lock_guard<std::mutex> lock(mu_);
    deadlines_[c] = SteadyClock::now() + limits_.answer_time;
  }
  return queued;
}

}  // namespace tktest
