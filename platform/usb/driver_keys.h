// The units' driver keys in the registry.
#pragma once

#include <string>

#include "platform/sim/machine.h"

namespace sim::usb {

// The unit's driver key under the class key of media devices (created with
// its InfPath value); a unit with the serial of one seen before gets that
// key again unless it is in use. Empty when the registry refuses. Passive.
std::u16string AssignDriverKey(Machine& machine, const std::u16string& serialNumber);
void ReleaseDriverKey(Machine& machine, const std::u16string& path);

}  // namespace sim::usb
