/*
 * Holds the flash contents in one byte vector, with operation counters per page beside it. Program
 * and ErasePage refuse failing pages before they change anything, and count what they do; Load
 * writes past both the bit rule and the counters. Reads and writes do no bounds check, so callers
 * test InRange first.
 */
#include "sim/flash_model.h"

#include <cstring>

namespace sim {

FlashModel::FlashModel()
    : bytes_(kSize, 0xFF),
      erases_(kSize / kPageSize, 0),
      programs_(kSize / kPageSize, 0),
      programmed_bytes_(kSize / kPageSize, 0) {}

bool FlashModel::InRange(uint32_t address, size_t n) const {
  // Subtracting avoids overflow in address + n: for 0x3FFFFF and 2 bytes, 2 <= 1 fails.
  return address <= kSize && n <= kSize - address;
}

void FlashModel::Read(uint32_t address, size_t n, uint8_t* out) const {
  if (n != 0) std::memcpy(out, bytes_.data() + address, n);
}

std::string FlashModel::ReadString(uint32_t address, size_t n) const {
  return std::string(reinterpret_cast<const char*>(bytes_.data()) + address, n);
}

bool FlashModel::Program(uint32_t address, const uint8_t* data, size_t n) {
  if (n == 0) return true;
  const uint32_t first_page = address / kPageSize;
  const uint32_t last_page = static_cast<uint32_t>((address + n - 1) / kPageSize);
  // All pages are checked before the first byte changes, so a write across pages happens whole or
  // not at all.
  for (uint32_t p = first_page; p <= last_page; ++p) {
    if (PageFails(p * kPageSize)) return false;
  }
  for (size_t i = 0; i < n; ++i) {
    bytes_[address + i] &= data[i];
    // Counted by byte: 4096 bytes written at 0x800 add 2048 to each of pages 0 and 1.
    ++programmed_bytes_[(address + i) / kPageSize];
  }
  for (uint32_t p = first_page; p <= last_page; ++p) ++programs_[p];
  ++total_programs_;
  return true;
}

bool FlashModel::ErasePage(uint32_t page_address) {
  if (PageFails(page_address)) return false;
  std::memset(bytes_.data() + page_address, 0xFF, kPageSize);
  ++erases_[page_address / kPageSize];
  ++total_erases_;
  return true;
}

void FlashModel::Load(uint32_t address, const std::string& bytes) {
  std::memcpy(bytes_.data() + address, bytes.data(), bytes.size());
}

int FlashModel::erase_count(uint32_t page_address) const {
  return erases_[(page_address % kSize) / kPageSize];
}

int FlashModel::program_count(uint32_t page_address) const {
  return programs_[(page_address % kSize) / kPageSize];
}

uint64_t FlashModel::programmed_bytes(uint32_t page_address) const {
  return programmed_bytes_[(page_address % kSize) / kPageSize];
}

bool FlashModel::IsBlank(uint32_t address, size_t n) const {
  for (size_t i = 0; i < n; ++i) {
    if (bytes_[address + i] != 0xFF) return false;
  }
  return true;
}

}  // namespace sim
