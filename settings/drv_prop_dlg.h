// The settings dialog (187): the buffer level on a ten-position slider,
// what it means (the performance meters and the ASIO buffer size at the
// rate in use), and Apply, Revert, Default and Close. Edits go to a working
// copy of the driver's settings record; Apply sends it to every unit that
// answers. A 330 ms timer keeps the shown values current.
//
// Everything runs on the dialog's thread; each request opens its unit,
// sends one record and closes it again.
#pragma once

#include "common/settings_record.h"
#include "dlgkit.h"
#include "settings/control_device.h"
#include "settings/control_records.h"
#include "settings/device_lists.h"

class CDrvPropDlg : public CDialog {
 public:
  CDrvPropDlg();

  // Filled by the application before the dialog runs.
  movapanl::DEVICE_TABLE m_devices = {};

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;      // Close
  void OnCancel() override;  // Revert: the dialog stays open
  void DoDataExchange(CDataExchange* dx) override;
  BOOL PreTranslateMessage(MSG* msg) override;

  void OnHScroll(UINT code, UINT pos, CScrollBar* scrollBar);
  void OnTimer(UINT_PTR id);
  HBRUSH OnCtlColor(CDC* dc, CWnd* window, UINT ctlType);
  void OnClose();
  void OnApply();
  void OnDefault();
  void OnReadme();
  void OnMatchAsioRate();
  void OnDeviceChange();
  void OnRateChange();
  void OnRateDropDown();
  void OnRateCloseUp();

  DECLARE_MESSAGE_MAP()

 private:
  BOOL ReadSettings();
  void ShowSettings();
  void CollectControls();
  void ClampOffsets();
  void PlaceSliderLabels();
  void UpdateAsioBufferText();
  void ShowAsioBufferSize(ULONG rate);
  void RefreshDeviceStatus();
  // 0, 1 (streams must restart) or 2 (the unit must be switched off and on).
  int ApplySettings();
  int SendSettings(BOOL* anySent);
  BOOL AnyUnitAnswers();
  BOOL AnyChangeFlags();
  BOOL WorkingDiffersFromApplied() const;
  int ShowMessage(UINT id, UINT type = MB_OK);
  void EndWithoutDevice();
  void SetItemTextIfChanged(int id, LPCWSTR text);
  void StartTimer();

  SETTINGS_RECORD m_working = {};
  SETTINGS_RECORD m_applied = {};
  ULONG m_midiInLite = 0;
  CButton m_apply;
  CSliderCtrl m_slider;
  movapanl::CCmbFreqList m_rateList;
  int m_matchAsioRate = BST_CHECKED;  // check box 1147: FsSyncOff is 0
  movapanl::CCmbDevList m_deviceList;
  int m_selectedDevice = -1;
  movapanl::CLOCK_STATUS_RECORD m_status = {};
  UINT_PTR m_timer = 0;
  CButton m_readme;
};
