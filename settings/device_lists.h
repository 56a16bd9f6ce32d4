// The hidden lists of the settings dialog: the connected units and the
// rates the selected one can run at. The template keeps them hidden in
// this product, but they are kept current all the same, since the timer's
// clock status reads the unit they select.
#pragma once

#include "dlgkit.h"
#include "settings/buffer_levels.h"
#include "settings/control_device.h"

namespace movapanl {

class CCmbDevList : public CComboBox {
 public:
  explicit CCmbDevList(DEVICE_ENTRY* devices) : m_devices(devices) {}

  // Probes the four units; refills the list when the set that answers
  // changed, and reports whether it did.
  BOOL Refresh();
  BOOL IsPresent(int device) const { return device >= 0 && device < kDeviceCount && m_present[device]; }
  // The first unit that answers, or -1.
  int FirstPresent() const;
  // Selects the entry of `device` (none for -1 or a unit not listed).
  void SelectDevice(int device);

 private:
  DEVICE_ENTRY* m_devices;
  BOOL m_present[kDeviceCount] = {};
  BOOL m_filled = FALSE;
};

class CCmbFreqList : public CComboBox {
 public:
  explicit CCmbFreqList(DEVICE_ENTRY* devices) : m_devices(devices) {}

  // Asks `device` which listed rates it can run at; refills the list with
  // them when an answer changed or the list was filled for another unit.
  void Refresh(int device);
  // Selects the entry of `rate`, or none.
  void SelectRate(ULONG rate);

 private:
  static constexpr int kRateCount = sizeof(kListedRates) / sizeof(kListedRates[0]);
  DEVICE_ENTRY* m_devices;
  int m_filledFor = -1;
  BOOL m_selectable[kRateCount] = {};
};

}  // namespace movapanl
