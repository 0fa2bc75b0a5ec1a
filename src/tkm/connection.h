// One handle's link to one device endpoint: a TCP stream through the current Env that
// carries one feedback frame at a time, with its own transaction numbers, a time-out on
// every exchange and a bounded reconnect when the stream has dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/env.h"
#include "tkm/modbus_frame.h"

namespace tkm {

struct Endpoint {
  std::string host;
  int port = 0;
  int timeout_ms = 3000;    // every exchange and every connect attempt
  int reconnect_ms = 8000;  // how long an exchange keeps trying to reach a dropped device
};

class Connection {
 public:
  explicit Connection(Endpoint endpoint)
      : endpoint_(std::move(endpoint)),
        name_(endpoint_.host + ":" + std::to_string(endpoint_.port)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One connection attempt. 0, or TKM_errNoDevice when nothing answers.
  int Open();

  // Sends the request in frame (shape from InspectRequest) and, on 0, leaves the validated
  // response in frame with the caller's transaction number. On failure frame is untouched.
  int Exchange(uint8_t* frame, uint8_t unit, const RequestShape& shape);

  void Close();
  const std::string& Name() const { return name_; }

 private:
  int ConnectOnce(int timeout_ms);
  int EnsureConnected();
  int Reconnect();
  int ReadResponse(uint8_t* response, uint16_t transaction, const RequestShape& shape, size_t* size,
                   bool* trailing, const char** what);
  int Fail(int code, const char* what);

  Endpoint endpoint_;
  std::string name_;
  std::unique_ptr<z5::Socket> socket_;
  uint16_t next_transaction_ = 1;
};

}  // namespace tkm
