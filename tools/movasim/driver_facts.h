// What movasim knows of the driver without asking it.
#pragma once

#include <cstdint>

namespace movasim {

// "\\.\Movakern001" to "\\.\Movakern004": the driver serves at most four units.
inline constexpr unsigned kMaxControlDevices = 4;
// The rate of the USB audio streams, whatever rate the clients run at.
inline constexpr uint32_t kBusRate = 48000;

}  // namespace movasim
