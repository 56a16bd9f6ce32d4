// The kernel driver's control devices as the settings program reaches
// them: the table of the four names the driver may create, and requests
// that open a device, send one record and close it again, so the program
// never holds a unit between messages.
#pragma once

#include <windows.h>

namespace movapanl {

inline constexpr int kDeviceCount = 4;

struct DEVICE_ENTRY {
  ULONG Index;           // 0..3
  WCHAR Path[MAX_PATH];  // "\\.\Movakern00<Index + 1>"
};

typedef DEVICE_ENTRY DEVICE_TABLE[kDeviceCount];

void FillDeviceTable(DEVICE_TABLE& table);

// CreateFileW as every user of the device opens it; INVALID_HANDLE_VALUE
// when the unit does not answer.
HANDLE OpenControlDevice(LPCWSTR path);
// Opens and closes at once: whether the unit answers.
BOOL ProbeControlDevice(LPCWSTR path);
// Opens, sends `record` (input and output) and closes.
BOOL ControlRequest(LPCWSTR path, ULONG code, void* record, DWORD size);

// Result word of the settings requests, after the 336-byte record.
inline constexpr DWORD kSettingsRequestBytes = 0x154;

}  // namespace movapanl
