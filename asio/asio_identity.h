// What identifies the driver to hosts and to Windows: its class identifier
// (also the interface identifier hosts ask for), its name and the file the
// registration names, which depends on the build's pointer width.
#pragma once

#include <windows.h>

#include <cstdint>

// {5B3D9F20-71C4-4e8a-B612-93F0A7D1C2E8}
// Defined here rather than with DEFINE_GUID, which declares it only.
inline constexpr GUID CLSID_TarvikAsio = {0x5B3D9F20, 0x71C4, 0x4E8A, {0xB6, 0x12, 0x93, 0xF0, 0xA7, 0xD1, 0xC2, 0xE8}};

// Registry text of the identifier, in exactly this letter case.
inline constexpr char kAsioClassIdText[] = "{5B3D9F20-71C4-4e8a-B612-93F0A7D1C2E8}";
inline constexpr char kAsioDriverName[] = "Tarvik ASIO";

#if UINTPTR_MAX == 0xFFFFFFFF
inline constexpr bool kAsio32BitBuild = true;
inline constexpr char kAsioDllFileName[] = "Movlink3.dll";
#else
inline constexpr bool kAsio32BitBuild = false;
inline constexpr char kAsioDllFileName[] = "Movlink6.dll";
#endif
static_assert(kAsio32BitBuild == (sizeof(void*) == 4));
