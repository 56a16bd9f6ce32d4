/*
 * Keeps the two hidden combo lists in step with the driver. The unit list probes each control
 * device and lists those that answer, tagging each entry with its unit index. The rate list asks
 * one unit about each listed rate and lists those it accepts, tagged with the rate. Each list
 * remembers its last answers and rebuilds only when they change, so an unchanged refresh keeps the
 * current selection.
 */
#include "settings/device_lists.h"

#include "common/control_codes.h"
#include "settings/control_records.h"

namespace movapanl {

namespace {

// The entry names of the unit list: the ASIO driver's name, with the
// unit's number after the first.
constexpr WCHAR kAsioDriverName[] = TEXT("Tarvik ASIO");

}  // namespace

// The first call always fills the list. Unit 0 is listed under the bare name, while unit index 1
// becomes "Tarvik ASIO(2)".
BOOL CCmbDevList::Refresh() {
  BOOL present[kDeviceCount];
  BOOL changed = !m_filled;
  for (int i = 0; i < kDeviceCount; ++i) {
    present[i] = ProbeControlDevice(m_devices[i].Path);
    if (present[i] != m_present[i]) changed = TRUE;
  }
  if (!changed) return FALSE;
  ResetContent();
  for (int i = 0; i < kDeviceCount; ++i) {
    m_present[i] = present[i];
    if (!present[i]) continue;
    CString name;
    if (i == 0) name.Format(TEXT("%s"), kAsioDriverName);
    else name.Format(TEXT("%s(%d)"), kAsioDriverName, i + 1);
    SetItemData(AddString(name), static_cast<DWORD_PTR>(i));
  }
  m_filled = TRUE;
  return TRUE;
}

int CCmbDevList::FirstPresent() const {
  for (int i = 0; i < kDeviceCount; ++i)
    if (m_present[i]) return i;
  return -1;
}

// Entries skip absent units, so the entry index can differ from the unit index. For example, with
// units 0 and 2 present, unit 2 sits at entry 1.
void CCmbDevList::SelectDevice(int device) {
  for (int entry = 0; entry < GetCount(); ++entry)
    if (static_cast<int>(GetItemData(entry)) == device) {
      SetCurSel(entry);
      return;
    }
  SetCurSel(-1);
}

// `device` must be 0..3, as it indexes the table unchecked. A failed request counts as not
// selectable, and every call sends one request per listed rate.
void CCmbFreqList::Refresh(int device) {
  BOOL selectable[kRateCount];
  BOOL changed = device != m_filledFor;
  for (int i = 0; i < kRateCount; ++i) {
    RATE_SELECTABLE_RECORD query{0, kListedRates[i], 0};
    selectable[i] = ControlRequest(m_devices[device].Path, IOCTL_CLK_IS_RATE_SELECTABLE, &query, sizeof(query)) &&
                    query.Selectable != 0;
    if (selectable[i] != m_selectable[i]) changed = TRUE;
  }
  if (!changed) return;
  ResetContent();
  for (int i = 0; i < kRateCount; ++i) {
    m_selectable[i] = selectable[i];
    if (!selectable[i]) continue;
    CString text;
    text.Format(TEXT("%6d Hz"), static_cast<int>(kListedRates[i]));
    SetItemData(AddString(text), kListedRates[i]);
  }
  m_filledFor = device;
}

void CCmbFreqList::SelectRate(ULONG rate) {
  for (int entry = 0; entry < GetCount(); ++entry)
    if (GetItemData(entry) == rate) {
      SetCurSel(entry);
      return;
    }
  SetCurSel(-1);
}

}  // namespace movapanl
