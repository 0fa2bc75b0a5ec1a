// Byte order on the wire and in flash: the one set of get and put helpers for 16- and 32-bit
// values, big-endian (device registers, Modbus frames, image headers) and little-endian (the
// device's flash records). Each reads or writes exactly 2 or 4 bytes at p; the caller bounds p.
#pragma once

#include <bit>
#include <cstdint>

namespace z5 {

inline uint16_t GetBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline uint32_t GetBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline uint32_t GetLe32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// A float32 as its IEEE-754 bits in big-endian order.
inline float GetBeFloat(const uint8_t* p) { return std::bit_cast<float>(GetBe32(p)); }
inline void PutBeFloat(uint8_t* p, float v) { PutBe32(p, std::bit_cast<uint32_t>(v)); }

}  // namespace z5
