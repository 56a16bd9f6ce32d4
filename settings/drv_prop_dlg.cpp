/*
 * Runs the settings dialog. At start it reads the first answering unit's settings record into a
 * working copy, shows it on the slider and check box, and keeps that copy as the applied baseline.
 * A timer then re-reads unit presence, clock status and the ASIO buffer size. CollectControls
 * copies control edits back into the working record. Apply and Close send that record to every
 * unit that answers and report the combined answer, while Revert restores the baseline. Every unit
 * request goes through ControlRequest with a path from m_devices, so the constructor fills that
 * table before any handler can run.
 */
#include "settings/drv_prop_dlg.h"

#include "common/control_codes.h"
#include "settings/buffer_levels.h"
#include "settings/model_text.h"
#include "settings/readme.h"
#include "settings/resource.h"

using namespace movapanl;

namespace {

// OnTimer does not look at the id, so any other timer set on this dialog would also trigger a full
// refresh.
constexpr UINT_PTR kRefreshTimer = 1;
constexpr UINT kRefreshMs = 330;
// Time the units get to settle a new record before their change flags
// are asked for.
constexpr DWORD kSettleMs = 100;

// Texts put on the controls at start.
struct ControlText {
  int control;
  UINT string;
};
// OnInitDialog walks this table in order and sets each control's caption through LoadModelString,
// so adding a pair here is enough to have a control's text replaced at start.
constexpr ControlText kControlTexts[] = {
    {IDC_BUFFER_GROUP, IDS_BUFFER_GROUP},   {IDC_BUFFER_MIN, IDS_MIN},
    {IDC_BUFFER_MAX, IDS_MAX},              {IDC_PERFORMANCE_GROUP, IDS_PERFORMANCE},
    {IDC_REALTIME_LABEL, IDS_REAL_TIME},    {IDC_STABILITY_LABEL, IDS_STABILITY},
    {IDC_ASIO_GROUP, IDS_ASIO_GROUP},       {IDC_ASIO_LABEL, IDS_ASIO_BUFFER_SIZE},
    {IDC_MATCH_ASIO_RATE, IDS_MATCH_ASIO_RATE}, {IDC_README, IDS_SHOW_README},
    {IDOK, IDS_CLOSE},                      {IDCANCEL, IDS_REVERT},
    {IDC_APPLY, IDS_APPLY},                 {IDC_DEFAULT, IDS_DEFAULT},
};

// Builds the meter text, one letter per step; a count of zero or less gives an empty string.
CString Repeated(WCHAR letter, int count) {
  CString text;
  for (int i = 0; i < count; ++i) text += letter;
  return text;
}

// Disabled options are stored with Value 0. Enabled ones are read as signed and held to [-limit,
// limit]: with limit 3, a stored 0xFFFFFFF9 (-7) becomes -3 and is written back as 0xFFFFFFFD.
void ClampOption(SETTINGS_OPTION& option, LONG limit) {
  if (option.Enable == 0) {
    option.Value = 0;
    return;
  }
  LONG value = static_cast<LONG>(option.Value);
  if (value > limit) value = limit;
  if (value < -limit) value = -limit;
  option.Value = static_cast<ULONG>(value);
}

// Two disabled options count as equal whatever their Value; enabled ones must also match in Value.
bool OptionsDiffer(const SETTINGS_OPTION& a, const SETTINGS_OPTION& b) {
  if ((a.Enable != 0) != (b.Enable != 0)) return true;
  return a.Enable != 0 && a.Value != b.Value;
}

// Where the slider draws the tick of `position`, from its left side. The
// trackbar reports the ticks between its ends; the ends lie one spacing
// beyond them.
int TickX(const CSliderCtrl& slider, int position, int rangeMax) {
  // With fewer than two steps there are no inner ticks to measure, so the channel's ends stand in
  // for the two end positions.
  if (rangeMax < 2) {
    RECT channel;
    slider.GetChannelRect(&channel);
    return position <= 0 ? channel.left : channel.right;
  }
  // Inner positions 1..rangeMax-1 map to trackbar tick indices 0..rangeMax-2.
  if (position >= 1 && position <= rangeMax - 1) return slider.GetTicPos(position - 1);
  const int first = slider.GetTicPos(0);
  const int last = slider.GetTicPos(rangeMax - 2);
  const int span = last - first;
  const int inner = rangeMax - 2;
  // The ends are extrapolated by the average inner spacing. With rangeMax 9, ticks 0 and 7 at 20
  // and 160 give span 140 over 7 gaps, a spacing of 20, so position 0 lies at 0 and position 9 at
  // 180. With rangeMax 2 there is one inner tick, and both ends sit on it.
  if (position <= 0) return first - (inner == 0 ? 0 : span / inner);
  return last + (inner == 0 ? 0 : span / inner);
}

}  // namespace

