// The first two rows: program and library versions, opening and identifying the device.

#include <cmath>
#include <cstdint>

#include "core/test_functions.h"
#include "core/test_status.h"
#include "device/feedback.h"
#include "device/register_map.h"
#include "device/registers.h"
#include "tkm/tkm.h"

namespace z5 {
namespace {

constexpr float kZ5ProductId = 7.0f;
constexpr float kProductIdTolerance = 0.00001f;

// The product ID as the operator sees it in the failure text. Values that have no unsigned
// integer form (NaN, infinities, huge magnitudes) show as 0 rather than invoking undefined
// behaviour; negative values wrap the way an integer conversion on the station PC does.
unsigned ProductIdAsUnsigned(float id) {
  if (!std::isfinite(id) || std::fabs(id) >= 9.2e18f) return 0;
  return static_cast<unsigned>(static_cast<int64_t>(id));
}

}  // namespace

int TestProgramVersion(TestContext* ctx) {
  ctx->EL = kPassed;
  double library_version = 0.0;
  TKM_ReadLibraryConfigS("TKM_LIBRARY_VERSION", &library_version);
  const StationProfile& profile = *ctx->Profile;
  SetMsgf(ctx, "TKtestZ5 %.02f, TKM %0.04f", profile.program_version, library_version);
  return 0;
}

int TestOpenTarvik(TestContext* ctx) {
  ctx->ProEdition = 0;
  ctx->DeviceHandle = 0;

  int handle = 0;
  const int open_result = TKM_OpenS("TKM_dtZ5", "TKM_ctUSB", "TKM_idANY", &handle);
  if (open_result != 0) {
    ctx->EL = kFatal;
    SetMsgf(ctx, "No Tarviks found (%i)", open_result);
    return 1;
  }
  ctx->DeviceHandle = handle;
  ctx->UsbHandle = handle;

  // Put the device into the state later rows expect. A device that does not take these
  // writes fails the identity read below.
  WriteU32Register(handle, kRegStreamControl, 0);
  WriteU16Register(handle, kRegAnalogEnable, 1);
  WriteU16Register(handle, kRegEthernetPower, 1);
  if (ctx->StationMask & kMaskJig) WriteFloatRegister(handle, kRegSetPoint, 0.0f);

  RegItem items[2];
  MakeRegItem(&items[0], kRegRead, kRegProductId, 2, kFloat32);
  MakeRegItem(&items[1], kRegRead, kRegHardwareEdition, 2, kUint32);
  const int result = FeedbackTransaction(items, handle, 2);
  if (result != 0) {
    SetCommError(ctx, result);
    return 1;
  }

  const float product_id = items[0].f32()[0];
  // Written as "not within the tolerance" so that a product ID that is not a number is not
  // taken for a Z5.
  if (!(std::fabs(product_id - kZ5ProductId) <= kProductIdTolerance)) {
    ctx->EL = kFatal;
    SetMsg(ctx, "Can not process HW ID: ");
    AppendMsgf(ctx, "%u,", ProductIdAsUnsigned(product_id));
    return 1;
  }

  SetMsg(ctx, "Tarvik Z5");
  if (items[1].u32()[0] & 1u) {
    AppendMsg(ctx, "-Pro");
    ctx->ProEdition = 1;
  }
  AppendMsg(ctx, " Found");
  ctx->EL = kPassed;
  return 0;
}

}  // namespace z5
