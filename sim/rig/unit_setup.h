// What a --unit option describes, and its parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim::rig {

// Controllers a rig may have (controller=0 .. controller=7).
inline constexpr unsigned kMaxControllers = 8;
// A crystal further off than this is no crystal; the unit model would send
// packets no real unit sends.
inline constexpr double kMaxCrystalPpm = 1000.0;

// One --unit: "hs" or "fs", then modifiers separated by ':'
// (rates=0x1ff, ppm=50, bcd=0x0102, controller=2, no-config).
struct UnitSetup {
  bool fullSpeed = false;
  std::optional<uint16_t> rateMask;  // output and input rate masks
  double ppm = 0.0;
  std::optional<uint16_t> bcdDevice;
  unsigned controller = 0;
  bool refuseConfiguration = false;
};
// Nullopt with a message naming the bad part.
std::optional<UnitSetup> ParseUnitSetup(std::string_view text, std::string* error);

}  // namespace sim::rig
