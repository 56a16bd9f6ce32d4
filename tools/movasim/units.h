// What movasim tells of each attached unit: the simulated hardware's own
// facts (speed, controller, bus address, firmware, announced rates,
// crystal) and the devices Movakern made for it, or why it made none. The
// devices are found the way the machine holds them: the control device by
// the context it shares with the unit's functional device object, the MIDI
// subdevice by the device object it is registered on.
//
// Called on the rig's thread after Start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <wdm.h>

#include "sim/rig/rig.h"
#include "tools/movasim/driver_facts.h"

namespace movasim {

struct UnitFacts {
  unsigned index = 0;  // 0 for the first --unit, as `devices` counts
  bool fullSpeed = false;
  std::string controller;  // the host controller's name
  unsigned address = 0;    // on its controller's bus
  uint16_t firmware = 0;   // bcdDevice
  std::vector<uint32_t> rates;  // announced, in Hz
  double ppm = 0;               // the crystal's error at attach
  std::string controlDevice;    // "\\.\Movakern001", or "\Device\Movakern002" when it has no link
  bool controlDeviceOpens = false;
  PDEVICE_OBJECT functionalDevice = nullptr;  // where its subdevices are registered
  std::string midiDevice;       // "Midi1-1"; empty when there is none
  std::string missing;          // why devices are missing; empty when none is
};

std::vector<UnitFacts> CollectUnits(sim::rig::Rig& rig);

// "1.00" for bcdDevice 0x0100.
std::string FirmwareVersion(uint16_t bcdDevice);

// The unit whose MIDI device to use: the one at `index`, or without one
// the first that has a MIDI device. Nullopt with a message saying why the
// unit has none.
std::optional<UnitFacts> ChooseMidiUnit(sim::rig::Rig& rig, std::optional<unsigned> index, std::string* error);

// {"unit", "speed", "controller", "address", "firmware", "rates", "ppm",
// "control_device", "midi_device", "missing"}; devices the unit lacks are
// null, "missing" is there only when one is.
nlohmann::ordered_json UnitJson(const UnitFacts& unit);
// That object as one line: "unit 0: high speed, HCD0 address 1, firmware
// 1.00, rates=32000,...,384000 ppm=0, control \\.\Movakern001, MIDI Midi1-1".
std::string FormatUnitLine(const nlohmann::ordered_json& unit);

}  // namespace movasim
