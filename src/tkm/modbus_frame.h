// Feedback frames on the wire: the shape a request implies for its response, and the
// checks a response must pass before any byte of it reaches the caller.
//
// A feedback frame is a Modbus TCP message: a 7-byte MBAP header (transaction number,
// protocol 0, length of what follows byte 5, unit) and the function code 76. A request body
// is a list of entries: byte 0 is 1 for a write (its count x 2 data bytes follow the 4-byte
// entry) or 0 for a read, bytes 1-2 the address, byte 3 the register count. The response
// body holds the data of the read items, count x 2 bytes each, in order. An exception
// response carries function 76 | 0x80 and one exception code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tkm/tkm.h"

namespace tkm {

constexpr size_t kMbapHeaderSize = 7;
constexpr uint8_t kFeedbackFunction = 76;
constexpr uint8_t kExceptionFlag = 0x80;
// Header, function 76 | 0x80 and the exception code.
constexpr size_t kExceptionResponseSize = 9;

// What a request is and what its response must be.
struct RequestShape {
  size_t request_size = 0;   // 6 + the request's length field
  size_t response_size = 0;  // 8 + the data bytes of its read items
};

// Walks a request frame held in a TKM_FRAME_BUFFER_SIZE buffer. 0, or TKM_errInvalidArgument for a
// length field outside the buffer, another function code, an entry that is neither read nor
// write, items that do not end exactly at the frame's end, or a response that would not fit.
int InspectRequest(const uint8_t* frame, RequestShape* shape);

// Checks the 7-byte MBAP header of a response and gives the number of bytes that follow it
// (the length field less the unit byte). 0, TKM_errMismatchedResponse for another
// transaction number, or TKM_errMalformedResponse for a protocol other than 0 or a length
// that is too small or would run past TKM_FRAME_BUFFER_SIZE.
int CheckResponseHeader(const uint8_t* header, uint16_t transaction, size_t* remaining);

// Checks a whole response (header already passed) of `size` bytes against its request:
// unit, function code, exception form and exact length. 0, 1240 + the exception code for an
// exception frame, TKM_errMismatchedResponse for another function, or
// TKM_errMalformedResponse.
int CheckResponse(const uint8_t* response, size_t size, uint8_t unit, const RequestShape& shape);

}  // namespace tkm