BEGIN_MESSAGE_MAP(CDrvPropDlg, CDialog)
  ON_WM_HSCROLL()
  ON_WM_TIMER()
  ON_WM_CTLCOLOR()
  ON_WM_CLOSE()
  ON_BN_CLICKED(IDC_APPLY, &CDrvPropDlg::OnApply)
  ON_BN_CLICKED(IDC_DEFAULT, &CDrvPropDlg::OnDefault)
  ON_BN_CLICKED(IDC_README, &CDrvPropDlg::OnReadme)
  ON_BN_CLICKED(IDC_MATCH_ASIO_RATE, &CDrvPropDlg::OnMatchAsioRate)
  ON_CBN_SELCHANGE(IDC_DEVICE_LIST, &CDrvPropDlg::OnDeviceChange)
  ON_CBN_SELCHANGE(IDC_RATE_LIST, &CDrvPropDlg::OnRateChange)
  ON_CBN_DROPDOWN(IDC_RATE_LIST, &CDrvPropDlg::OnRateDropDown)
  ON_CBN_CLOSEUP(IDC_RATE_LIST, &CDrvPropDlg::OnRateCloseUp)
END_MESSAGE_MAP()

CDrvPropDlg::CDrvPropDlg() : CDialog(IDD_DRVPROP), m_rateList(m_devices), m_deviceList(m_devices) {
  // The unit table must be filled before OnInitDialog, which reads settings through these paths.
  // Both combo lists are constructed from m_devices, which is declared before them.
  FillDeviceTable(m_devices);
}

// Only the check box goes through value exchange; the others are bound as control objects, so
// UpdateData moves m_matchAsioRate alone.
void CDrvPropDlg::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  DDX_Control(dx, IDC_APPLY, m_apply);
  DDX_Control(dx, IDC_BUFFER_SLIDER, m_slider);
  DDX_Control(dx, IDC_DEVICE_LIST, m_deviceList);
  DDX_Control(dx, IDC_RATE_LIST, m_rateList);
  DDX_Control(dx, IDC_README, m_readme);
  DDX_Check(dx, IDC_MATCH_ASIO_RATE, m_matchAsioRate);
}

BOOL CDrvPropDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  // Without a record from a unit, the dialog ends at once after the connect message and none of
  // the setup below runs.
  if (!ReadSettings()) {
    EndWithoutDevice();
    return TRUE;
  }
  // The record just read is the baseline for Revert and for the change test on Close.
  m_applied = m_working;

  SetWindowText(LoadModelString(IDS_TITLE));
  for (const ControlText& entry : kControlTexts) GetDlgItem(entry.control)->SetWindowText(LoadModelString(entry.string));
  // The template's extra check box stays in place but is disabled and hidden, so it can take
  // neither focus nor clicks.
  CWnd* unused = GetDlgItem(IDC_UNUSED_CHECK);
  unused->EnableWindow(FALSE);
  unused->ShowWindow(SW_HIDE);

  ShowSettings();
  // Apply starts disabled; slider moves, the rate check box and Default enable it.
  m_apply.EnableWindow(FALSE);
  m_readme.EnableWindow(ReadmeExists());

  RefreshDeviceStatus();
  UpdateAsioBufferText();
  // PlaceSliderLabels reads the range that ShowSettings set, so it must come after it.
  PlaceSliderLabels();
  // The timer starts last, once every control has its first contents.
  StartTimer();
  return TRUE;
}

BOOL CDrvPropDlg::PreTranslateMessage(MSG* msg) {
  // The wheel would move the slider under the pointer by accident.
  if (msg->message == WM_MOUSEWHEEL) return TRUE;
  return CDialog::PreTranslateMessage(msg);
}

