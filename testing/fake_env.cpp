// FakeEnv: virtual time, in-memory files, sockets served by in-process peers, serial ports.

#include "testing/fake_env.h"

#include <algorithm>

namespace z5 {

namespace {

std::string EndpointKey(const std::string& host, int port) {
  return host + ":" + std::to_string(port);
}

// One spelling per path: forward slashes, no "./" parts, no doubled or trailing slash.
// "" is the working directory.
std::string NormalizePath(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string out = !p.empty() && p[0] == '/' ? "/" : "";
  size_t i = 0;
  // The bound includes p.size(), where the last part is empty and is skipped. "./logs//a.txt/"
  // becomes "logs/a.txt". A ".." part is kept like any other name, so "a/../b" and "b" remain
  // different paths.
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string::npos) slash = p.size();
    const std::string part = p.substr(i, slash - i);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    i = slash + 1;
  }
  return out;
}

}  // namespace

// ---- sockets ---------------------------------------------------------------------------------

class FakeSocket final : public Socket {
 public:
  // Each socket enters itself in the Env's list so that ~FakeEnv can detach those that outlive it.
  // The destructor must take the entry out again, or ~FakeEnv would call a destroyed socket.
  explicit FakeSocket(FakeEnv* env) : env_(env) { env_->live_sockets_.push_back(this); }
  ~FakeSocket() override {
    Close();
    if (env_ != nullptr) {
      auto& live = env_->live_sockets_;
      live.erase(std::remove(live.begin(), live.end(), this), live.end());
    }
  }
  FakeSocket(const FakeSocket&) = delete;
  FakeSocket& operator=(const FakeSocket&) = delete;

  // The outcome is decided at once, so the timeout argument is ignored. An earlier connection is
  // closed first, even if the new one is then refused. A factory that returns null refuses the
  // connection, and it is not counted as accepted.
  int Connect(const std::string& host, int port, int) override {
    Close();
    if (env_ == nullptr) return kEnvNotConnected;
    auto it = env_->endpoints_.find(EndpointKey(host, port));
    if (it == env_->endpoints_.end() || !it->second.factory) return kEnvRefused;
    std::unique_ptr<StreamPeer> peer = it->second.factory();
    if (peer == nullptr) return kEnvRefused;
    ++it->second.accepted;
    peer_ = std::move(peer);
    connected_ = true;
    peer_closed_ = false;
    inbox_.clear();
    return 0;
  }

  // The peer runs inside this call: it gets all n bytes at once, and its reply is in the inbox
  // before Send returns.
  int Send(const void* data, size_t n) override {
    if (!connected_) return kEnvNotConnected;
    NoticePeerClose();
    if (peer_closed_) return kEnvClosed;  // like a reset: the other end is gone
    if (env_ != nullptr && env_->send_hook_) env_->send_hook_();
    std::string reply;
    const bool keep_open = peer_->OnReceive(static_cast<const uint8_t*>(data), n, &reply);
    inbox_ += reply;
    // A peer that ends the connection is destroyed here, but this Send still succeeds and the
    // reply can still be read. The next Send returns kEnvClosed.
    if (!keep_open) {
      peer_closed_ = true;
      peer_.reset();
    }
    return 0;
  }

  int Receive(void* buffer, size_t capacity, int timeout_ms, size_t* received) override {
    *received = 0;
    if (!connected_) return kEnvNotConnected;
    if (capacity == 0) return 0;
    // Buffered bytes come before the check for a closed peer, so a last reply is not lost. With 10
    // bytes waiting and a capacity of 4, three calls return 4, 4 and 2.
    if (!inbox_.empty()) {
      const size_t n = std::min(capacity, inbox_.size());
      inbox_.copy(static_cast<char*>(buffer), n);
      inbox_.erase(0, n);
      *received = n;
      return 0;
    }
    NoticePeerClose();
    if (peer_closed_) return kEnvClosed;
    // The whole timeout passes on the virtual clock without a real wait, and the inbox is not
    // looked at again afterwards.
    if (env_ != nullptr && timeout_ms > 0) env_->AdvanceMs(static_cast<uint64_t>(timeout_ms));
    return kEnvTimedOut;
  }

