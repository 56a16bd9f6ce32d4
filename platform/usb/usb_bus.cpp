// The machine's USB bus: its host controllers and the hub driver that owns
// every unit's device object.
//
// Lock: `lock_` guards the tables below (the capture locks itself); it is
// never held while a controller, the PnP manager or the registry runs.

#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>

#include "platform/sim/pnp.h"
#include "platform/sim/usb_bus.h"
#include "platform/usb/bus_driver.h"
#include "platform/usb/host_controller.h"

namespace sim::usb {
namespace {

class UsbBus : public Service {
 public:
  explicit UsbBus(Machine& machine) : machine_(machine) {}
  static UsbBus& Of(Machine& machine) { return machine.service<UsbBus>(); }

  Controller& Create(const ControllerOptions& options) {
    PDRIVER_OBJECT hub = HubDriver();
    std::lock_guard guard(lock_);
    const auto index = static_cast<unsigned>(controllers_.size());
    std::u16string name = options.name;
    if (name.empty()) {
      name = u"\\DosDevices\\HCD";
      for (char c : std::to_string(index)) name += static_cast<char16_t>(c);
    }
    uint32_t startFrame;
    if (options.startFrame) {
      startFrame = *options.startFrame;
    } else {
      std::mt19937 generator(0x7A41C0DEu + index);
      startFrame = static_cast<uint32_t>(generator());
    }
    controllers_.push_back(std::make_unique<HostController>(machine_, index, name, startFrame, hub, capture_));
    return *controllers_.back();
  }

  std::vector<Controller*> controllers() {
    std::lock_guard guard(lock_);
    std::vector<Controller*> result;
    for (auto& controller : controllers_) result.push_back(controller.get());
    return result;
  }

  void Shutdown() override {
    for (Controller* controller : controllers()) static_cast<HostController*>(controller)->Shutdown();
    capture_.Close();
  }

  UsbmonCapture& capture() { return capture_; }

 private:
  PDRIVER_OBJECT HubDriver() {
    {
      std::lock_guard guard(lock_);
      if (hub_ != nullptr) return hub_;
    }
    // Outside our lock: the PnP manager is a service of its own.
    PDRIVER_OBJECT hub = PnpManager::Of(machine_).CreatePlatformDriver(u"usbhub");
    InstallBusDispatch(hub);
    std::lock_guard guard(lock_);
    if (hub_ == nullptr) hub_ = hub;
    return hub_;
  }

  Machine& machine_;
  std::mutex lock_;
  PDRIVER_OBJECT hub_ = nullptr;
  UsbmonCapture capture_;  // shared by the controllers; outlives them
  std::vector<std::unique_ptr<HostController>> controllers_;
};

}  // namespace

Controller& CreateController(Machine& machine, const ControllerOptions& options) {
  return UsbBus::Of(machine).Create(options);
}

std::vector<Controller*> Controllers(Machine& machine) { return UsbBus::Of(machine).controllers(); }

bool StartCapture(Machine& machine, const std::string& path, std::string* error) {
  const auto wallClock = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const uint64_t origin = static_cast<uint64_t>(wallClock.count()) - machine.Now() / kMicrosecond;
  return UsbBus::Of(machine).capture().Open(path, origin, error);
}

void StopCapture(Machine& machine) { UsbBus::Of(machine).capture().Close(); }

}  // namespace sim::usb