// The first unit, in table order, whose settings read back valid.
BOOL CDrvPropDlg::ReadSettings() {
  // Units that do not answer, or whose request fails, are skipped. The first unit that returns a
  // record decides the result, even when its Result is 0, and m_working holds that record in
  // either case.
  for (const DEVICE_ENTRY& device : m_devices) {
    if (!ProbeControlDevice(device.Path)) continue;
    SETTINGS_REQUEST request = {};
    if (!ControlRequest(device.Path, IOCTL_DEV_GET_SETTINGS, &request, sizeof(request))) continue;
    m_working = request.Record;
    return request.Result != 0;
  }
  return FALSE;
}

void CDrvPropDlg::ClampOffsets() {
  // The offset limit depends on the buffer level, so this must run again after BufSize2 changes.
  const LONG limit = OptionLimit(static_cast<int>(m_working.BufSize2));
  ClampOption(m_working.OptionA, limit);
  ClampOption(m_working.OptionB, limit);
}

void CDrvPropDlg::ShowSettings() {
  ClampOffsets();
  m_slider.SetRange(kMinLevel, kMaxLevel, TRUE);
  // An out-of-range stored level is pulled into the slider range here, but m_working keeps the
  // stored value until CollectControls runs.
  m_slider.SetPos(ClampLevel(static_cast<int>(m_working.BufSize2)));
  m_matchAsioRate = m_working.FsSyncOff == 0 ? BST_CHECKED : BST_UNCHECKED;
  m_midiInLite = m_working.MidiInLite;
  UpdateData(FALSE);
}

// Copies the controls into the record, the reverse of ShowSettings. MidiInLite is not kept from
// the record: it is looked up from the new level in kMidiInLite.
void CDrvPropDlg::CollectControls() {
  UpdateData(TRUE);
  const int level = ClampLevel(m_slider.GetPos());
  m_working.BufSize2 = static_cast<ULONG>(level);
  ClampOffsets();
  m_working.FsSyncOff = m_matchAsioRate == BST_CHECKED ? 0 : 1;
  m_midiInLite = kMidiInLite[level];
  m_working.MidiInLite = m_midiInLite;
}

// Sets a tick at every position, both ends included, and centres label IDC_TICK_FIRST+n on tick n,
// hiding labels beyond the range. Tick x values are relative to the slider, so the slider's left
// edge in dialog coordinates is added.
void CDrvPropDlg::PlaceSliderLabels() {
  m_slider.ClearTics();
  const int rangeMax = m_slider.GetRangeMax();
  for (int position = 0; position <= rangeMax; ++position) m_slider.SetTic(position);

  RECT slider;
  m_slider.GetWindowRect(&slider);
  ScreenToClient(&slider);
  auto centreOn = [&](int id, int position) {
    CWnd* label = GetDlgItem(id);
    RECT rect;
    label->GetWindowRect(&rect);
    ScreenToClient(&rect);
    const int width = rect.right - rect.left;
    const int x = slider.left + TickX(m_slider, position, rangeMax);
    label->MoveWindow(x - width / 2, rect.top, width, rect.bottom - rect.top);
  };
  for (int index = 0; index <= IDC_TICK_LAST - IDC_TICK_FIRST; ++index) {
    if (index > rangeMax) GetDlgItem(IDC_TICK_FIRST + index)->ShowWindow(SW_HIDE);
    else centreOn(IDC_TICK_FIRST + index, index);
  }
  centreOn(IDC_DEFAULT_MARK, kDefaultLevel);
}

// Setting text only when it differs avoids repainting unchanged controls on every 330 ms refresh.
void CDrvPropDlg::SetItemTextIfChanged(int id, LPCWSTR text) {
  CWnd* item = GetDlgItem(id);
  CString current;
  item->GetWindowText(current);
  if (current != text) item->SetWindowText(text);
}

