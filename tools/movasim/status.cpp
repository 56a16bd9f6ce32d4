// The status report (see status.h).

#include "tools/movasim/status.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>

#include "common/control_codes.h"
#include "common/settings_record.h"
#include "platform/sim/io_manager.h"
#include "platform/sim/registry.h"
#include "tools/movasim/driver_facts.h"
#include "tools/movasim/units.h"

namespace movasim {

namespace {

// Wide enough for the longest label, "    asio sample container".
constexpr size_t kLabelWidth = 26;

// Folds only ASCII a to z to upper case on both sides, so any other character must match exactly;
// a text shorter than the prefix never matches.
bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char16_t a = text[i], b = prefix[i];
    if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - u'a' + u'A');
    if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - u'a' + u'A');
    if (a != b) return false;
  }
  return true;
}

// "\Device\Movakern001" or "\DosDevices\Movakern001" in any letter case,
// written as the driver formats it; empty for every other name.
std::string ControlDeviceName(const std::u16string& name) {
  // For each prefix, rest is what follows it; the min keeps substr in range when the name is
  // shorter than the prefix. A name is taken only if rest is exactly 11 units, "Movakern" plus
  // three characters, and those three are all digits. For example "\device\MOVAKERN001" comes back
  // as "\Device\Movakern001": the prefix and "Movakern" are rewritten in their fixed spelling and
  // the digits are kept.
  for (std::u16string_view prefix : {std::u16string_view(u"\\Device\\"), std::u16string_view(u"\\DosDevices\\")}) {
    std::u16string_view rest = std::u16string_view(name).substr(std::min(prefix.size(), name.size()));
    if (!StartsWithNoCase(name, prefix) || rest.size() != 11 || !StartsWithNoCase(rest, u"Movakern")) continue;
    std::u16string_view digits = rest.substr(8);
    bool numeric = true;
    for (char16_t c : digits) numeric &= c >= u'0' && c <= u'9';
    if (numeric) return sim::Utf16ToUtf8(prefix) + "Movakern" + sim::Utf16ToUtf8(digits);
  }
  return {};
}

