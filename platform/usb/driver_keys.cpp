// The units' driver keys under the class key of media devices, each created
// with its InfPath value as the unit's installation would leave it.
//
// Lock: `lock_` guards the tables; it is never held while the registry runs.

#include "platform/usb/driver_keys.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "platform/sim/pnp.h"

namespace sim::usb {
namespace {

constexpr const char16_t* kMediaClassKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
    u"{4d36e96c-e325-11ce-bfc1-08002be10318}\\";
constexpr const char16_t* kInfPath = u"oem12.inf";

class DriverKeys : public Service {
 public:
  explicit DriverKeys(Machine&) {}
  static DriverKeys& Of(Machine& machine) { return machine.service<DriverKeys>(); }

  // The same serial number finds its earlier key unless a unit attached now
  // holds it (two units may share a serial; each gets a key of its own).
  std::u16string AssignKey(const std::u16string& serial) {
    unsigned number;
    {
      std::lock_guard guard(lock_);
      auto& known = keysBySerial_[serial];
      auto free = std::find_if(known.begin(), known.end(), [&](unsigned n) { return !inUse_.count(n); });
      if (free != known.end()) {
        number = *free;
      } else {
        number = nextKey_++;
        known.push_back(number);
      }
      inUse_.insert(number);
    }
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04u", number);
    std::u16string path = kMediaClassKey;
    for (const char* c = digits; *c; ++c) path += static_cast<char16_t>(*c);
    if (!CreateDriverKey(path)) {
      std::fprintf(stderr, "usb bus: cannot create the driver key of a unit; it has none\n");
      return {};
    }
    return path;
  }

  void ReleaseKey(const std::u16string& path) {
    if (path.size() < 4) return;
    unsigned number = 0;
    for (char16_t c : path.substr(path.size() - 4)) number = number * 10 + (c - u'0');
    std::lock_guard guard(lock_);
    inUse_.erase(number);
  }

 private:
  static bool CreateDriverKey(const std::u16string& path) {
    HANDLE key = nullptr;
    if (!NT_SUCCESS(CreateRegistryKeyPath(path, KEY_ALL_ACCESS, &key))) return false;
    std::u16string valueName = u"InfPath";
    UNICODE_STRING value{static_cast<USHORT>(valueName.size() * sizeof(WCHAR)),
                         static_cast<USHORT>(valueName.size() * sizeof(WCHAR)), valueName.data()};
    std::u16string data = kInfPath;
    const NTSTATUS status = ZwSetValueKey(key, &value, 0, REG_SZ, data.data(),
                                          static_cast<ULONG>((data.size() + 1) * sizeof(WCHAR)));
    ZwClose(key);
    return NT_SUCCESS(status);
  }

  std::mutex lock_;
  std::map<std::u16string, std::vector<unsigned>> keysBySerial_;
  std::set<unsigned> inUse_;
  unsigned nextKey_ = 0;
};

}  // namespace

std::u16string AssignDriverKey(Machine& machine, const std::u16string& serialNumber) {
  return DriverKeys::Of(machine).AssignKey(serialNumber);
}

void ReleaseDriverKey(Machine& machine, const std::u16string& path) { DriverKeys::Of(machine).ReleaseKey(path); }

}  // namespace sim::usb
