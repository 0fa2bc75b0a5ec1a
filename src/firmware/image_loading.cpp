// The recovery image and web-page loading rows.

#include <climits>
#include <cstdlib>
#include <string>

#include "core/test_functions.h"
#include "core/test_status.h"
#include "device/flash.h"
#include "device/z5_constants.h"
#include "firmware/image_lookup.h"
#include "firmware/upgrade.h"
#include "platform/env.h"

namespace z5 {
namespace {

constexpr char kRecoveryPrefix[] = "Z5recovery_";
constexpr size_t kRecoveryPrefixLength = sizeof kRecoveryPrefix - 1;
constexpr char kWebPagesPrefix[] = "PackedWebPages";
constexpr uint32_t kWebPagesBytes = kWebPagesRegion.end - kWebPagesRegion.start + 1;

// The version in a recovery file name: the decimal digits after the prefix, / 10000.
double RecoveryVersionFromName(const char* name) {
  long long digits = std::strtoll(name + kRecoveryPrefixLength, nullptr, 10);
  if (digits > INT_MAX) digits = INT_MAX;
  if (digits < INT_MIN) digits = INT_MIN;
  return static_cast<double>(digits) / 10000.0;
}

}  // namespace

int TestLoadRecoveryImage(TestContext* ctx) {
  char name[kImageNameSize] = {};
  char path[kImageNameSize] = {};
  FindImageFile(kRecoveryPrefix, name, path);
  const int rc = UpgradeDevice(ctx->DeviceHandle, path);
  if (rc != 0) {
    SetCommError(ctx, rc);
    return 0;
  }
  SetMsgf(ctx, "Recovery Image %0.04f Loaded", RecoveryVersionFromName(name));
  ctx->EL = kPassed;
  return 0;
}

int TestLoadWebPages(TestContext* ctx) {
  ctx->EL = kPassed;
  char name[kImageNameSize] = {};
  char path[kImageNameSize] = {};
  FindImageFile(kWebPagesPrefix, name, path);
  std::string contents;
  const int read_rc =
      path[0] == '\0' ? kEnvNotFound : GetEnv()->ReadFile(path, kWebPagesBytes, &contents);
  if (read_rc == kEnvTooLarge) {
    // Refused before the region is touched: it could not hold the file.
    ctx->EL = kFatal;
    SetMsgf(ctx, "Webpage file too large, the web-page region holds %u bytes.",
            static_cast<unsigned>(kWebPagesBytes));
    return 0;
  }
  if (read_rc == kEnvReadFailed) {
    // The file is there but could not be read whole: loading part of it would pass a device
    // with broken web pages.
    ctx->EL = kFatal;
    SetMsgf(ctx, "Webpage file could not be read (%i)", read_rc);
    return 0;
  }
  if (read_rc != 0) {
    SetMsg(ctx, "No webpage file found.");
    return 0;
  }
  if (contents.empty()) {
    // Erasing for a file with nothing in it would leave the device without web pages and
    // still report a load.
    ctx->EL = kFatal;
    SetMsg(ctx, "Webpage file is empty, the web-page region was not erased.");
    return 0;
  }
  // An interrupt stops the loading between pages: each page is erased, or written, whole.
  for (uint32_t page = kWebPagesRegion.start; page <= kWebPagesRegion.end; page += FlashPageSize) {
    if (RunInterrupted()) return StopForInterrupt(ctx);
    if (int rc = EraseFlashPage(ctx->DeviceHandle, kWebPagesRegion.key, page); rc != 0) {
      SetCommError(ctx, rc);
      return 0;
    }
  }
  const int size = static_cast<int>(contents.size());
  const uint8_t* data = reinterpret_cast<const uint8_t*>(contents.data());
  // Page by page, in the same frames as one write; an odd length is refused before anything
  // is sent, as one write refuses it.
  const int piece = size % 2 == 0 ? static_cast<int>(FlashPageSize) : size;
  for (int offset = 0; offset < size; offset += piece) {
    if (RunInterrupted()) return StopForInterrupt(ctx);
    const int n = size - offset < piece ? size - offset : piece;
    if (int rc =
            WriteFlash(ctx->DeviceHandle, kWebPagesRegion.key,
                       kWebPagesRegion.start + static_cast<uint32_t>(offset), n, data + offset);
        rc != 0) {
      SetCommError(ctx, rc);
      return 0;
    }
  }
  SetMsgf(ctx, "Loaded %i bytes", size);
  return 0;
}

}  // namespace z5