// The rate of a running ASIO client, else the driver rate of the first
// unit that tells it.
void CDrvPropDlg::UpdateAsioBufferText() {
  for (const DEVICE_ENTRY& device : m_devices) {
    ASIO_CLIENT_INFO_RECORD info = {};
    // A nonzero ClientValues[0] ends the search, and ClientValues[1] is taken as the rate.
    if (ControlRequest(device.Path, IOCTL_ASIO_GET_CLIENT_INFO, &info, sizeof(info)) && info.ClientValues[0] != 0) {
      ShowAsioBufferSize(info.ClientValues[1]);
      return;
    }
  }
  for (const DEVICE_ENTRY& device : m_devices) {
    BYTE name[kHostControllerNameBytes] = {};
    // Only units that report a host controller name are asked for the driver rate; the name itself
    // is not used.
    if (!ControlRequest(device.Path, IOCTL_DEV_GET_HOST_CONTROLLER_NAME, name, sizeof(name))) continue;
    DRIVER_RATE_RECORD rate = {};
    if (!ControlRequest(device.Path, IOCTL_CLK_GET_DRIVER_RATE, &rate, sizeof(rate))) continue;
    ShowAsioBufferSize(rate.Rate);
    return;
  }
  // When no unit gives a rate, the placeholder text is shown and the meters keep their last text.
  SetItemTextIfChanged(IDC_ASIO_BUFFER, LoadModelString(IDS_NO_ASIO_RATE));
}

void CDrvPropDlg::ShowAsioBufferSize(ULONG rate) {
  const ULONG samples = AsioBufferSamples(rate, static_cast<int>(m_working.BufSize2));
  CString text;
  text.Format(LoadModelString(IDS_ASIO_SAMPLES), static_cast<int>(samples), static_cast<int>(rate));
  SetItemTextIfChanged(IDC_ASIO_BUFFER, text);

  const int rangeMax = m_slider.GetRangeMax();
  const int position = m_slider.GetPos();
  // The two meters split the range. With range max 9 and position 3, real time shows 7 letters and
  // stability shows 4, together rangeMax+2.
  SetItemTextIfChanged(IDC_REALTIME_METER, Repeated(TEXT('O'), rangeMax - position + 1));
  SetItemTextIfChanged(IDC_STABILITY_METER, Repeated(TEXT('O'), position + 1));
}

// The hidden unit list, rate list and clock text follow the units.
void CDrvPropDlg::RefreshDeviceStatus() {
  // The selection is redone only when Refresh reports a change; a selected unit that has vanished
  // gives way to FirstPresent.
  if (m_deviceList.Refresh()) {
    if (!m_deviceList.IsPresent(m_selectedDevice)) m_selectedDevice = m_deviceList.FirstPresent();
    m_deviceList.SelectDevice(m_selectedDevice);
  }
  const BOOL selected = m_selectedDevice >= 0;
  m_rateList.EnableWindow(selected);
  m_deviceList.EnableWindow(selected);
  CWnd* clock = GetDlgItem(IDC_CLOCK_TEXT);
  // The clock text is touched only while visible; with no unit selected it shows dashes.
  if (clock->IsWindowVisible()) {
    clock->EnableWindow(selected);
    if (!selected) clock->SetWindowText(TEXT("---"));
  }
  if (!selected) return;

  CLOCK_STATUS_RECORD status = {};
  // A failed status read leaves m_status, the rate list and the clock text as they were.
  if (!ControlRequest(m_devices[m_selectedDevice].Path, IOCTL_CLK_GET_STATUS, &status, sizeof(status))) return;
  m_status = status;
  m_rateList.Refresh(m_selectedDevice);
  m_rateList.SelectRate(status.EngineRate);
  if (!clock->IsWindowVisible() || !clock->IsWindowEnabled()) return;
  CString text;
  if (!status.ExternalClock) text = LoadModelString(IDS_CLOCK_INTERNAL);
  else if (status.Locked) text.Format(LoadModelString(IDS_CLOCK_EXTERNAL), static_cast<int>(status.DriverRate));
  else text = LoadModelString(IDS_CLOCK_UNLOCKED);
  clock->SetWindowText(text);
}

void CDrvPropDlg::OnHScroll(UINT code, UINT pos, CScrollBar* scrollBar) {
  // Other horizontal scroll sources go to the base class; only the buffer slider changes the
  // level.
  if (scrollBar == nullptr || scrollBar->GetDlgCtrlID() != IDC_BUFFER_SLIDER) {
    CDialog::OnHScroll(code, pos, scrollBar);
    return;
  }
  // The level is stored at once so the ASIO size and meters follow the drag; the offsets are
  // clamped again only in CollectControls.
  m_working.BufSize2 = static_cast<ULONG>(ClampLevel(m_slider.GetPos()));
  UpdateAsioBufferText();
  m_apply.EnableWindow(TRUE);
}

