// The station's register map: a named constant for every device register the station uses.
// Row code names registers only through these constants. The simulator keeps its own map
// (it must be able to disagree with the station), so nothing here is shared with it.
//
// Register numbers are decimal. A 32-bit value (uint32 or float32) takes two consecutive
// registers starting at the named one. `...Base` names the first register of a block
// indexed by an input or line number.
#pragma once

#include <cstdint>

namespace z5 {

// ---- identity and versions ------------------------------------------------------------------
constexpr int kRegProductId = 60000;          // uint32
constexpr int kRegFirmwareVersion = 60004;    // float32
constexpr int kRegBootloaderVersion = 60006;  // float32
constexpr int kRegWifiVersion = 60008;        // float32
constexpr int kRegHardwareEdition = 60010;    // uint32: 1 on the Pro edition
constexpr int kRegMac = 60020;                // raw: the MAC address
constexpr int kRegSerialNumber = 60028;       // uint32

// ---- settings, name and clock ---------------------------------------------------------------
constexpr int kRegFactorySettings = 49000;  // uint32: the start-up settings are the factory ones
constexpr int kRegRestoreFactory = 49004;   // uint32: restore the factory start-up settings
constexpr int kRegDeviceName = 60500;       // kDeviceNameRegisters registers, two characters each
constexpr int kDeviceNameRegisters = 20;
constexpr int kRegClock = 61500;     // uint32: the real-time clock, seconds (Pro edition)
constexpr int kRegSetClock = 61504;  // uint32: sets the real-time clock

// ---- restarts, diagnostics and flash --------------------------------------------------------
constexpr int kRegDiagnosticCode = 60050;    // uint32: the self-diagnostic code, 0 when healthy
constexpr int kRegSoftReset = 61994;         // uint16: a soft reset
constexpr int kRegRestart = 61996;           // uint32: RebootKey and a command of the upgrade
constexpr int kRegReboot = 61998;            // uint32: RebootKey and the erase utility's command
constexpr int kRegFlashKey = 61800;          // uint32: the FlashKey of the region touched
constexpr int kRegFlashReadPointer = 61810;  // uint32: flash address of the next read
constexpr int kRegFlashReadData = 61812;     // raw: the bytes read at the pointer
constexpr int kRegFlashErase = 61820;        // uint32: erases the page at this address
constexpr int kRegFlashWrite = 61830;        // uint32 address, then the bytes to write

// ---- analog inputs and the jig source -------------------------------------------------------
constexpr int kRegAinRangeBase = 40000;          // float32 at 40000 + 2n: input n's range
constexpr int kRegAinNegativeInputBase = 41000;  // uint16 at 41000 + n
constexpr int kRegAinResolutionBase = 41500;     // uint16 at 41500 + n
constexpr int kRegAinSettlingBase = 42000;       // uint16 at 42000 + n
constexpr int kRegAnalogEnable = 48005;          // uint16: 1 powers the analog section
constexpr int kRegJigAttenuator = 2005;    // uint16: 0 divides the jig source by 20 (small ranges)
constexpr int kRegSetPoint = 30014;        // float32: the jig source's set-point output
constexpr int kRegAinReadingBase = 0;      // float32 at 2n: input n's calibrated reading, volts
constexpr int kRegAinRawCodeBase = 50000;  // uint32 at 50000 + 2n: raw code, 256 x 16-bit counts

// ---- jig: memory, supply, rails, temperature ------------------------------------------------
// The device's I2C engine: 11 setup registers (5110 last; its write starts the transfer), and
// what the transfer received, read from 5150 onward (the 36-byte jig record, 18 registers).
constexpr int kRegI2cSetup = 5100;
constexpr int kRegI2cReceived = 5150;
// Analog inputs the jig wires: the supply before the shunt and after it, the divided negative
// and positive rails, the device's internal temperature (its reading is in kelvin) and the
// jig's 10 mV per degree Fahrenheit sensor.
constexpr int kAinSupply = 6;
constexpr int kAinSupplySense = 7;
constexpr int kAinRailMinus = 12;
constexpr int kAinRailPlus = 13;
constexpr int kAinInternalTemperature = 14;
constexpr int kAinJigTemperature = 5;
// Their readings (float32, register 2n of input n).
constexpr int kRegSupplyReading = 12;
constexpr int kRegRailMinusReading = 24;
constexpr int kRegRailPlusReading = 26;
constexpr int kRegInternalTemperatureReading = 28;
constexpr int kRegJigTemperatureReading = 10;
// The quick-check build writes the range of the internal temperature input here (the range
// register of input 7), not at 40028.
constexpr int kRegQuickBuildTemperatureRange = 40014;

// ---- digital lines --------------------------------------------------------------------------
// Group g (0: DIO 0-7, 1: E lines, 2: C lines, 3: M lines) has its state, direction and
// inhibit register at base + g; register 2000 + n drives line n alone.
constexpr int kRegDioLineBase = 2000;
constexpr int kRegDioStateBase = 2500;
constexpr int kRegDioDirectionBase = 2600;
constexpr int kRegDioInhibitBase = 2700;

// ---- DACs -----------------------------------------------------------------------------------
// Output codes (uint32) and output voltages (float32); the jig loops DAC0 to analog input 0 and
// DAC1 to input 1, whose readings are registers 0 and 2.
constexpr int kRegDac0Code = 51000;
constexpr int kRegDac1Code = 51002;
constexpr int kRegDac0Volts = 1000;
constexpr int kRegDac1Volts = 1002;
constexpr int kAinDac0Loop = 0;
constexpr int kAinDac1Loop = 1;
constexpr int kRegDac0LoopReading = 0;
constexpr int kRegDac1LoopReading = 2;

// ---- Ethernet and WiFi ----------------------------------------------------------------------
constexpr int kRegEthernetPower = 48003;   // uint16: 1 powers the Ethernet interface
constexpr int kRegEthernetIp = 49100;      // uint32: the Ethernet IPv4 address
constexpr int kRegEthernetDhcp = 49110;    // uint16: 1 when the address comes from DHCP
constexpr int kRegEthernetConfig = 49160;  // 5 x uint16: DHCP flag, then 2, 1, 2, 0
constexpr int kRegWifiName = 49325;        // 25 registers, bytes: network name
constexpr int kRegWifiPassword = 49350;    // 25 registers, bytes: network password
constexpr int kRegWifiIp = 49250;          // uint32: fixed WiFi IPv4 address
constexpr int kRegWifiSubnet = 49252;      // uint32: WiFi subnet mask
constexpr int kRegWifiGateway = 49254;     // uint32: WiFi default gateway
constexpr int kRegWifiDhcp = 49260;        // uint16: WiFi DHCP choice, 0 a fixed address
constexpr int kRegWifiApply = 49400;       // uint32: 1 applies the WiFi settings
constexpr int kRegWifiStatus = 49450;      // uint32: association status
constexpr int kRegWifiIpInUse = 49200;     // uint32: the WiFi address in use (DHCP)
constexpr int kRegInterface = 49600;       // uint32: interface carrying the connection

constexpr int kWifiTextBytes = 50;  // bytes of the name and of the password sent
constexpr uint32_t kWifiAssociated = 2900;
constexpr uint32_t kWifiAssociationFailed = 2902;
constexpr uint32_t kInterfaceEthernet = 11;  // kRegInterface over Ethernet
constexpr uint32_t kInterfaceWifi = 12;      // kRegInterface over WiFi

// ---- streaming ------------------------------------------------------------------------------
constexpr int kRegStreamControl = 4992;  // uint32: 0 stops streaming
constexpr int kRegStreamStart = 4990;    // uint32: 0 starts streaming
constexpr int kRegStreamData = 4500;     // raw: one block of stream data
constexpr int kStreamDataRegisters = 204;
constexpr int kStreamBlockMaxValues = 100;
// Stream settings, written before the start.
constexpr int kRegStreamScanRate = 4002;     // float32: scans per second
constexpr int kRegStreamScanCount = 4004;    // uint32: entries in the scan list
constexpr int kRegStreamSetting4008 = 4008;  // float32
constexpr int kRegStreamSetting4012 = 4012;  // uint32
constexpr int kRegStreamSetting4014 = 4014;  // uint32
constexpr int kRegStreamSetting4016 = 4016;  // uint32
constexpr int kRegStreamScanList = 4100;     // uint32 per entry: the analog inputs scanned

// ---- records --------------------------------------------------------------------------------

}  // namespace z5
