// Records of the control requests the settings program sends, as the
// kernel driver lays them out. Each is both the input and the output.
#pragma once

#include <cstddef>

#include "common/asio_records.h"
#include "common/settings_record.h"

namespace movapanl {

// IOCTL_DEV_GET_SETTINGS / IOCTL_DEV_SET_SETTINGS.
struct SETTINGS_REQUEST {
  SETTINGS_RECORD Record;
  ULONG Result;  // get: 1 when valid; set: the change flags
};
static_assert(offsetof(SETTINGS_REQUEST, Result) == 0x150);
static_assert(sizeof(SETTINGS_REQUEST) == 0x154);

// Change flags: bit 0, streams must restart; bit 1, the unit must be
// switched off and on.
inline constexpr ULONG kChangeNeedsRestart = 1;
inline constexpr ULONG kChangeNeedsPowerCycle = 2;

// IOCTL_CLK_GET_DRIVER_RATE / IOCTL_CLK_SET_DRIVER_RATE.
struct DRIVER_RATE_RECORD {
  ULONG Reserved;
  ULONG Rate;
};
static_assert(sizeof(DRIVER_RATE_RECORD) == 8);

// IOCTL_CLK_IS_RATE_SELECTABLE.
struct RATE_SELECTABLE_RECORD {
  ULONG Reserved;
  ULONG Rate;
  ULONG Selectable;  // out: non-zero when the unit can run at Rate
};
static_assert(sizeof(RATE_SELECTABLE_RECORD) == 12);

// IOCTL_CLK_GET_STATUS.
struct CLOCK_STATUS_RECORD {
  ULONG Reserved;
  ULONG DriverRate;
  ULONG EngineRate;  // the rate the unit runs at
  UCHAR ExternalClock;
  UCHAR Locked;
  UCHAR Unused[2];
  ULONG RateInUse;
};
static_assert(offsetof(CLOCK_STATUS_RECORD, ExternalClock) == 12);
static_assert(offsetof(CLOCK_STATUS_RECORD, Locked) == 13);
static_assert(sizeof(CLOCK_STATUS_RECORD) == 20);

// IOCTL_DEV_GET_HOST_CONTROLLER_NAME: only its success is used.
inline constexpr DWORD kHostControllerNameBytes = 0x808;

}  // namespace movapanl
