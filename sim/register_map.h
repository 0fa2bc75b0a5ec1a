// The simulated Z5's register map: a name for every register the simulated device serves. It
// is the device's own and not the station's (src/device/register_map.h), so that the two can
// disagree and the tests catch it. The models installed on the device name the registers they
// add in their own files: the analog front end's readings and raw codes (analog_front_end.h),
// the firmware model's restart command (firmware_model.h), the WiFi and Ethernet
// configuration (network_model.cpp) and the stream (stream_model.cpp).
//
// Register numbers are decimal; a 32-bit value takes two registers starting at the named one;
// `...Base` names the first register of a block indexed by an input or output number.
#pragma once

#include <cstdint>

namespace sim {

// ---- identity and versions (read-only, set at boot) --------------------------------------------
constexpr uint16_t kRegProductId = 60000;          // float32
constexpr uint16_t kRegFirmwareVersion = 60004;    // float32
constexpr uint16_t kRegBootloaderVersion = 60006;  // float32
constexpr uint16_t kRegWifiVersion = 60008;        // float32
constexpr uint16_t kRegEdition = 60010;            // uint32, bit 0: Pro
constexpr uint16_t kRegMac = 60020;                // 4 registers: two zero bytes, then the MAC
constexpr uint16_t kRegSerial = 60028;             // uint32
constexpr uint16_t kRegDiagnosticCode = 60050;

// ---- settings, name and clock ------------------------------------------------------------------
constexpr uint16_t kRegStartupFactory = 49000;  // uint32, read-only: 1 when factory settings
constexpr uint16_t kRegRestoreFactory = 49004;  // uint32 FactoryKey restores them
constexpr uint16_t kRegDeviceName = 60500;      // kDeviceNameRegisters registers of text
constexpr uint16_t kDeviceNameRegisters = 20;
constexpr uint16_t kRegRtc = 61500;     // uint32 seconds, read
constexpr uint16_t kRegRtcSet = 61504;  // uint32 seconds, written

// ---- restarts and the flash window -------------------------------------------------------------
constexpr uint16_t kRegSoftReset = 61994;  // uint32 0
constexpr uint16_t kRegReboot = 61998;     // uint32: RebootKey << 16 | 20
constexpr uint16_t kRegFlashKey = 61800;
constexpr uint16_t kRegFlashReadPointer = 61810;
constexpr uint16_t kRegFlashReadData = 61812;  // kFlashReadDataRegisters registers from the pointer
constexpr uint16_t kFlashReadDataRegisters = 16;
constexpr uint16_t kRegFlashErase = 61820;  // uint32 page address
constexpr uint16_t kRegFlashWrite = 61830;  // uint32 address, then up to 16 registers of data
constexpr uint16_t kFlashWriteRegisters = 18;

// ---- analog inputs, outputs and the jig source -------------------------------------------------
constexpr uint16_t kAinRangeBase = 40000;  // float32 at 40000 + 2n
constexpr uint16_t kAinNegativeBase = 41000;
constexpr uint16_t kAinResolutionBase = 41500;
constexpr uint16_t kAinSettlingBase = 42000;
constexpr uint16_t kRegAnalogEnable = 48005;
constexpr uint16_t kRegDacVoltsBase = 1000;   // float32 per DAC
constexpr uint16_t kRegDacCodeBase = 51000;   // uint32 per DAC
constexpr uint16_t kRegJigAttenuator = 2005;  // 0: the jig source divided by 20
constexpr uint16_t kRegJigSetPoint = 30014;   // float32

// ---- network -----------------------------------------------------------------------------------
constexpr uint16_t kRegEthernetPower = 48003;
constexpr uint16_t kRegEthernetAddress = 49100;  // uint32, read-only
constexpr uint16_t kRegEthernetDhcp = 49110;     // read-only
constexpr uint16_t kRegInterface = 49600;        // uint32, read-only: the connection's interface

}  // namespace sim