  void Close() override {
    if (peer_ != nullptr) {
      // peer_ is emptied before OnClientClose runs, so a nested Close would find nothing left to
      // close. A peer that ended the connection itself is already gone and gets no such call.
      std::unique_ptr<StreamPeer> peer = std::move(peer_);
      if (env_ != nullptr) peer->OnClientClose();
    }
    connected_ = false;
    peer_closed_ = false;
    inbox_.clear();
  }

  // Only the peer is dropped: connected_ stays true, so callers see kEnvClosed and not
  // kEnvNotConnected, and bytes already in the inbox remain readable.
  void NoticePeerClose() {
    if (peer_ != nullptr && !peer_->IsOpen()) {
      peer_closed_ = true;
      peer_.reset();
    }
  }

  // The FakeEnv is going away: drop the peer without calling into it.
  void Detach() {
    env_ = nullptr;
    peer_.reset();
    // From here Send and Receive return kEnvNotConnected, and Connect does the same because env_
    // is null.
    connected_ = false;
  }

 private:
  FakeEnv* env_;
  std::unique_ptr<StreamPeer> peer_;
  bool connected_ = false;
  bool peer_closed_ = false;
  std::string inbox_;
};

// ---- serial ports ----------------------------------------------------------------------------

class FakeSerialPort final : public SerialPort {
 public:
  FakeSerialPort(FakeEnv* env, std::string name, std::unique_ptr<SerialPeer> peer)
      : env_(env), name_(std::move(name)), peer_(std::move(peer)) {
    env_->live_ports_.push_back(this);
    // Marks the name as taken until the destructor runs, which is what makes OpenSerialPort answer
    // kEnvInUse.
    env_->serial_ports_[name_].in_use = true;
  }
  ~FakeSerialPort() override {
    if (env_ == nullptr) return;
    auto it = env_->serial_ports_.find(name_);
    if (it != env_->serial_ports_.end()) it->second.in_use = false;
    auto& live = env_->live_ports_;
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
  }
  FakeSerialPort(const FakeSerialPort&) = delete;
  FakeSerialPort& operator=(const FakeSerialPort&) = delete;

  int Write(const void* data, size_t n) override {
    // After Detach both env_ and peer_ are null, so Write, Read and BytesWaiting all test env_
    // before they use the peer.
    if (env_ == nullptr) return -1;
    peer_->OnWrite(static_cast<const uint8_t*>(data), n, env_->NowMs());
    return static_cast<int>(n);
  }

  int Read(void* buffer, size_t capacity) override {
    if (env_ == nullptr) return -1;
    std::string out;
    const size_t got = peer_->Collect(env_->NowMs(), capacity, &out);
    // Takes the smallest of the count reported, the bytes supplied and the buffer size, so a peer
    // that reports too much cannot cause an overrun.
    const size_t n = std::min({got, out.size(), capacity});
    out.copy(static_cast<char*>(buffer), n);
    return static_cast<int>(n);
  }

  int BytesWaiting() override {
    if (env_ == nullptr) return -1;
    return static_cast<int>(peer_->Pending(env_->NowMs()));
  }

  void Detach() {
    env_ = nullptr;
    peer_.reset();
  }

 private:
  FakeEnv* env_;
  std::string name_;
  std::unique_ptr<SerialPeer> peer_;
};

// ---- FakeEnv ---------------------------------------------------------------------------------

FakeEnv::FakeEnv() = default;

FakeEnv::~FakeEnv() {
  // Detach does not change these lists, so they can be walked here. The objects' own destructors
  // later find a null env_ and leave the lists alone.
  for (FakeSocket* s : live_sockets_) s->Detach();
  for (FakeSerialPort* p : live_ports_) p->Detach();
}

void FakeEnv::RaiseInterrupt(int kind) {
  // The first interrupt is kept until it is cleared, and later ones are dropped, as are those
  // raised while nobody is watching.
  if (watching_interrupts_ && pending_interrupt_ == kNoInterrupt) pending_interrupt_ = kind;
}

void FakeEnv::WatchInterrupts(bool on) {
  // Starting to watch discards an older interrupt, while stopping leaves a pending one in place.
  if (on) pending_interrupt_ = kNoInterrupt;
  watching_interrupts_ = on;
}

void FakeEnv::SleepMs(int ms) {
  // A zero or negative time does not move the clock, but the hook below still runs.
  if (ms > 0) now_ms_ += static_cast<uint64_t>(ms);
  if (sleep_hook_) sleep_hook_(now_ms_);
}

