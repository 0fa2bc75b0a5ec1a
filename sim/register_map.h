// The simulated Z5's register map: a name for every register the simulated device serves, the
// only place in the simulator where a register number is written (the models installed on the
// device use these names). It is the device's own and not the station's
// (src/device/register_map.h), so that the two can disagree and the tests catch it; the tests
// write the numbers themselves, as a station would.
//
// Register numbers are decimal; a 32-bit value takes two registers starting at the named one;
// `...Base` names the first register of a block indexed by an input or output number, and
// `k...Registers` (no `Reg`) is the length of a block.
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
constexpr uint16_t kRegSoftReset = 61994;       // uint32 0
constexpr uint16_t kRegRestartCommand = 61996;  // uint32: the firmware model's restart
constexpr uint16_t kRegReboot = 61998;          // uint32: RebootKey << 16 | 20
constexpr uint16_t kRegFlashKey = 61800;
constexpr uint16_t kRegFlashReadPointer = 61810;
constexpr uint16_t kRegFlashReadData = 61812;  // kFlashReadDataRegisters registers from the pointer
constexpr uint16_t kFlashReadDataRegisters = 16;
constexpr uint16_t kRegFlashErase = 61820;  // uint32 page address
constexpr uint16_t kRegFlashWrite = 61830;  // uint32 address, then up to 16 registers of data
constexpr uint16_t kFlashWriteRegisters = 18;

// ---- analog inputs, outputs and the jig source -------------------------------------------------
constexpr uint16_t kAinReadingBase = 0;      // float32 at 2n: input n's reading in volts
constexpr uint16_t kAinRawCodeBase = 50000;  // uint32 at 50000 + 2n: its converter's raw code
constexpr uint16_t kAinRangeBase = 40000;    // float32 at 40000 + 2n
constexpr uint16_t kAinNegativeBase = 41000;
constexpr uint16_t kAinResolutionBase = 41500;
constexpr uint16_t kAinSettlingBase = 42000;
constexpr uint16_t kRegAnalogEnable = 48005;
constexpr uint16_t kRegDacVoltsBase = 1000;   // float32 per DAC
constexpr uint16_t kRegDacCodeBase = 51000;   // uint32 per DAC
constexpr uint16_t kRegJigAttenuator = 2005;  // 0: the jig source divided by 20
constexpr uint16_t kRegJigSetPoint = 30014;   // float32

// ---- digital lines (the jig's I2C memory sits on two of them) ----------------------------------
constexpr uint16_t kRegDioLineBase = 2000;       // one register per line: its level
constexpr uint16_t kRegDioStateBase = 2500;      // one register per group of lines
constexpr uint16_t kRegDioDirectionBase = 2600;  // one register per group
constexpr uint16_t kRegDioInhibitBase = 2700;    // one register per group
constexpr uint16_t kRegI2cSetup = 5100;          // 5100-5109: lines, bus address, lengths
constexpr uint16_t kRegI2cStart = 5110;          // uint32: starts the transfer
constexpr uint16_t kRegI2cTransmit = 5120;       // 5120-5135: 32 bytes to send
constexpr uint16_t kRegI2cResult = 5150;         // status (2 registers) and 32 bytes received
constexpr int kI2cResultRegisters = 18;

// ---- the stream --------------------------------------------------------------------------------
constexpr uint16_t kRegStreamSettingsFirst = 4002;  // the settings block, 4002-4017
constexpr uint16_t kRegStreamSettingsLast = 4017;
constexpr uint16_t kRegScanRate = 4002;  // float32
constexpr uint16_t kRegScanCount = 4004;
constexpr uint16_t kRegScanList = 4100;
constexpr uint16_t kRegStreamData = 4500;  // a read of kStreamDataMinRegisters..Max registers
constexpr uint16_t kStreamDataMaxRegisters = 204;
constexpr uint16_t kStreamDataMinRegisters = 4;
constexpr uint16_t kRegStreamStart = 4990;
constexpr uint16_t kRegStreamStop = 4992;

// ---- network -----------------------------------------------------------------------------------
constexpr uint16_t kRegEthernetPower = 48003;
constexpr uint16_t kRegEthernetAddress = 49100;  // uint32, read-only
constexpr uint16_t kRegEthernetDhcp = 49110;     // read-only
constexpr uint16_t kRegInterface = 49600;        // uint32, read-only: the connection's interface
constexpr uint16_t kRegEthernetConfig = 49160;   // kEthernetConfigRegisters registers
constexpr uint16_t kEthernetConfigRegisters = 5;
constexpr uint16_t kRegWifiAddressInUse = 49200;
constexpr uint16_t kRegWifiAddress = 49250;
constexpr uint16_t kRegWifiDhcp = 49260;
constexpr uint16_t kRegWifiName = 49325;      // kWifiTextRegisters registers of text
constexpr uint16_t kRegWifiPassword = 49350;  // kWifiTextRegisters registers of text
constexpr uint16_t kWifiTextRegisters = 25;
constexpr uint16_t kRegWifiApply = 49400;
constexpr uint16_t kRegWifiStatus = 49450;

}  // namespace sim
