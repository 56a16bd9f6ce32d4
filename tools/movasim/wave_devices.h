// The wave and MIDI subdevices as a Windows audio client meets them, and
// the driver rate the settings program sets: `movasim devices`, the global
// --rate, and the lookup `play` and `record` use to find their device.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/sim/ks_client.h"
#include "sim/rig/rig.h"
#include "tools/movasim/exit_status.h"
#include "tools/movasim/sample_format.h"

namespace movasim {

// The rates a unit announces, and so the ones --rate takes.
inline constexpr uint32_t kDriverRates[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};

// IOCTL_CLK_SET_DRIVER_RATE to every unit's control device, as the settings
// program sends it; the driver then registers the wave subdevices again,
// named for the rate. False with a message when no control device took it;
// `status` then tells kExitDeviceMissing (no control device opens) from
// kExitRunFailed (the driver refused the rate).
bool SetDriverRate(sim::rig::Rig& rig, uint32_t rate, std::string* error, int* status = nullptr);

// `play` and `record` --unit-index.
inline constexpr const char* kWaveUnitIndexHelp =
    "The unit whose device to use, counted from 0 in the order of the --unit options (default: 0).";

struct WaveDevice {
  std::string name;
  PDEVICE_OBJECT device = nullptr;
  unsigned unitIndex = 0;  // in the order of the --unit options
  sim::unit::TarvikUnit* unit = nullptr;
  bool render = false;
  ULONG hostPin = 0;      // the streaming pin
  uint32_t rate = 0;      // the one rate its range offers
  unsigned firstChannel = 0;  // the unit's output (render) or input channel of its left side
  std::shared_ptr<sim::KsFilter> filter;  // open
};

// The subdevice `name` of unit `unitIndex`, when it is a wave device of the
// asked direction; otherwise nullopt with a message that lists the names
// that unit has. Every unit names its devices alike, so the name alone
// cannot choose the unit.
std::optional<WaveDevice> FindWaveDevice(sim::rig::Rig& rig, const std::string& name, bool render,
                                         unsigned unitIndex, std::string* error);

// A pin on the device's streaming pin in `format`, at the device's rate,
// stereo; false with a message naming the device and the format when it is
// refused.
bool OpenWavePin(const WaveDevice& device, SampleFormat format, std::unique_ptr<sim::KsWavePin>* pin,
                 std::string* error);
// KSSTATE_RUN; false with a message when the pin does not run.
bool RunWavePin(const WaveDevice& device, sim::KsWavePin& pin, std::string* error);

// "0xC000000D"
std::string NtStatusText(NTSTATUS status);

// {"subdevices": [{"name", "kind", "unit", "pins": [{"id", "data_flow",
// "communication", "instances", "category", "name", "ranges": [...]}],
// "nodes": [...], "connections": [{"from", "to"}]}]}
nlohmann::ordered_json CollectDevices(sim::rig::Rig& rig);
std::string FormatDevicesText(const nlohmann::ordered_json& devices);

}  // namespace movasim