int FakeEnv::Random() {
  // The sequence depends only on the starting state, so runs repeat. The low 16 bits are discarded
  // and the next 15 returned, giving 0 to 32767: a state of 1 yields 16838.
  random_state_ = random_state_ * 1103515245u + 12345u;
  return static_cast<int>((random_state_ / 65536u) % 32768u);
}

int FakeEnv::ReadConsoleChar() {
  if (input_pos_ >= input_.size()) return -1;
  // The cast keeps a byte such as 0xFF at 255, distinct from the -1 that means the input has run
  // out.
  return static_cast<unsigned char>(input_[input_pos_++]);
}

void FakeEnv::PlaceConsoleWindow(int x, int y, int width, int height) {
  window_[0] = x;
  window_[1] = y;
  window_[2] = width;
  window_[3] = height;
}

bool FakeEnv::GetSetting(const std::string& name, std::string* value) {
  auto it = settings_.find(name);
  if (it == settings_.end()) return false;
  *value = it->second;
  return true;
}

void FakeEnv::AddDirectory(const std::string& path) {
  const std::string p = NormalizePath(path);
  if (std::find(directories_.begin(), directories_.end(), p) == directories_.end())
    directories_.push_back(p);
}

bool FakeEnv::GetFile(const std::string& path, std::string* contents) const {
  // The exact spelling is tried first, and the slower scan then finds the same file under another
  // spelling. When neither matches, *contents is left as it was.
  auto it = files_.find(path);
  if (it == files_.end()) {
    const std::string p = NormalizePath(path);
    it = std::find_if(files_.begin(), files_.end(),
                      [&](const auto& f) { return NormalizePath(f.first) == p; });
  }
  if (it == files_.end()) return false;
  *contents = it->second;
  return true;
}

int FakeEnv::ReadFile(const std::string& path, size_t max_bytes, std::string* contents) {
  contents->clear();
  std::string found;
  if (!GetFile(path, &found)) return kEnvNotFound;
  // A set failure applies only to a file that exists, since a missing one has already returned
  // kEnvNotFound, and it takes precedence over the size limit.
  for (const auto& failure : read_failures_) {
    if (NormalizePath(failure.first) == NormalizePath(path)) return failure.second;
  }
  // A file of exactly max_bytes is still read; a larger one leaves *contents empty.
  if (found.size() > max_bytes) return kEnvTooLarge;
  *contents = std::move(found);
  return 0;
}

int FakeEnv::WriteFailure(const std::string& path) const {
  const std::string p = NormalizePath(path);
  for (const auto& [dir, code] : write_failures_) {
    const std::string d = NormalizePath(dir);
    // The added slash makes "logs" cover "logs/a.txt" but not "logs2/a.txt". An entry that
    // normalizes to the empty path covers every file.
    if (d.empty() || p.compare(0, d.size() + 1, d + "/") == 0) return code;
  }
  return 0;
}

int FakeEnv::RenameFile(const std::string& from, const std::string& to) {
  if (int code = WriteFailure(to)) return code;
  const std::string f = NormalizePath(from);
  auto it = std::find_if(files_.begin(), files_.end(),
                         [&](const auto& file) { return NormalizePath(file.first) == f; });
  if (it == files_.end()) return kEnvNotFound;
  // The contents are taken out and the source erased before the target's spellings are cleared.
  // This way, renaming "a.txt" to "./a.txt" keeps the data and changes only the stored name.
  std::string contents = std::move(it->second);
  files_.erase(it);
  const std::string t = NormalizePath(to);
  for (auto i = files_.begin(); i != files_.end();) {
    i = NormalizePath(i->first) == t ? files_.erase(i) : std::next(i);
  }
  files_[to] = std::move(contents);
  return 0;
}

int FakeEnv::MakeDirectory(const std::string& path) {
  AddDirectory(path);
  return 0;
}

int FakeEnv::UnlinkFile(const std::string& path) {
  const std::string p = NormalizePath(path);
  for (auto i = files_.begin(); i != files_.end(); ++i) {
    if (NormalizePath(i->first) == p) {
      files_.erase(i);
      return 0;
    }
  }
  return kEnvNotFound;
}

