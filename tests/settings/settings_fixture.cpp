/*
 * Implements the fixture's helpers on the simulated rig. The driver reads and writes open a unit's
 * control device by its path, send one DeviceIoControl and close it again, each from inside
 * rig->RunClient so that a client process of the test makes the request. The UI helpers act on the
 * simulated desktop and then wait with Settle or RunUntil until the program has handled the input.
 * Failures become gtest expectations, and the helpers then return empty values. SetUp must run
 * first, because machine(), desktop() and programs() all go through rig; TearDown asks running
 * copies to quit before it stops the rig.
 */
#include "tests/settings/settings_fixture.h"

#include "common/control_codes.h"
#include "platform/sim/resource_script.h"
#include "settings/movapanl_program.h"

namespace settingstest {

// Appends one digit to the fixed prefix, so device 1 gives "\\.\Movakern001"; the last character
// is a digit only for devices 0 to 9.
std::u16string DevicePath(int device) { return u"\\\\.\\Movakern00" + std::u16string(1, char16_t(u'0' + device)); }

// The same buffer serves as input and output, so a caller's record comes back filled in; the
// handle is opened with no sharing and closed before returning.
bool Request(int device, ULONG code, void* record, DWORD size) {
  HANDLE handle =
      CreateFileW(DevicePath(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(handle, code, record, size, record, size, &returned, nullptr);
  CloseHandle(handle);
  return ok != FALSE;
}

void SettingsProgramTest::SetUp() {
  sim::rig::RigOptions options;
  // Each text becomes one unit in order; the first one that fails to parse ends SetUp through the
  // ASSERT, with the parser's message.
  for (const char* text : UnitSetups()) {
    std::string error;
    auto setup = sim::rig::ParseUnitSetup(text, &error);
    ASSERT_TRUE(setup) << error;
    options.units.push_back(*setup);
  }
  rig = std::make_unique<sim::rig::Rig>(options);
  std::string error;
  ASSERT_TRUE(rig->Start(&error)) << error;
  // An installation folder is recorded only when a subclass names one; by default none is, which
  // leaves the README button disabled.
  if (!ReadmeFolder().empty()) movapanl::SetInstallFolder(machine(), ReadmeFolder());
  // Without a stored rate a unit starts at the lowest it announces.
  if (!options.units.empty() && !options.units.front().fullSpeed) SetDriverRate(48000);
}

void SettingsProgramTest::TearDown() {
  // A copy still running is asked to quit before the units go.
  programs().Shutdown();
  std::string error;
  EXPECT_TRUE(rig->Stop(&error)) << error;
}

DWORD SettingsProgramTest::Launch(const std::u16string& commandLine) {
  DWORD error = 0;
  const DWORD id = programs().Start(commandLine, &error);
  EXPECT_NE(id, 0u) << "start failed with " << error;
  return id;
}

HWND SettingsProgramTest::WaitForDialog(const std::u16string& title) {
  HWND dialog = nullptr;
  machine().RunUntil(
      [&] {
        dialog = desktop().FindTopLevel(title);
        // A window only counts once it is visible, so a dialog that exists but is still hidden
        // keeps the wait going.
        std::optional<sim::ui::WindowState> state = dialog ? desktop().State(dialog) : std::nullopt;
        return state && state->visible;
      },
      10 * sim::kSecond, sim::kMillisecond);
  if (dialog != nullptr) {
    EXPECT_TRUE(desktop().Settle());
  }
  return dialog;
}

HWND SettingsProgramTest::LaunchAndWait() {
  Launch();
  HWND dialog = WaitForDialog();
  EXPECT_NE(dialog, nullptr) << "no dialog came up";
  return dialog;
}

DWORD SettingsProgramTest::WaitForExit(DWORD processId) {
  std::optional<DWORD> code = programs().WaitForExit(processId);
  EXPECT_TRUE(code.has_value()) << "the program still runs";
  // A program that still runs yields ~0u, which no test expects, so it fails the exit-code check
  // as well.
  return code.value_or(~0u);
}

sim::ui::WindowState SettingsProgramTest::Item(HWND dialog, int id) {
  HWND control = desktop().Control(dialog, id);
  EXPECT_NE(control, nullptr) << "no control " << id;
  std::optional<sim::ui::WindowState> state = desktop().State(control);
  // A missing control gives a default WindowState, so a test reads an empty text and cleared flags
  // instead of crashing.
  return state.value_or(sim::ui::WindowState{});
}

void SettingsProgramTest::DragTo(HWND dialog, int level) {
  ASSERT_TRUE(desktop().DragSlider(desktop().Control(dialog, IDC_BUFFER_SLIDER), level));
  ASSERT_TRUE(desktop().Settle());
}

void SettingsProgramTest::ClickAndSettle(HWND dialog, int id) {
  ASSERT_TRUE(desktop().Click(desktop().Control(dialog, id))) << "control " << id << " cannot be clicked";
  ASSERT_TRUE(desktop().Settle());
}

std::vector<std::u16string> SettingsProgramTest::MessageTexts() {
  std::vector<std::u16string> texts;
  for (const sim::ui::MessageBoxRecord& box : desktop().messageBoxes()) texts.push_back(box.text);
  return texts;
}

std::u16string SettingsProgramTest::EnglishString(UINT id) {
  static const sim::ui::ParseResult script = sim::ui::LoadResourceScript(MOVAPANL_RC);
  // The script is parsed once, on the first call, and each lookup asks for language 0x409.
  const sim::ui::StringResource* entry = script.script.FindString(id, 0x409);
  EXPECT_NE(entry, nullptr) << "no string " << id;
  return entry ? entry->text : u"";
}

SETTINGS_RECORD SettingsProgramTest::DriverSettings(int device) {
  // The driver answers into a record followed by a result word, and both come back in the same
  // buffer.
  struct {
    SETTINGS_RECORD record;
    ULONG result;
  } request = {};
  rig->RunClient([&] { EXPECT_TRUE(Request(device, IOCTL_DEV_GET_SETTINGS, &request, sizeof(request))); });
  return request.record;
}

void SettingsProgramTest::ChangeDriverSettings(const std::function<void(SETTINGS_RECORD&)>& change, int device) {
  rig->RunClient([&] {
    struct {
      SETTINGS_RECORD record;
      ULONG result;
    } request = {};
    ASSERT_TRUE(Request(device, IOCTL_DEV_GET_SETTINGS, &request, sizeof(request)));
    // Read, change, write: every field the callback leaves alone is written back with the value
    // the driver already held.
    change(request.record);
    request.result = 0;
    ASSERT_TRUE(Request(device, IOCTL_DEV_SET_SETTINGS, &request, sizeof(request)));
  });
}

ULONG SettingsProgramTest::ChangeFlags(int device) {
  ULONG flags = 0;
  rig->RunClient([&] { EXPECT_TRUE(Request(device, IOCTL_DEV_GET_SETTINGS_CHANGE_FLAGS, &flags, sizeof(flags))); });
  return flags;
}

void SettingsProgramTest::SetDriverRate(ULONG rate, int device) {
  rig->RunClient([&] {
    // The rate goes in the second word of the two-word record.
    ULONG record[2] = {0, rate};
    EXPECT_TRUE(Request(device, IOCTL_CLK_SET_DRIVER_RATE, record, sizeof(record))) << rate;
  });
}

}  // namespace settingstest
