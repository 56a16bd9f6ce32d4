// Opening and asking the control devices.

#include "settings/control_device.h"

#include <winioctl.h>

namespace movapanl {

namespace {

// "\\.\%s00%d": the user-mode names of the driver's control devices.
constexpr WCHAR kDevicePrefix[] = TEXT("\\\\.\\Movakern00");

}  // namespace

void FillDeviceTable(DEVICE_TABLE& table) {
  for (int i = 0; i < kDeviceCount; ++i) {
    DEVICE_ENTRY& entry = table[i];
    entry = DEVICE_ENTRY{};
    entry.Index = static_cast<ULONG>(i);
    int length = 0;
    for (const WCHAR* c = kDevicePrefix; *c != 0; ++c) entry.Path[length++] = *c;
    entry.Path[length++] = static_cast<WCHAR>(TEXT('1') + i);
    entry.Path[length] = 0;
  }
}

HANDLE OpenControlDevice(LPCWSTR path) {
  return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

BOOL ProbeControlDevice(LPCWSTR path) {
  HANDLE device = OpenControlDevice(path);
  if (device == INVALID_HANDLE_VALUE) return FALSE;
  CloseHandle(device);
  return TRUE;
}

// The driver completes every control request at once, so no OVERLAPPED is
// passed although the handle was opened for overlapped I/O.
BOOL ControlRequest(LPCWSTR path, ULONG code, void* record, DWORD size) {
  HANDLE device = OpenControlDevice(path);
  if (device == INVALID_HANDLE_VALUE) return FALSE;
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(device, code, record, size, record, size, &returned, nullptr);
  CloseHandle(device);
  return ok;
}

}  // namespace movapanl