int FakeEnv::WriteFile(const std::string& path, const std::string& contents) {
  // A set failure returns before anything is changed, so the old contents survive. No directory
  // has to exist for a write to succeed.
  if (int code = WriteFailure(path)) return code;
  const std::string p = NormalizePath(path);
  for (auto& f : files_) {
    if (NormalizePath(f.first) == p) {
      // Overwriting keeps the name under which the file was first stored, so two spellings do not
      // become two files.
      f.second = contents;
      return 0;
    }
  }
  files_[path] = contents;
  return 0;
}

int FakeEnv::AppendFile(const std::string& path, const std::string& contents) {
  const std::string p = NormalizePath(path);
  for (auto& f : files_) {
    if (NormalizePath(f.first) == p) {
      f.second += contents;
      return 0;
    }
  }
  files_[path] = contents;
  return 0;
}

int FakeEnv::ListDirectory(const std::string& path, std::vector<DirEntry>* entries) {
  entries->clear();
  const std::string dir = NormalizePath(path);
  // The trailing slash keeps "logs2/x" out of a listing of "logs".
  const std::string prefix = dir.empty() ? std::string() : (dir == "/" ? dir : dir + "/");
  bool exists = dir.empty();
  std::map<std::string, bool> found;  // name -> is_directory, in name order
  auto consider = [&](const std::string& item, bool item_is_directory) {
    if (item == dir) {
      // A file with the requested name does not count as a directory, so listing it returns
      // kEnvNotFound unless something lies below it.
      if (item_is_directory) exists = true;
      return;
    }
    if (item.compare(0, prefix.size(), prefix) != 0 || item.size() == prefix.size()) return;
    exists = true;
    const std::string rest = item.substr(prefix.size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) {
      found.emplace(rest, item_is_directory);
    } else {
      // A deeper item shows its first part as a directory: "logs/a/b.txt" puts "a" in the listing
      // of "logs", although "logs/a" was never added. The emplace above leaves an entry that is
      // already there unchanged.
      found[rest.substr(0, slash)] = true;
    }
  };
  for (const auto& f : files_) consider(NormalizePath(f.first), false);
  for (const auto& d : directories_) consider(d, true);
  if (!exists) return kEnvNotFound;
  for (const auto& [name, is_directory] : found) entries->push_back(DirEntry{name, is_directory});
  return 0;
}

void FakeEnv::Listen(const std::string& host, int port, PeerFactory factory) {
  // Listening again on the same endpoint replaces the factory and keeps the accepted count.
  endpoints_[EndpointKey(host, port)].factory = std::move(factory);
}

// Connections already open keep their peers; only later Connect calls are refused.
void FakeEnv::StopListening(const std::string& host, int port) {
  auto it = endpoints_.find(EndpointKey(host, port));
  if (it != endpoints_.end()) it->second.factory = nullptr;  // keeps the accepted count
}

int FakeEnv::ConnectionsAccepted(const std::string& host, int port) const {
  auto it = endpoints_.find(EndpointKey(host, port));
  return it == endpoints_.end() ? 0 : it->second.accepted;
}

int FakeEnv::NetStartup(int* offered_version) {
  if (net_startup_code_ != 0) return net_startup_code_;
  *offered_version = net_offered_version_;
  return 0;
}

int FakeEnv::CreateTcpSocket(std::unique_ptr<Socket>* socket) {
  *socket = std::make_unique<FakeSocket>(this);
  return 0;
}

void FakeEnv::AddSerialPort(const std::string& name,
                            std::function<std::unique_ptr<SerialPeer>()> factory) {
  serial_ports_[name].factory = std::move(factory);
}

int FakeEnv::OpenSerialPort(const std::string& name, const SerialSettings&,
                            std::unique_ptr<SerialPort>* port) {
  auto it = serial_ports_.find(name);
  if (it == serial_ports_.end() || !it->second.factory) return kEnvNotFound;
  // Tested before the factory runs, so a refused second opening creates no peer. A port without a
  // factory and a factory that returns null both give kEnvNotFound.
  if (it->second.in_use) return kEnvInUse;
  std::unique_ptr<SerialPeer> peer = it->second.factory();
  if (peer == nullptr) return kEnvNotFound;
  *port = std::make_unique<FakeSerialPort>(this, name, std::move(peer));
  return 0;
}

}  // namespace z5
