// Installs the firmware model into the simulated device.

#include "sim/byte_order.h"
#include "sim/device.h"
#include "sim/firmware_model.h"

namespace sim {

std::shared_ptr<FirmwareModel> InstallFirmwareModel(Z5Device* device) {
  FirmwareHost host;
  host.read_flash = [device](uint32_t address, size_t n, uint8_t* out) {
    device->flash().Read(address, n, out);
  };
  host.restart = [device](uint64_t real_ms) {
    device->Restart(device->RestartMs(static_cast<uint32_t>(real_ms)));
  };
  host.set_firmware_version = [device](float version) {
    device->SetFloat(kRegFirmwareVersion, version);
  };
  host.bootloader_version = [device] { return device->Float(kRegBootloaderVersion); };
  auto model = std::make_shared<FirmwareModel>(std::move(host));

  // The restart command is one 32-bit write; anything else at these registers is refused.
  device->AddRegisterHook(
      kRegRestartCommand, kRegRestartCommand + 1, nullptr,
      [model](const Access&, uint16_t address, uint16_t count, const uint8_t* data) {
        if (address != kRegRestartCommand || count != 2) return kIllegalAddress;
        return model->OnRestartRegister(GetBe32(data)) ? 0 : kIllegalValue;
      });
  device->AddBootHook([model](Z5Device&) { model->OnRestarted(); });
  return model;
}

}  // namespace sim
