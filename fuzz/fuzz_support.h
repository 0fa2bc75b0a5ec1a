// Small helpers shared by the fuzz targets: a check that ends the run with a message (the
// driver and a fuzzing engine both see the abort), and a reader that takes fields off the
// front of a fuzz input and yields zeros once it runs dry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz {

inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fault: %s\n", what);
    std::abort();
  }
}

// Counts how often each outcome was reached and prints the counts at exit, so that a run
// shows whether random inputs got past the first checks into the paths that matter.
class Tally {
 public:
  static void Count(const char* outcome) {
    Tally& t = Get();
    for (Entry& e : t.entries_) {
      if (e.name == outcome) {
        ++e.count;
        return;
      }
    }
    t.entries_.push_back({outcome, 1});
  }

 private:
  struct Entry {
    std::string name;
    long count;
  };
  static Tally& Get() {
    static Tally* tally = [] {
      Tally* t = new Tally;
      std::atexit([] {
        for (const Entry& e : Get().entries_)
          std::fprintf(stderr, "%s: %ld\n", e.name.c_str(), e.count);
      });
      return t;
    }();
    return *tally;
  }
  std::vector<Entry> entries_;
};

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t remaining() const { return size_ - pos_; }
  bool empty() const { return pos_ >= size_; }

  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Big-endian; the statements fix the order in which bytes are taken.
  uint16_t U16() {
    const uint16_t high = Byte();
    return static_cast<uint16_t>((high << 8) | Byte());
  }
  uint32_t U32() {
    const uint32_t high = U16();
    return (high << 16) | U16();
  }
  uint64_t U64() {
    const uint64_t high = U32();
    return (high << 32) | U32();
  }
  // Up to n bytes as text.
  std::string Bytes(size_t n) {
    if (n > remaining()) n = remaining();
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }
  std::string Rest() { return Bytes(remaining()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace fuzz
