// The server connection, serial-number and MAC provisioning rows.

#include "sequencer/test_functions.h"

namespace z5 {

int TestConnectServer(TestContext* ctx) { return NotImplementedTest(ctx); }
int TestSerialNumber(TestContext* ctx) { return NotImplementedTest(ctx); }
int TestEthernetMac(TestContext* ctx) { return NotImplementedTest(ctx); }

}  // namespace z5
