// A rig with one high-speed unit and the wave subdevices as a Windows audio
// client meets them: open a filter by name, create wave pins in a format,
// run them; and the settings program's rate request through the control
// device.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/control_codes.h"
#include "driver/core/device_context.h"
#include "driver/core/device_extension.h"
#include "platform/sim/ks_client.h"
#include "sim/rig/rig.h"

namespace wavetest {

inline std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The seven names at a rate's slot (1: 44.1 kHz and unnamed rates, 2: 48 kHz, ...).
inline std::vector<std::string> NamesAtSlot(int slot) {
  std::vector<std::string> names = {"WaveOut1-1-", "WaveOut1-2-", "WaveIn1-1-", "WaveIn1-2-",
                                    "WaveIn1-3-",  "WaveIn1-4-",  "WaveIn1-5-"};
  for (std::string& name : names) name += std::to_string(slot);
  return names;
}

inline std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

class WaveTest : public testing::Test {
 protected:
  void SetUp() override {
    sim::rig::RigOptions options;
    options.units.push_back(sim::rig::UnitSetup{});
    rig_ = std::make_unique<sim::rig::Rig>(options);
    std::string error;
    ASSERT_TRUE(rig_->Start(&error)) << error;
    // Without a stored rate the unit starts at the lowest it announces.
    if (initialRate_ != 0) {
      ASSERT_TRUE(SetDriverRate(initialRate_));
    }
  }
  void TearDown() override {
    pins_.clear();
    filters_.clear();
    std::string error;
    EXPECT_TRUE(rig_->Stop(&error)) << error;
  }

  sim::Machine& machine() { return rig_->machine(); }
  sim::usb::Device& device() { return *rig_->units()[0]; }
  sim::unit::TarvikUnit& unit() { return device().unit(); }
  CDeviceContext* context() {
    return FunctionalExtensionOf(device().pdo()->AttachedDevice)->Context;
  }
  CWaveSubdeviceSet& waveSet() { return context()->WaveSubdevices; }

  std::vector<std::string> WaveNames() {
    std::vector<std::string> names;
    for (const sim::KsSubdevice& s : sim::KsListSubdevices(machine()))
      if (s.kind == sim::KsSubdeviceKind::WaveCyclic) names.push_back(s.nameUtf8);
    return names;
  }

  sim::KsFilter* Filter(const std::string& name) {
    std::unique_ptr<sim::KsFilter> filter;
    EXPECT_EQ(sim::KsFilter::Open(machine(), Wide(name), &filter), STATUS_SUCCESS) << name;
    filters_.push_back(std::move(filter));
    return filters_.back().get();
  }

  NTSTATUS OpenPin(sim::KsFilter* filter, ULONG pinId, const std::vector<uint8_t>& format,
                   sim::KsWavePin** pin, size_t queueBytes = 0) {
    std::unique_ptr<sim::KsWavePin> created;
    NTSTATUS status = sim::KsWavePin::Create(*filter, pinId, format.data(), ULONG(format.size()),
                                             &created, sim::KsWavePinOptions{queueBytes});
    *pin = created.get();
    if (created) pins_.push_back(std::move(created));
    return status;
  }
  sim::KsWavePin* Pin(const std::string& device, const std::vector<uint8_t>& format,
                      size_t queueBytes = 0) {
    sim::KsFilter* filter = Filter(device);
    const ULONG pinId = device.rfind("WaveOut", 0) == 0 ? 1 : 0;
    sim::KsWavePin* pin = nullptr;
    EXPECT_EQ(OpenPin(filter, pinId, format, &pin, queueBytes), STATUS_SUCCESS) << device;
    return pin;
  }
  void Close(sim::KsWavePin* pin) {
    std::erase_if(pins_, [pin](const std::unique_ptr<sim::KsWavePin>& p) { return p.get() == pin; });
  }
  void CloseAll() {
    pins_.clear();
    filters_.clear();
  }

  // IOCTL_CLK_SET_DRIVER_RATE from user mode, as the settings program
  // sends it; true when the driver took the rate.
  bool SetDriverRate(ULONG rate) {
    bool ok = false;
    rig_->RunClient([&] {
      HANDLE handle = CreateFileW(u"\\\\.\\Movakern001", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(handle, INVALID_HANDLE_VALUE);
      ULONG record[2] = {0, rate};
      DWORD returned = 0;
      ok = DeviceIoControl(handle, IOCTL_CLK_SET_DRIVER_RATE, record, sizeof(record), record,
                           sizeof(record), &returned, nullptr);
      CloseHandle(handle);
    });
    return ok;
  }

  void RunFor(uint64_t duration) { rig_->RunFor(duration); }

  ULONG initialRate_ = 44100;  // 0: as the unit starts
  std::unique_ptr<sim::rig::Rig> rig_;
  std::vector<std::unique_ptr<sim::KsFilter>> filters_;
  std::vector<std::unique_ptr<sim::KsWavePin>> pins_;
};

}  // namespace wavetest
