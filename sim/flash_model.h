// The device's 4 MB internal flash: pages of 4096 bytes that erase to 0xFF, and writes that can
// only clear bits (a programmed byte becomes old AND new). Keys are the device's business
// (device.cpp); this model only stores bytes, counts operations and fails the pages a scenario
// marks as broken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace sim {

class FlashModel {
 public:
  static constexpr uint32_t kSize = 0x400000;
  static constexpr uint32_t kPageSize = 4096;

  FlashModel();

  // False when [address, address + n) does not lie inside the flash.
  bool InRange(uint32_t address, size_t n) const;
  // Reads n bytes; the range must be InRange.
  void Read(uint32_t address, size_t n, uint8_t* out) const;
  std::string ReadString(uint32_t address, size_t n) const;

  // Device operations: false when the page is marked failing (nothing changes then).
  // Program ANDs the data into the stored bytes; the range must be InRange.
  bool Program(uint32_t address, const uint8_t* data, size_t n);
  // page_address must be a page start.
  bool ErasePage(uint32_t page_address);

  // Setup, as a programmer at the factory would: sets bytes exactly, no bit rule, no counts.
  void Load(uint32_t address, const std::string& bytes);

  void SetPageFails(uint32_t page_address) { failing_pages_.insert(page_address); }
  bool PageFails(uint32_t page_address) const { return failing_pages_.count(page_address) != 0; }

  // Counts for tests.
  int erase_count(uint32_t page_address) const;
  int program_count(uint32_t page_address) const;
  // Bytes programmed into the page so far (a write of a whole page adds 4096): a page whose
  // station writes it whole shows a multiple of 4096 unless a write stopped half-way.
  uint64_t programmed_bytes(uint32_t page_address) const;
  int total_erases() const { return total_erases_; }
  int total_programs() const { return total_programs_; }
  // True when every byte of [address, address + n) is 0xFF.
  bool IsBlank(uint32_t address, size_t n) const;

 private:
  std::vector<uint8_t> bytes_;
  std::vector<int> erases_;                 // per page
  std::vector<int> programs_;               // per page
  std::vector<uint64_t> programmed_bytes_;  // per page
  std::set<uint32_t> failing_pages_;
  int total_erases_ = 0;
  int total_programs_ = 0;
};

}  // namespace sim
