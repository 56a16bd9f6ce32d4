// The units and their devices (see units.h).

#include "tools/movasim/units.h"

#include <cstdio>
#include <sstream>

#include "driver/core/device_extension.h"
#include "platform/sim/io_manager.h"
#include "platform/sim/ks_client.h"
#include "platform/sim/registry.h"
#include "platform/sim/usb_bus.h"
#include "tools/movasim/wave_devices.h"

namespace movasim {

namespace {

// The four names the driver may give a control device.
std::u16string ControlName(const char16_t* directory, unsigned number) {
  return std::u16string(directory) + u"Movakern00" + char16_t(u'0' + number);
}

PDEVICE_OBJECT Resolved(sim::rig::Rig& rig, const std::u16string& path) {
  PDEVICE_OBJECT device = nullptr;
  std::u16string rest;
  auto& io = sim::IoManager::Of(rig.machine());
  return NT_SUCCESS(io.Resolve(path, &device, &rest)) && rest.empty() ? device : nullptr;
}

CDeviceContext* ContextOf(PDEVICE_OBJECT device) {
  DEVICE_EXTENSION_HEADER* extension = ExtensionOf(device);
  return extension ? extension->Context : nullptr;
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// The control device that shares the functional device's context; 0 when
// none does.
unsigned ControlNumberOf(sim::rig::Rig& rig, PDEVICE_OBJECT functional, unsigned* taken) {
  CDeviceContext* context = ContextOf(functional);
  unsigned found = 0;
  *taken = 0;
  for (unsigned number = 1; number <= kMaxControlDevices; ++number) {
    PDEVICE_OBJECT control = Resolved(rig, ControlName(u"\\Device\\", number));
    if (control == nullptr) continue;
    ++*taken;
    if (context != nullptr && ContextOf(control) == context) found = number;
  }
  return found;
}

std::string ControllerOf(sim::rig::Rig& rig, sim::usb::Device* device) {
  for (sim::usb::Controller* controller : sim::usb::Controllers(rig.machine()))
    for (sim::usb::Device* attached : controller->devices())
      if (attached == device) {
        std::string name = sim::Utf16ToUtf8(controller->name());
        const size_t slash = name.rfind('\\');
        return slash == std::string::npos ? name : name.substr(slash + 1);
      }
  return "?";
}

UnitFacts Collect(sim::rig::Rig& rig, size_t index) {
  sim::usb::Device* device = rig.units()[index];
  const sim::unit::UnitConfig& config = device->unit().config();
  UnitFacts unit;
  unit.index = unsigned(index);
  unit.fullSpeed = config.fullSpeed;
  unit.controller = ControllerOf(rig, device);
  unit.address = device->address();
  unit.firmware = config.descriptors.bcdDevice;
  const uint16_t announced = config.descriptors.outRateMask & config.descriptors.inRateMask;
  for (size_t bit = 0; bit < std::size(kDriverRates); ++bit)
    if (announced & (1u << bit)) unit.rates.push_back(kDriverRates[bit]);
  unit.ppm = config.crystalPpm;

  const PDEVICE_OBJECT pdo = device->pdo();
  if (pdo == nullptr) {
    unit.missing = "unplugged";
    return unit;
  }
  if (!NT_SUCCESS(device->startStatus())) {
    unit.missing = "its start failed with " + Hex(uint32_t(device->startStatus()));
    return unit;
  }
  unit.functionalDevice = pdo->AttachedDevice;
  unsigned taken = 0;
  const unsigned number = ControlNumberOf(rig, unit.functionalDevice, &taken);
  if (number == 0) {
    if (device->unit().refusesConfiguration())
      unit.missing = "the unit refused its configuration: no control, audio or MIDI device";
    else if (taken >= kMaxControlDevices)
      unit.missing = "over the driver's limit of four units: no control, audio or MIDI device";
    else
      unit.missing = "the driver made no control device for it";
    return unit;
  }
  const std::u16string link = ControlName(u"\\DosDevices\\", number);
  unit.controlDeviceOpens = Resolved(rig, link) == Resolved(rig, ControlName(u"\\Device\\", number));
  unit.controlDevice = sim::Utf16ToUtf8(unit.controlDeviceOpens ? ControlName(u"\\\\.\\", number)
                                                                 : ControlName(u"\\Device\\", number));
  for (const sim::KsSubdevice& subdevice : sim::KsListSubdevices(rig.machine()))
    if (subdevice.device == unit.functionalDevice && subdevice.kind == sim::KsSubdeviceKind::Midi)
      unit.midiDevice = subdevice.nameUtf8;
  if (unit.fullSpeed)
    unit.missing = "full speed: the control device has no link, no audio or MIDI device";
  else if (unit.midiDevice.empty())
    unit.missing = "no MIDI device registered";
  return unit;
}

std::string PpmText(double ppm) {
  std::ostringstream text;
  text << ppm;
  return text.str();
}

}  // namespace

std::vector<UnitFacts> CollectUnits(sim::rig::Rig& rig) {
  std::vector<UnitFacts> units;
  for (size_t i = 0; i < rig.units().size(); ++i) units.push_back(Collect(rig, i));
  return units;
}

std::string FirmwareVersion(uint16_t bcd) {
  char text[16];
  std::snprintf(text, sizeof text, "%X.%02X", unsigned(bcd >> 8), unsigned(bcd & 0xFF));
  return text;
}

std::optional<UnitFacts> ChooseMidiUnit(sim::rig::Rig& rig, std::optional<unsigned> index, std::string* error) {
  std::vector<UnitFacts> units = CollectUnits(rig);
  if (index && *index >= units.size()) {
    *error = "there is no unit " + std::to_string(*index) + " (units count from 0; " +
             std::to_string(units.size()) + " attached)";
    return std::nullopt;
  }
  if (index) {
    UnitFacts& unit = units[*index];
    if (!unit.midiDevice.empty()) return unit;
    *error = "unit " + std::to_string(*index) + " has no MIDI device: " + unit.missing;
    return std::nullopt;
  }
  std::string why;
  for (UnitFacts& unit : units) {
    if (!unit.midiDevice.empty()) return unit;
    why += "; unit " + std::to_string(unit.index) + ": " + unit.missing;
  }
  *error = "no unit has a MIDI device" + why;
  return std::nullopt;
}

nlohmann::ordered_json UnitJson(const UnitFacts& unit) {
  nlohmann::ordered_json json;
  json["unit"] = unit.index;
  json["speed"] = unit.fullSpeed ? "full" : "high";
  json["controller"] = unit.controller;
  json["address"] = unit.address;
  json["firmware"] = FirmwareVersion(unit.firmware);
  json["rates"] = unit.rates;
  json["ppm"] = unit.ppm;
  json["control_device"] = unit.controlDevice.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(unit.controlDevice);
  json["midi_device"] = unit.midiDevice.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(unit.midiDevice);
  if (!unit.missing.empty()) json["missing"] = unit.missing;
  return json;
}

std::string FormatUnitLine(const nlohmann::ordered_json& unit) {
  std::ostringstream line;
  line << "unit " << unit["unit"].get<unsigned>() << ": " << unit["speed"].get<std::string>() << " speed, "
       << unit["controller"].get<std::string>() << " address " << unit["address"].get<unsigned>() << ", firmware "
       << unit["firmware"].get<std::string>() << ", rates=";
  const auto& rates = unit["rates"];
  for (size_t i = 0; i < rates.size(); ++i) line << (i ? "," : "") << rates[i].get<uint32_t>();
  if (rates.empty()) line << "none";
  line << " ppm=" << PpmText(unit["ppm"].get<double>());
  if (unit["control_device"].is_string()) line << ", control " << unit["control_device"].get<std::string>();
  if (unit["midi_device"].is_string()) line << ", MIDI " << unit["midi_device"].get<std::string>();
  if (unit.contains("missing")) line << " (" << unit["missing"].get<std::string>() << ")";
  return line.str();
}

}  // namespace movasim
