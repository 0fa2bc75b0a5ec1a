// Bounded text operations on fixed character buffers.

#include "core/text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace z5 {
namespace {

// Copies at most min(kMaxTextPiece, room) characters of src to dest and terminates it. Reads
// src only as far as it copies, so an unterminated source is never overrun.
void CopyPiece(char* dest, size_t room, const char* src) {
  size_t limit = room < kMaxTextPiece ? room : kMaxTextPiece;
  size_t n = 0;
  if (src != nullptr) {
    while (n < limit && src[n] != '\0') {
      dest[n] = src[n];
      ++n;
    }
  }
  dest[n] = '\0';
}

size_t BoundedLength(const char* text, size_t capacity) {
  size_t n = 0;
  while (n < capacity && text[n] != '\0') ++n;
  return n;
}

}  // namespace

void CopyText(char* dest, size_t capacity, const char* src) {
  if (dest == nullptr || capacity == 0) return;
  CopyPiece(dest, capacity - 1, src);
}

void AppendText(char* dest, size_t capacity, const char* src) {
  if (dest == nullptr || capacity == 0) return;
  size_t used = BoundedLength(dest, capacity);
  if (used >= capacity) {  // not terminated within the buffer: cut it at the last character
    dest[capacity - 1] = '\0';
    return;
  }
  CopyPiece(dest + used, capacity - 1 - used, src);
}

namespace {

void FormatPiece(char (&piece)[kMaxTextPiece + 1], const char* format, va_list args) {
  int n = std::vsnprintf(piece, sizeof(piece), format, args);
  if (n < 0) piece[0] = '\0';
}

}  // namespace

void FormatText(char* dest, size_t capacity, const char* format, ...) {
  char piece[kMaxTextPiece + 1];
  va_list args;
  va_start(args, format);
  FormatPiece(piece, format, args);
  va_end(args);
  CopyText(dest, capacity, piece);
}

void AppendFormat(char* dest, size_t capacity, const char* format, ...) {
  char piece[kMaxTextPiece + 1];
  va_list args;
  va_start(args, format);
  FormatPiece(piece, format, args);
  va_end(args);
  AppendText(dest, capacity, piece);
}

}  // namespace z5