// Linear search of a short table of Win32 codes; any other code comes back as "error " followed by
// its decimal value.
std::string ErrorName(DWORD error) {
  struct Known {
    DWORD code;
    const char* name;
  };
  static const Known known[] = {
      {ERROR_INVALID_FUNCTION, "ERROR_INVALID_FUNCTION"},
      {ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND"},
      {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED"},
      {ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE"},
      {ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY"},
      {ERROR_GEN_FAILURE, "ERROR_GEN_FAILURE"},
      {ERROR_NOT_SUPPORTED, "ERROR_NOT_SUPPORTED"},
      {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER"},
      {ERROR_INSUFFICIENT_BUFFER, "ERROR_INSUFFICIENT_BUFFER"},
      {ERROR_MORE_DATA, "ERROR_MORE_DATA"},
      {ERROR_NOACCESS, "ERROR_NOACCESS"},
      {ERROR_IO_DEVICE, "ERROR_IO_DEVICE"},
      {ERROR_DEVICE_NOT_CONNECTED, "ERROR_DEVICE_NOT_CONNECTED"},
  };
  for (const Known& entry : known)
    if (entry.code == error) return entry.name;
  return "error " + std::to_string(error);
}

// The {"error": text} shape is what Shown and SettingsLines test for to tell a failed request from
// a value.
Json Error(const std::string& text) { return Json{{"error", text}}; }

// One control request with its record in user memory, as the clients send
// it: the same buffer in and out, the record size of the code.
struct Answer {
  std::vector<uint8_t> record;
  std::string error;  // empty when the request succeeded
  // memcpy reads the 32-bit value in host byte order without needing an aligned address. The
  // offset plus 4 must lie within record, which is only filled when error is empty.
  uint32_t Dword(size_t offset) const {
    uint32_t value = 0;
    std::memcpy(&value, record.data() + offset, sizeof value);
    return value;
  }
};

// The size comes from ControlRecordSizeFor(code, false), and GPTR hands back zeroed memory, so the
// request carries a zero record. An answer shorter than the full record counts as an error too.
// This way record is either empty with an error or exactly size bytes, and callers index it only
// after checking error. The buffer is freed on both the failure and the success path.
Answer Ask(HANDLE device, ULONG code) {
  Answer answer;
  const ULONG size = ControlRecordSizeFor(code, false);
  auto* buffer = static_cast<uint8_t*>(GlobalAlloc(GPTR, size));
  if (buffer == nullptr) {
    answer.error = "no memory for the request";
    return answer;
  }
  DWORD returned = 0;
  if (!DeviceIoControl(device, code, buffer, size, buffer, size, &returned, nullptr)) {
    answer.error = ControlCodeInfo(code)->Name + std::string(" failed: ") + ErrorName(GetLastError());
  } else if (returned < size) {
    answer.error = ControlCodeInfo(code)->Name + std::string(" answered ") + std::to_string(returned) + " of " +
                   std::to_string(size) + " bytes";
  } else {
    answer.record.assign(buffer, buffer + size);
  }
  GlobalFree(buffer);
  return answer;
}

// A 32-bit answer at +0, or the request's error.
Json DwordAnswer(HANDLE device, ULONG code) {
  Answer answer = Ask(device, code);
  return answer.error.empty() ? Json(answer.Dword(0)) : Error(answer.error);
}

// A SETTINGS_OPTION becomes {"enable", "value"}; SettingsLines prints objects of this shape as
// "enable X, value Y".
Json Option(const SETTINGS_OPTION& option) { return Json{{"enable", option.Enable}, {"value", option.Value}}; }

// The record's fields under readable names; the latency table's rows that
// are in use, without the columns the driver derives or leaves 0.
Json DecodeSettings(const SETTINGS_RECORD& record) {
  // Rows whose Rate is 0 are left out as unused. The keys below are added in a fixed order, and
  // since Json is ordered, SettingsLines prints the fields in that same order.
  Json table = Json::array();
  for (const DEVICE_LATENCY_ROW& row : record.RateTable)
    if (row.Rate != 0)
      table.push_back(Json{{"rate", row.Rate},
                           {"frames", row.Frames},
                           {"milliseconds", row.Milliseconds},
                           {"microframes", row.Microframes}});
  return Json{{"latency_table", table},
              {"stream_option", record.StreamOption},
              {"asio_smaller", record.AsioSmaller},
              {"buffer_level", record.BufSize2},
              {"asio_sample_container", record.AsioSampleContainer},
              {"fs_sync_off", record.FsSyncOff},
              {"option_a", Option(record.OptionA)},
              {"option_b", Option(record.OptionB)},
              {"midi_in_lite", record.MidiInLite},
              {"device_option_a", record.DeviceOptionA},
              {"device_option_b", record.DeviceOptionB},
              {"midi_in_override", Option(record.MidiInOverride)}};
}

// The name record: +4 its length in bytes, +8 the UTF-16 name.
Json HostControllerName(const Answer& answer) {
  if (!answer.error.empty()) return Error(answer.error);
  constexpr size_t kNameOffset = 8;
  // The stated length is capped at the bytes actually returned after the 8-byte header, then
  // rounded down to an even count so it holds whole UTF-16 units. For example, a length of 13 with
  // a 40-byte record gives min(13, 32) = 13, then 12 bytes, which is 6 characters.
  size_t bytes = std::min<size_t>(answer.Dword(4), answer.record.size() - kNameOffset) & ~size_t{1};
  std::u16string name(bytes / 2, u'\0');
  std::memcpy(name.data(), answer.record.data() + kNameOffset, bytes);
  while (!name.empty() && name.back() == u'\0') name.pop_back();
  return sim::Utf16ToUtf8(name);
}

Json DescribeDevice(HANDLE device, const std::string& path) {
  Json entry{{"path", path}};
  // Each request is asked and recorded on its own, so one failing request leaves the other fields
  // filled.
  entry["high_speed"] = DwordAnswer(device, IOCTL_DEV_IS_HIGH_SPEED);

  Answer channels = Ask(device, IOCTL_DEV_GET_CHANNEL_COUNTS);
  // In the channel-count record, byte 4 holds the output count and byte 5 the input count.
  entry["outputs"] = channels.error.empty() ? Json(channels.record[4]) : Error(channels.error);
  entry["inputs"] = channels.error.empty() ? Json(channels.record[5]) : Error(channels.error);

  Answer firmware = Ask(device, IOCTL_DEV_GET_FIRMWARE_VERSION);
  // Only the low 16 bits of the 32-bit answer at +0 go to FirmwareVersion.
  entry["firmware"] = firmware.error.empty() ? Json(FirmwareVersion(uint16_t(firmware.Dword(0)))) : Error(firmware.error);
  entry["host_controller"] = HostControllerName(Ask(device, IOCTL_DEV_GET_HOST_CONTROLLER_NAME));

  Answer settings = Ask(device, IOCTL_DEV_GET_SETTINGS);
  if (settings.error.empty()) {
    SETTINGS_RECORD record;
    // The bytes are copied into a SETTINGS_RECORD object so its fields are read with proper
    // alignment.
    std::memcpy(&record, settings.record.data(), sizeof record);
    entry["settings"] = DecodeSettings(record);
  } else {
    entry["settings"] = Error(settings.error);
  }
  entry["change_flags"] = DwordAnswer(device, IOCTL_DEV_GET_SETTINGS_CHANGE_FLAGS);
  return entry;
}

Json RegistryData(const sim::RegistryValue& value) {
  // A DWORD or QWORD becomes a number only when its data has exactly 4 or 8 bytes; any other size
  // falls through to the hex form below. The strings lambda drops an odd trailing byte.
  auto dword = [&]() {
    uint32_t number = 0;
    std::memcpy(&number, value.data.data(), sizeof number);
    return number;
  };
  auto strings = [&]() {
    std::u16string text(value.data.size() / 2, u'\0');
    std::memcpy(text.data(), value.data.data(), text.size() * 2);
    return text;
  };
  switch (value.type) {
    case REG_DWORD:
      if (value.data.size() == 4) return dword();
      break;
    case REG_QWORD:
      if (value.data.size() == 8) {
        uint64_t number = 0;
        std::memcpy(&number, value.data.data(), sizeof number);
        return number;
      }
      break;
    case REG_SZ:
    case REG_EXPAND_SZ: {
      std::u16string text = strings();
      while (!text.empty() && text.back() == u'\0') text.pop_back();
      return sim::Utf16ToUtf8(text);
    }
    case REG_MULTI_SZ: {
      Json list = Json::array();
      std::u16string text = strings();
      // Stops at the first empty string (the double NUL) or at the end of the data, and keeps a
      // last string that has no terminator. For example "a\0bc\0\0" gives ["a", "bc"].
      for (size_t start = 0; start < text.size() && text[start] != u'\0';) {
        size_t end = text.find(u'\0', start);
        if (end == std::u16string::npos) end = text.size();
        list.push_back(sim::Utf16ToUtf8(text.substr(start, end - start)));
        start = end + 1;
      }
      return list;
    }
    default:
      break;
  }
  // Anything else as a .reg file writes it.
  std::string hex = value.type == REG_BINARY ? "hex:" : "hex(" + std::to_string(value.type) + "):";
  char byte[4];
  for (size_t i = 0; i < value.data.size(); ++i) {
    std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : ",%02x", value.data[i]);
    hex += byte;
  }
  return hex;
}

// Every key of the subtree (also those without values) with its values.
void CollectKeys(const sim::Registry& registry, const std::string& path, Json* keys) {
  // The default value, whose name is empty, is listed as "@". A key's entry is added before its
  // subkeys are walked depth first, so the ordered output follows the tree, and a key with no
  // values gets {}.
  Json values = Json::object();
  for (const sim::RegistryValue& value : registry.Values(path))
    values[value.name.empty() ? "@" : sim::Utf16ToUtf8(value.name)] = RegistryData(value);
  (*keys)[path] = values;
  for (const std::u16string& name : registry.SubkeyNames(path))
    CollectKeys(registry, path + "\\" + sim::Utf16ToUtf8(name), keys);
}

}  // namespace

Json CollectStatus(sim::rig::Rig& rig) {
  Json status{{"units", Json::array()}, {"namespace", Json::array()}, {"devices", Json::array()},
              {"registry", Json::object()}};
  // Units are gathered before and outside the lambda passed to rig.RunClient; the namespace
  // listing, the device opens and the registry read all happen inside it.
  for (const UnitFacts& unit : CollectUnits(rig)) status["units"].push_back(UnitJson(unit));
  rig.RunClient([&] {
    for (const std::u16string& name : sim::IoManager::Of(rig.machine()).ListNamespace()) {
      std::string shown = ControlDeviceName(name);
      if (!shown.empty()) status["namespace"].push_back(shown);
    }
    for (unsigned n = 1; n <= kMaxControlDevices; ++n) {
      char path[32];
      // n = 1 gives "\\.\Movakern001". The same text is used as the device's "path" and is what
      // RatesOf matches against a unit's control_device.
      std::snprintf(path, sizeof path, "\\\\.\\Movakern00%u", n);
      std::u16string widePath = sim::Utf8ToUtf16(path);
      // The device is opened with share mode 0. A path that does not open gets no entry in
      // "devices".
      HANDLE device = CreateFileW(widePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (device == INVALID_HANDLE_VALUE) continue;
      status["devices"].push_back(DescribeDevice(device, path));
      CloseHandle(device);
    }
    const std::string parameters = std::string(sim::rig::kServiceKeyPath) + "\\Parameters";
    auto& registry = rig.machine().service<sim::Registry>();
    // Without a Parameters key, "registry" stays {}, which FormatStatusText shows as "(no
    // Parameters key)".
    if (registry.KeyExists(parameters)) CollectKeys(registry, parameters, &status["registry"]);
  });
  return status;
}

namespace {

std::string Shown(const Json& value) {
  // An error object becomes "error: text" and a string is shown without quotes; any other value is
  // shown as its JSON dump.
  if (value.is_object() && value.contains("error")) return "error: " + value["error"].get<std::string>();
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

void Line(std::ostringstream& out, int indent, const std::string& label, const std::string& text) {
  std::string padded = std::string(indent, ' ') + label;
  // The indent plus label is padded to kLabelWidth so the texts line up. A longer label is kept
  // whole and still gets one space before its text.
  if (padded.size() < kLabelWidth) padded.resize(kLabelWidth, ' ');
  out << padded << ' ' << text << '\n';
}

// The rates the unit behind the control device announces; empty when no
// unit line names the device.
Json RatesOf(const Json& status, const Json& device) {
  // A unit line is picked when its control_device equals the device's path. When no unit names the
  // device, the empty array makes SettingsLines print no latency rows.
  for (const auto& unit : status["units"])
    if (unit["control_device"] == device["path"]) return unit["rates"];
  return Json::array();
}

bool Lists(const Json& list, const Json& value) { return std::find(list.begin(), list.end(), value) != list.end(); }

void SettingsLines(std::ostringstream& out, const Json& settings, const Json& rates) {
  if (settings.contains("error")) {
    Line(out, 2, "settings", Shown(settings));
    return;
  }
  out << "  settings:\n";
  // Labels are the field names with underscores turned into spaces. Latency rows appear only for
  // rates the unit announces, each as frames, milliseconds and microframes.
  for (const auto& [field, value] : settings.items()) {
    std::string label = field;
    std::replace(label.begin(), label.end(), '_', ' ');
    if (field != "latency_table") {
      Line(out, 4, label,
           value.is_object() ? "enable " + value["enable"].dump() + ", value " + value["value"].dump() : value.dump());
      continue;
    }
    for (const auto& row : value) {
      if (!Lists(rates, row["rate"])) continue;
      Line(out, 4, "latency at " + row["rate"].dump() + " Hz",
           row["frames"].dump() + " frames, " + row["milliseconds"].dump() + " ms, " + row["microframes"].dump() +
               " microframes");
    }
  }
}

}  // namespace

std::string FormatStatusText(const Json& status) {
  std::ostringstream out;
  out << "Units:\n";
  // Each section prints a placeholder line when it is empty, so every heading is always followed
  // by at least one line.
  if (status["units"].empty()) out << "  (none attached)\n";
  for (const auto& unit : status["units"]) out << "  " << FormatUnitLine(unit) << '\n';
  out << "Object namespace:\n";
  if (status["namespace"].empty()) out << "  (no control device)\n";
  for (const auto& name : status["namespace"]) out << "  " << name.get<std::string>() << '\n';

  for (const auto& device : status["devices"]) {
    out << "Control device " << device["path"].get<std::string>() << ":\n";
    Line(out, 2, "high speed", Shown(device["high_speed"]));
    Line(out, 2, "outputs", Shown(device["outputs"]));
    Line(out, 2, "inputs", Shown(device["inputs"]));
    Line(out, 2, "firmware", Shown(device["firmware"]));
    Line(out, 2, "host controller", Shown(device["host_controller"]));
    SettingsLines(out, device["settings"], RatesOf(status, device));
    Line(out, 2, "change flags", Shown(device["change_flags"]));
  }
  if (status["devices"].empty()) out << "No control device opens; the unit lines say why.\n";

  out << "Registry:\n";
  if (status["registry"].empty()) out << "  (no Parameters key)\n";
  for (const auto& [key, values] : status["registry"].items()) {
    out << "  [" << key << "]\n";
    for (const auto& [name, data] : values.items()) Line(out, 4, name, Shown(data));
  }
  return out.str();
}

}  // namespace movasim
