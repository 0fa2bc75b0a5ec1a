// Bounded text in fixed character buffers. Every piece copied or appended is at most
// kMaxTextPiece characters, and the whole stays within the buffer (zero-terminated); text that
// does not fit is cut, never overrun.
#pragma once

#include <cstddef>

namespace z5 {

constexpr size_t kMaxTextPiece = 200;

// dest = first min(strlen(src), kMaxTextPiece, capacity - 1) characters of src.
void CopyText(char* dest, size_t capacity, const char* src);
// Appends likewise after the text already in dest.
void AppendText(char* dest, size_t capacity, const char* src);
// Formats into a piece of at most kMaxTextPiece characters, then copies/appends it.
void FormatText(char* dest, size_t capacity, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
void AppendFormat(char* dest, size_t capacity, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

template <size_t N>
void CopyText(char (&dest)[N], const char* src) {
  CopyText(dest, N, src);
}
template <size_t N>
void AppendText(char (&dest)[N], const char* src) {
  AppendText(dest, N, src);
}

}  // namespace z5
