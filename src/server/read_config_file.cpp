// The "Read Config File" row: loads the station configuration once per run and checks that
// every key the network tests look up is present (their values are not judged here).

#include "core/test_functions.h"
#include "core/test_status.h"
#include "server/station_config.h"

namespace z5 {

// The keys the WiFi and Ethernet tests need, in the order they are checked.
static const char* const kRequiredConfigKeys[] = {
    "SSID",          "PASS",        "Wireless_IP",   "Wireless_SubNet", "Wireless_Gateway",
    "Wireless_DHCP", "Ethernet_IP", "Ethernet_DHCP",
};

int TestReadConfigFile(TestContext* ctx) {
  ctx->EL = kPassed;
  int count = 0;
  if (LoadStationConfig(ctx->Run, &count) != 0) {
    SetMsg(ctx, "Could not read ConfigFile");
    ctx->EL = kFatal;
    return 0;
  }
  for (const char* key : kRequiredConfigKeys) {
    double value = 0;
    if (GetConfigNumber(*ctx->Run, key, &value) != 0) {
      SetMsg(ctx, "Config field ");
      AppendMsg(ctx, key);
      AppendMsg(ctx, " not found.");
      ctx->EL = kFatal;
      return 0;
    }
  }
  SetMsgf(ctx, "Entries Found: %i", count);
  return 0;
}

}  // namespace z5