void CDrvPropDlg::OnTimer(UINT_PTR id) {
  RefreshDeviceStatus();
  UpdateAsioBufferText();
  CDialog::OnTimer(id);
}

// Only a rate warning would be coloured, and dialog 187 has none.
HBRUSH CDrvPropDlg::OnCtlColor(CDC* dc, CWnd* window, UINT ctlType) {
  // The base brush is kept. Only the warning's text colour changes: red while the last status's
  // driver rate and engine rate differ.
  HBRUSH brush = CDialog::OnCtlColor(dc, window, ctlType);
  if (window != nullptr && window->GetDlgCtrlID() == IDC_RATE_WARNING)
    dc->SetTextColor(m_status.DriverRate != m_status.EngineRate ? RGB(255, 0, 0) : RGB(0, 0, 0));
  return brush;
}

BOOL CDrvPropDlg::AnyUnitAnswers() {
  for (const DEVICE_ENTRY& device : m_devices)
    if (ProbeControlDevice(device.Path)) return TRUE;
  return FALSE;
}

// Every answering unit is asked, without stopping at the first set flag.
BOOL CDrvPropDlg::AnyChangeFlags() {
  BOOL any = FALSE;
  for (const DEVICE_ENTRY& device : m_devices) {
    if (!ProbeControlDevice(device.Path)) continue;
    ULONG flags = 0;
    if (ControlRequest(device.Path, IOCTL_DEV_GET_SETTINGS_CHANGE_FLAGS, &flags, sizeof(flags)) && flags != 0)
      any = TRUE;
  }
  return any;
}

// The title string is the caption of every message box.
int CDrvPropDlg::ShowMessage(UINT id, UINT type) { return MessageBox(LoadModelString(id), LoadModelString(IDS_TITLE), type); }

void CDrvPropDlg::EndWithoutDevice() {
  ShowMessage(IDS_CONNECT_DEVICE);
  EndDialog(IDCANCEL);
}

// The id is kept for KillTimer in OnOK and in the rate list's drop-down handler.
void CDrvPropDlg::StartTimer() { m_timer = SetTimer(kRefreshTimer, kRefreshMs); }

// The combined answer of the units: 2 when any needs a power cycle, else 1
// when any waits for its streams, else 0.
int CDrvPropDlg::SendSettings(BOOL* anySent) {
  *anySent = FALSE;
  BOOL restart = FALSE, powerCycle = FALSE;
  for (const DEVICE_ENTRY& device : m_devices) {
    if (!ProbeControlDevice(device.Path)) continue;
    // Each unit gets the same record with Result 0 and writes its answer into Result. Answers 2 or
    // 3 outweigh 1 across units: a 1 from one unit and a 3 from another combine to 2.
    SETTINGS_REQUEST request = {m_working, 0};
    if (!ControlRequest(device.Path, IOCTL_DEV_SET_SETTINGS, &request, sizeof(request))) continue;
    *anySent = TRUE;
    if (request.Result == 2 || request.Result == 3) powerCycle = TRUE;
    else if (request.Result == 1) restart = TRUE;
  }
  return powerCycle ? 2 : restart ? 1 : 0;
}

int CDrvPropDlg::ApplySettings() {
  // The controls are read into m_working before sending, so the units get what is shown.
  CollectControls();
  BOOL anySent = FALSE;
  const int combined = SendSettings(&anySent);
  // If no unit accepts the record, the dialog ends with the connect message.
  if (!anySent) {
    EndWithoutDevice();
    return 0;
  }
  if (combined == 1) {
    // After a restart answer, the units get kSettleMs before their flags are read. A flag still
    // set brings the in-use message and result 1; otherwise the result is 0.
    Sleep(kSettleMs);
    if (AnyChangeFlags()) {
      ShowMessage(IDS_DEVICE_IN_USE);
      return 1;
    }
    return 0;
  }
  if (combined == 2) {
    ShowMessage(IDS_POWER_CYCLE);
    return 2;
  }
  return 0;
}

