/*
 * Validates frames by their big-endian fields and does no I/O. InspectRequest walks the entries of
 * a request and derives the exact size of a good response. CheckResponseHeader then judges the
 * first 7 bytes, so that the reader knows how much more to fetch, and CheckResponse holds the
 * complete frame against the derived size.
 */
#include "tkm/modbus_frame.h"

#include "platform/byte_order.h"
#include "tkm/tkm_errors.h"

namespace tkm {

int InspectRequest(const uint8_t* frame, RequestShape* shape) {
  const size_t size = 6 + static_cast<size_t>(z5::GetBe16(frame + 4));
  if (size < 8 || size > TKM_FRAME_BUFFER_SIZE) return TKM_errInvalidArgument;
  if (frame[7] != kFeedbackFunction) return TKM_errInvalidArgument;
  size_t cursor = 8;
  size_t read_bytes = 0;
  while (cursor < size) {
    // cursor never passes size, so this unsigned subtraction cannot wrap.
    if (size - cursor < 4) return TKM_errInvalidArgument;
    const uint8_t kind = frame[cursor];
    const size_t data = static_cast<size_t>(frame[cursor + 3]) * 2;
    cursor += 4;
    if (kind == 1) {
      if (size - cursor < data) return TKM_errInvalidArgument;
      cursor += data;
    } else if (kind == 0) {
      read_bytes += data;
    } else {
      return TKM_errInvalidArgument;
    }
  }
  if (8 + read_bytes > TKM_FRAME_BUFFER_SIZE) return TKM_errInvalidArgument;
  shape->request_size = size;
  shape->response_size = 8 + read_bytes;
  return 0;
}

int CheckResponseHeader(const uint8_t* header, uint16_t transaction, size_t* remaining) {
  if (z5::GetBe16(header) != transaction) return TKM_errMismatchedResponse;
  if (z5::GetBe16(header + 2) != 0) return TKM_errMalformedResponse;
  const size_t length = z5::GetBe16(header + 4);  // unit, function and data
  // Length 1530 gives 6 + 1530 = 1536 and passes; 1531 does not.
  if (length < 2 || 6 + length > TKM_FRAME_BUFFER_SIZE) return TKM_errMalformedResponse;
  *remaining = length - 1;
  return 0;
}

int CheckResponse(const uint8_t* response, size_t size, uint8_t unit, const RequestShape& shape) {
  if (size < 8 || size != 6 + static_cast<size_t>(z5::GetBe16(response + 4)))
    return TKM_errMalformedResponse;
  if (response[6] != unit) return TKM_errMalformedResponse;
  const uint8_t function = response[7];
  if (function == (kFeedbackFunction | kExceptionFlag)) {
    // The size is tested first, so byte 8 exists when it is read. Code 0 would yield 1240 itself,
    // which Exchange takes for a failure and not for a device exception.
    if (size != kExceptionResponseSize || response[8] == 0) return TKM_errMalformedResponse;
    return TKM_errDeviceExceptionBase + response[8];
  }
  if (function != kFeedbackFunction) return TKM_errMismatchedResponse;
  if (size != shape.response_size) return TKM_errMalformedResponse;
  return 0;
}

}  // namespace tkm
