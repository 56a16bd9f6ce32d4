#include "tools/movasim/wave_devices.h"

#include <windows.h>

#include <cstdio>
#include <sstream>

#include <ksmedia.h>

#include "common/control_codes.h"
#include "platform/sim/usb_bus.h"
#include "tools/movasim/driver_facts.h"

namespace movasim {

namespace {

using Json = nlohmann::ordered_json;

constexpr unsigned kChannelsPerDevice = 2;

struct NamedGuid {
  const GUID* guid;
  const char* name;
};

// The identifiers a person recognises in a device list.
const NamedGuid kGuidNames[] = {
    {&KSDATAFORMAT_TYPE_AUDIO, "audio"},
    {&KSDATAFORMAT_TYPE_MUSIC, "music"},
    {&KSDATAFORMAT_SUBTYPE_PCM, "PCM"},
    {&KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, "IEEE float"},
    {&KSDATAFORMAT_SUBTYPE_ANALOG, "analog"},
    {&KSDATAFORMAT_SUBTYPE_MIDI, "MIDI"},
    {&KSDATAFORMAT_SUBTYPE_MIDI_BUS, "MIDI bus"},
    {&KSCATEGORY_AUDIO, "audio"},
    {&KSNODETYPE_LINE_CONNECTOR, "line connector"},
    {&KSNODETYPE_DAC, "DAC"},
    {&KSNODETYPE_ADC, "ADC"},
};

std::string GuidText(const GUID& guid) {
  for (const NamedGuid& named : kGuidNames)
    if (IsEqualGUID(guid, *named.guid)) return named.name;
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                unsigned(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6],
                guid.Data4[7]);
  return text;
}

Json RangeJson(const sim::KsDataRange& range) {
  Json json;
  json["major"] = GuidText(range.range().MajorFormat);
  json["sub"] = GuidText(range.range().SubFormat);
  if (const KSDATARANGE_AUDIO* audio = range.audio();
      audio && IsEqualGUID(range.range().MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) {
    json["channels"] = audio->MaximumChannels;
    json["bits"] = {audio->MinimumBitsPerSample, audio->MaximumBitsPerSample};
    json["rate"] = {audio->MinimumSampleFrequency, audio->MaximumSampleFrequency};
  }
  return json;
}

Json PinJson(const sim::KsPinInfo& pin) {
  Json json;
  json["id"] = pin.id;
  json["data_flow"] = pin.dataFlow == KSPIN_DATAFLOW_IN ? "in" : "out";
  json["communication"] = pin.communication == KSPIN_COMMUNICATION_SINK ? "sink" : "none";
  json["instances"] = {{"global", pin.maxGlobalInstances},
                       {"filter", pin.maxFilterInstances},
                       {"minimum", pin.minFilterInstances}};
  json["category"] = pin.category ? GuidText(*pin.category) : "";
  json["name"] = pin.name ? GuidText(*pin.name) : "";
  json["ranges"] = Json::array();
  for (const sim::KsDataRange& range : pin.dataRanges) json["ranges"].push_back(RangeJson(range));
  return json;
}

std::string Endpoint(ULONG node, ULONG pin) {
  return (node == PCFILTER_NODE ? std::string("filter") : "node " + std::to_string(node)) + " pin " +
         std::to_string(pin);
}

int UnitIndex(sim::rig::Rig& rig, PDEVICE_OBJECT device) {
  for (size_t i = 0; i < rig.units().size(); ++i) {
    PDEVICE_OBJECT pdo = rig.units()[i]->pdo();
    if (pdo != nullptr && pdo->AttachedDevice == device) return int(i);
  }
  return -1;
}

// "WaveOut1-2-2" carries the second pair.
unsigned FirstChannelOf(const std::string& name) {
  const size_t first = name.find('-');
  const unsigned pair = first == std::string::npos ? 1 : unsigned(std::atoi(name.c_str() + first + 1));
  return (pair > 0 ? pair - 1 : 0) * kChannelsPerDevice;
}

}  // namespace

bool SetDriverRate(sim::rig::Rig& rig, uint32_t rate, std::string* error, int* status) {
  unsigned reached = 0, took = 0;
  rig.RunClient([&] {
    for (unsigned n = 1; n <= kMaxControlDevices; ++n) {
      const std::u16string path = u"\\\\.\\Movakern00" + std::u16string(1, char16_t(u'0' + n));
      HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
      if (handle == INVALID_HANDLE_VALUE) continue;
      ++reached;
      ULONG record[2] = {0, rate};
      DWORD returned = 0;
      if (DeviceIoControl(handle, IOCTL_CLK_SET_DRIVER_RATE, record, sizeof record, record,
                          sizeof record, &returned, nullptr))
        ++took;
      CloseHandle(handle);
    }
  });
  if (reached == 0) {
    *error = "no control device to set the driver rate on (no high-speed unit)";
    if (status) *status = kExitDeviceMissing;
    return false;
  }
  if (took < reached) {
    *error = "the driver refused " + std::to_string(rate) + " Hz on " +
             std::to_string(reached - took) + " of " + std::to_string(reached) + " units";
    if (status) *status = kExitRunFailed;
    return false;
  }
  return true;
}

std::optional<WaveDevice> FindWaveDevice(sim::rig::Rig& rig, const std::string& name, bool render,
                                         unsigned unitIndex, std::string* error) {
  if (unitIndex >= rig.units().size()) {
    *error = "there is no unit " + std::to_string(unitIndex) + " (units count from 0; " +
             std::to_string(rig.units().size()) + " attached)";
    return std::nullopt;
  }
  const std::string prefix = render ? "WaveOut" : "WaveIn";
  std::string names;
  for (const sim::KsSubdevice& subdevice : sim::KsListSubdevices(rig.machine())) {
    const int unit = UnitIndex(rig, subdevice.device);
    if (unit != int(unitIndex) || subdevice.kind != sim::KsSubdeviceKind::WaveCyclic ||
        subdevice.nameUtf8.rfind(prefix, 0) != 0)
      continue;
    if (subdevice.nameUtf8 != name) {
      names += (names.empty() ? "" : ", ") + subdevice.nameUtf8;
      continue;
    }
    std::unique_ptr<sim::KsFilter> filter;
    const NTSTATUS status = sim::KsFilter::Open(rig.machine(), subdevice.name, &filter, subdevice.device);
    if (!NT_SUCCESS(status)) {
      *error = name + " cannot be opened (" + NtStatusText(status) + ")";
      return std::nullopt;
    }
    WaveDevice device;
    device.name = name;
    device.device = subdevice.device;
    device.unitIndex = unitIndex;
    device.unit = &rig.units()[unitIndex]->unit();
    device.render = render;
    device.firstChannel = FirstChannelOf(name);
    device.filter = std::move(filter);
    for (const sim::KsPinInfo& pin : device.filter->pins()) {
      if (pin.communication != KSPIN_COMMUNICATION_SINK || pin.dataRanges.empty()) continue;
      device.hostPin = pin.id;
      if (const KSDATARANGE_AUDIO* range = pin.dataRanges[0].audio())
        device.rate = range->MaximumSampleFrequency;
    }
    return device;
  }
  *error = "no " + prefix + " device named " + name + " on unit " + std::to_string(unitIndex) + "; there are: " +
           (names.empty() ? "none" : names);
  return std::nullopt;
}

bool OpenWavePin(const WaveDevice& device, SampleFormat format, std::unique_ptr<sim::KsWavePin>* pin,
                 std::string* error) {
  const std::vector<uint8_t> ksFormat = KsFormatFor(format, device.rate, kChannelsPerDevice);
  const NTSTATUS status =
      sim::KsWavePin::Create(*device.filter, device.hostPin, ksFormat.data(), ULONG(ksFormat.size()), pin);
  if (NT_SUCCESS(status)) return true;
  *error = device.name + " refused " + Info(format).description + " samples at " + std::to_string(device.rate) +
           " Hz (" + NtStatusText(status) + ")";
  return false;
}

bool RunWavePin(const WaveDevice& device, sim::KsWavePin& pin, std::string* error) {
  const NTSTATUS status = pin.SetState(KSSTATE_RUN);
  if (NT_SUCCESS(status)) return true;
  *error = device.name + " did not run (" + NtStatusText(status) + ")";
  return false;
}

std::string NtStatusText(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", unsigned(status));
  return text;
}

Json CollectDevices(sim::rig::Rig& rig) {
  Json json{{"subdevices", Json::array()}};
  for (const sim::KsSubdevice& subdevice : sim::KsListSubdevices(rig.machine())) {
    Json entry;
    entry["name"] = subdevice.nameUtf8;
    entry["kind"] = subdevice.kind == sim::KsSubdeviceKind::WaveCyclic ? "wave" : "midi";
    entry["unit"] = UnitIndex(rig, subdevice.device);
    std::unique_ptr<sim::KsFilter> filter;
    const NTSTATUS status = sim::KsFilter::Open(rig.machine(), subdevice.name, &filter, subdevice.device);
    if (!NT_SUCCESS(status)) {
      entry["error"] = "open failed: " + NtStatusText(status);
      json["subdevices"].push_back(entry);
      continue;
    }
    entry["pins"] = Json::array();
    for (const sim::KsPinInfo& pin : filter->pins()) entry["pins"].push_back(PinJson(pin));
    entry["nodes"] = Json::array();
    for (const sim::KsNodeInfo& node : filter->nodes()) entry["nodes"].push_back(GuidText(node.type));
    entry["connections"] = Json::array();
    for (const PCCONNECTION_DESCRIPTOR& c : filter->connections())
      entry["connections"].push_back(
          {{"from", Endpoint(c.FromNode, c.FromNodePin)}, {"to", Endpoint(c.ToNode, c.ToNodePin)}});
    json["subdevices"].push_back(entry);
  }
  return json;
}

namespace {

std::string RangeText(const Json& range) {
  std::ostringstream out;
  out << range["major"].get<std::string>() << '/' << range["sub"].get<std::string>();
  if (range.contains("channels")) {
    const auto& bits = range["bits"];
    const auto& rate = range["rate"];
    out << ", up to " << range["channels"].get<unsigned>() << " channels, " << bits[0].get<unsigned>()
        << '-' << bits[1].get<unsigned>() << " bits, ";
    if (rate[0] == rate[1])
      out << rate[0].get<unsigned>() << " Hz";
    else
      out << rate[0].get<unsigned>() << '-' << rate[1].get<unsigned>() << " Hz";
  }
  return out.str();
}

}  // namespace

std::string FormatDevicesText(const Json& devices) {
  std::ostringstream out;
  if (devices["subdevices"].empty()) out << "No subdevice is registered.\n";
  for (const Json& entry : devices["subdevices"]) {
    out << entry["name"].get<std::string>() << " (" << entry["kind"].get<std::string>() << ", unit "
        << entry["unit"].get<int>() << ")\n";
    if (entry.contains("error")) {
      out << "  " << entry["error"].get<std::string>() << '\n';
      continue;
    }
    for (const Json& pin : entry["pins"]) {
      out << "  pin " << pin["id"].get<unsigned>() << "  " << pin["data_flow"].get<std::string>() << ", "
          << (pin["communication"] == "sink" ? "streaming" : "bridge");
      if (!pin["category"].get<std::string>().empty()) out << ", " << pin["category"].get<std::string>();
      out << '\n';
      for (const Json& range : pin["ranges"]) out << "         " << RangeText(range) << '\n';
    }
    if (!entry["nodes"].empty()) {
      out << "  nodes ";
      for (size_t i = 0; i < entry["nodes"].size(); ++i)
        out << (i ? ", " : "") << i << ' ' << entry["nodes"][i].get<std::string>();
      out << '\n';
    }
    for (const Json& connection : entry["connections"])
      out << "  " << connection["from"].get<std::string>() << " -> " << connection["to"].get<std::string>()
          << '\n';
  }
  return out.str();
}

}  // namespace movasim