void CDrvPropDlg::OnApply() {
  // If no unit answers any more, the dialog closes instead of applying.
  if (!AnyUnitAnswers()) {
    EndWithoutDevice();
    return;
  }
  // Apply is disabled while it may hold the focus, so focus moves to Close first.
  m_apply.EnableWindow(FALSE);
  GetDlgItem(IDOK)->SetFocus();
  ApplySettings();
  // The sent record becomes the baseline whatever the units answered.
  m_applied = m_working;
}

void CDrvPropDlg::OnDefault() {
  // Only the level, the rate match and the MIDI flag are reset; the offsets are clamped, not
  // reset, and CollectControls then writes the controls into m_working.
  ClampOffsets();
  m_slider.SetRange(kMinLevel, kMaxLevel, TRUE);
  m_slider.SetPos(kDefaultLevel);
  m_matchAsioRate = BST_CHECKED;
  m_midiInLite = 0;
  UpdateData(FALSE);
  CollectControls();
  m_apply.EnableWindow(TRUE);
}

void CDrvPropDlg::OnCancel() {
  // Revert copies the baseline back and redraws the controls; nothing is sent to the units.
  m_working = m_applied;
  ShowSettings();
  m_apply.EnableWindow(FALSE);
}

BOOL CDrvPropDlg::WorkingDiffersFromApplied() const {
  const SETTINGS_RECORD& w = m_working;
  const SETTINGS_RECORD& a = m_applied;
  // Enable-style fields compare as booleans, so 1 and 2 count as equal, and option values matter
  // only while their option is enabled.
  return OptionsDiffer(w.OptionA, a.OptionA) || OptionsDiffer(w.OptionB, a.OptionB) || w.BufSize2 != a.BufSize2 ||
         (w.StreamOption != 0) != (a.StreamOption != 0) || (w.AsioSmaller != 0) != (a.AsioSmaller != 0) ||
         w.FsSyncOff != a.FsSyncOff || w.MidiInLite != a.MidiInLite || w.DeviceOptionA != a.DeviceOptionA ||
         w.DeviceOptionB != a.DeviceOptionB;
}

void CDrvPropDlg::OnOK() {
  // The timer stops first so no refresh runs while the message boxes are up. Unchanged settings
  // only check for pending change flags; changed ones are applied after a Yes, and the dialog ends
  // either way.
  KillTimer(m_timer);
  CollectControls();
  if (!WorkingDiffersFromApplied()) {
    if (AnyChangeFlags()) ShowMessage(IDS_DEVICE_IN_USE);
  } else if (ShowMessage(IDS_APPLY_CHANGES, MB_YESNO) == IDYES) {
    ApplySettings();
  }
  EndDialog(IDOK);
}

// The close box closes, as Close does; the template's Cancel button is
// Revert, which leaves the dialog open.
void CDrvPropDlg::OnClose() { OnOK(); }

void CDrvPropDlg::OnReadme() { OpenReadme(); }

void CDrvPropDlg::OnMatchAsioRate() { m_apply.EnableWindow(TRUE); }

void CDrvPropDlg::OnDeviceChange() {
  const int entry = m_deviceList.GetCurSel();
  if (entry < 0) return;
  // The item data holds the unit's index into m_devices.
  m_selectedDevice = static_cast<int>(m_deviceList.GetItemData(entry));
  RefreshDeviceStatus();
}

void CDrvPropDlg::OnRateChange() {
  const int entry = m_rateList.GetCurSel();
  // The rate goes to the selected unit alone, and its reply is not checked; the next refresh shows
  // the rate the unit took.
  if (entry < 0 || m_selectedDevice < 0 || m_selectedDevice >= kDeviceCount) return;
  DRIVER_RATE_RECORD rate = {0, static_cast<ULONG>(m_rateList.GetItemData(entry))};
  ControlRequest(m_devices[m_selectedDevice].Path, IOCTL_CLK_SET_DRIVER_RATE, &rate, sizeof(rate));
}

// The list's timer-driven refresh would disturb a dropped list.
void CDrvPropDlg::OnRateDropDown() { KillTimer(m_timer); }

// The refresh resumes once the list closes, whether or not a rate was chosen.
void CDrvPropDlg::OnRateCloseUp() { StartTimer(); }
