// The simulated meter's serial line: a pseudo-terminal whose far end the station opens as its
// meter port.
//
// z5sim owns one `MeterPty` beside its `MeterModel`. Its event loop watches fd() for bytes
// from the station (then calls OnReadable) and wakes at NextWakeMs() to move the meter's
// output onto the line (Pump). Serve() is the same loop on its own, for a thread that owns
// the model. The simulator keeps the terminal open itself, so the line stays up and keeps its
// raw settings while no station has it open; bytes the meter sends then wait in the
// terminal's input queue, as they would in a port driver's buffer. Not thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "sim/meter_model.h"

namespace sim {

class EventLoop;

// Milliseconds of a monotonic clock, the time the meter model runs on in z5sim.
uint64_t MonotonicMs();

class MeterPty {
 public:
  // Opens a pseudo-terminal for the model (not owned; it must outlive this). With a
  // link_path, also makes a symbolic link there to the terminal, replacing an older link but
  // never another kind of file. Returns nullptr with *error set when that fails.
  static std::unique_ptr<MeterPty> Create(MeterModel* model, const std::string& link_path,
                                          std::string* error);
  ~MeterPty();  // closes the terminal and removes the link
  MeterPty(const MeterPty&) = delete;
  MeterPty& operator=(const MeterPty&) = delete;

  // The path the station opens: the terminal itself.
  const std::string& path() const { return path_; }
  const std::string& link_path() const { return link_; }
  // Readable when the station has written something.
  int fd() const { return master_; }

  // Takes what the station wrote and hands it to the meter.
  void OnReadable(uint64_t now_ms);
  // Puts on the line what the meter has sent by now_ms.
  void Pump(uint64_t now_ms);
  // When Pump next has something to do: now_ms + a few ms while bytes wait for room on the
  // line, the model's next event otherwise (UINT64_MAX: nothing until the station writes).
  uint64_t NextWakeMs(uint64_t now_ms);
  // Runs OnReadable and Pump on the monotonic clock until stop is set (checked every 50 ms).
  void Serve(const std::atomic<bool>& stop);
  // Serves the terminal from z5sim's loop instead (it must outlive this object's use there):
  // the station's bytes when fd() is readable, a timer at NextWakeMs() for the meter's own.
  void AttachTo(EventLoop* loop);

 private:
  MeterPty(MeterModel* model, int master, int slave, std::string path);

  MeterModel* model_;
  int master_;
  int slave_;  // held open so that the line stays up between the station's opens
  std::string path_;
  std::string link_;
  std::string out_;  // meter output not yet taken by the terminal
  EventLoop* loop_ = nullptr;
  int timer_ = 0;  // the loop's timer for the next wake, 0: none
  uint64_t timer_at_ = 0;

  void Reschedule(uint64_t now_ms);
};

}  // namespace sim
