// The desktop's other services as programs call them: strings by the UI
// language, message boxes answered by a script, named mutexes and windows
// seen across processes, files on a mapped drive, ShellExecuteW, icons,
// and the dialog kit's string formatting.

#include <commctrl.h>
#include <gtest/gtest.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>

#include "tests/platform/ui/ui_fixture.h"

namespace {

using sim::ui::Utf16;

// Adds nothing to UiTest; it only gives these tests a suite name of their own.
class DesktopTest : public UiTest {};

// The null module means the program's own resources. It returns the count of units copied into a
// 64-unit buffer, so an unknown id gives 0 and an empty string.
std::u16string LoadText(UINT id) {
  WCHAR buffer[64];
  int length = LoadStringW(nullptr, id, buffer, 64);
  return std::u16string(buffer, static_cast<size_t>(length));
}

TEST_F(DesktopTest, StringsFollowTheThreadsUiLanguage) {
  EXPECT_EQ(LoadText(IDS_TITLE), u"Test Settings");
  // German has an entry for IDS_TITLE but not for IDS_ENGLISH_ONLY. SetThreadUILanguage on the
  // calling thread then brings back English.
  desktop.SetUserLanguage(MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN));
  EXPECT_EQ(LoadText(IDS_TITLE), Utf16("Testeinstellungen für Geräte"));
  EXPECT_EQ(LoadText(IDS_ENGLISH_ONLY), u"Only in English") << "falls back to US English";
  SetThreadUILanguage(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  EXPECT_EQ(LoadText(IDS_TITLE), u"Test Settings");

  // A short buffer gets a terminated prefix; a zero-sized one the resource itself.
  WCHAR small[5];
  // A 5-unit buffer holds 4 characters plus the terminator: "Test" out of "Test Settings".
  EXPECT_EQ(LoadStringW(module, IDS_TITLE, small, 5), 4);
  EXPECT_EQ(std::u16string(small), u"Test");
  LPCWSTR resource = nullptr;
  // With a size of 0, the buffer receives a pointer into the resource and the call returns the
  // full length of 13. The text is therefore read back with an explicit length.
  EXPECT_EQ(LoadStringW(module, IDS_TITLE, reinterpret_cast<LPWSTR>(&resource), 0), 13);
  EXPECT_EQ(std::u16string(resource, 13), u"Test Settings");
  // An unknown id returns 0 and sets ERROR_RESOURCE_NAME_NOT_FOUND.
  EXPECT_EQ(LoadStringW(module, 999, small, 5), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
}

TEST_F(DesktopTest, MessageBoxesTakeTheScriptsAnswers) {
  // Answers are used in queue order. An answer is taken only when it is a button of that box.
  desktop.QueueMessageBoxAnswer(IDYES);
  desktop.QueueMessageBoxAnswer(IDRETRY);  // not a button of the second box
  EXPECT_EQ(MessageBoxW(nullptr, u"Apply configuration changes?", u"Test", MB_YESNO), IDYES);
  // IDRETRY is not a button of MB_YESNO, so this box falls to its default button, which
  // MB_DEFBUTTON2 makes No.
  EXPECT_EQ(MessageBoxW(nullptr, u"Second", nullptr, MB_YESNO | MB_DEFBUTTON2), IDNO);
  // A box with no script answers with its first button, OK.
  EXPECT_EQ(MessageBoxW(nullptr, u"Unscripted", u"Test", MB_OKCANCEL), IDOK);

  std::vector<sim::ui::MessageBoxRecord> boxes = desktop.messageBoxes();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].text, u"Apply configuration changes?");
  EXPECT_TRUE(boxes[0].scripted);
  // A null caption is recorded as "Error".
  EXPECT_EQ(boxes[1].caption, u"Error") << "the default caption";
  EXPECT_FALSE(boxes[1].scripted);
  EXPECT_FALSE(boxes[2].scripted);
}

TEST_F(DesktopTest, NamedMutexesAreSharedByProcesses) {
  const char16_t* name = u"org.example.Test.exe";
  // The name is new, so GetLastError reads ERROR_SUCCESS.
  HANDLE first = CreateMutexW(nullptr, FALSE, name);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));

  sim::Process* other = machine.objects().CreateProcess(false);
  sim::SimulatedThread second(machine, [&] {
    HANDLE opened = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name);
    EXPECT_NE(opened, nullptr);
    // Creating an existing name returns a handle to the same mutex with ERROR_ALREADY_EXISTS. The
    // TRUE for initial ownership has no effect then.
    HANDLE created = CreateMutexW(nullptr, TRUE, name);
    EXPECT_NE(created, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(ReleaseMutex(created)) << "opening an existing mutex takes no ownership";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    CloseHandle(opened);
    CloseHandle(created);
  }, other);
  second.Join();

  // An unknown name returns null with ERROR_FILE_NOT_FOUND.
  EXPECT_NE(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, u"org.example.Other.exe"), first);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  CloseHandle(first);
  // The other process closed both of its handles, so closing first drops the last handle and the
  // name with it.
  EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name), nullptr) << "the name goes with its last handle";

  // Created owned, the mutex can be released exactly once.
  HANDLE owned = CreateMutexW(nullptr, TRUE, name);
  EXPECT_TRUE(ReleaseMutex(owned));
  EXPECT_FALSE(ReleaseMutex(owned));
  CloseHandle(owned);
}

TEST_F(DesktopTest, AnotherProcessFindsAndRaisesAWindowByItsTitle) {
  TestDialog dialog;
  sim::SimulatedThread app(machine, [&] { dialog.DoModal(); });
  HWND window = desktop.WaitForWindow(u"Test Settings");
  ASSERT_NE(window, nullptr);

  // Visit returns TRUE to keep the enumeration going and FALSE to stop at the first window whose
  // title starts with the search text. Here that text is "Test Set", a prefix of the dialog's
  // title.
  struct Search {
    std::u16string title;
    HWND found = nullptr;
    static BOOL CALLBACK Visit(HWND candidate, LPARAM context) {
      auto* search = reinterpret_cast<Search*>(context);
      WCHAR text[516];
      // At most 515 units are read into 516, which leaves room for the terminator.
      GetWindowTextW(candidate, text, 515);
      if (std::u16string(text).compare(0, search->title.size(), search->title) != 0) return TRUE;
      search->found = candidate;
      return FALSE;
    }
  } search{u"Test Set"};
  // The search and the raising run in a second process, as another program would. The window found
  // must then be the desktop's foreground window.
  sim::SimulatedThread second(machine, [&] {
    EnumWindows(Search::Visit, reinterpret_cast<LPARAM>(&search));
    ShowWindow(search.found, SW_SHOW);
    BringWindowToTop(search.found);
    SetForegroundWindow(search.found);
  }, machine.objects().CreateProcess(false));
  second.Join();
  EXPECT_EQ(search.found, window);
  EXPECT_EQ(desktop.Foreground(), window);

  // Enter ends the modal dialog, so app.Join returns.
  desktop.PressKey(window, VK_RETURN);
  app.Join();
}

// In a fresh process that has not called InitCommonControlsEx, the dialog cannot be built because
// its trackbar class is missing. The call also refuses a dwSize of 4, which is not the size of the
// structure.
TEST_F(DesktopTest, DialogsWithTrackbarsNeedTheCommonControls) {
  sim::SimulatedThread other(machine, [&] {
    EXPECT_EQ(CreateDialogParamW(module, MAKEINTRESOURCEW(IDD_TEST), nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
    INITCOMMONCONTROLSEX wrongSize{4, ICC_BAR_CLASSES};
    EXPECT_FALSE(InitCommonControlsEx(&wrongSize));
  }, machine.objects().CreateProcess(false));
  other.Join();
}

TEST_F(DesktopTest, FilesAreFoundOnAMappedDrive) {
  namespace fs = std::filesystem;
  // The random seed and the fixture's address make the host folder unique between runs and between
  // tests.
  fs::path root = fs::temp_directory_path() / ("ui_drive_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" + std::to_string(reinterpret_cast<uintptr_t>(this)));
  fs::create_directories(root / "Driver" / "Readme");
  // Folder.htm is a directory, so finding it by name must report FILE_ATTRIBUTE_DIRECTORY.
  fs::create_directories(root / "Driver" / "Folder.htm");
  std::ofstream(root / "Driver" / "Readme" / "Readme_EN.htm") << "<html></html>";
  desktop.MapDrive('C', root.string());

  struct Case {
    const char16_t* path;
    DWORD error;  // ERROR_SUCCESS: found
    DWORD attributes;
  } const cases[] = {
      {u"C:\\Driver\\Readme\\Readme_EN.htm", ERROR_SUCCESS, FILE_ATTRIBUTE_ARCHIVE},
      {u"c:\\DRIVER\\readme\\README_en.HTM", ERROR_SUCCESS, FILE_ATTRIBUTE_ARCHIVE},  // case-insensitive
      {u"C:\\Driver\\Readme\\*.htm", ERROR_SUCCESS, FILE_ATTRIBUTE_ARCHIVE},
      {u"C:\\Driver\\Folder.htm", ERROR_SUCCESS, FILE_ATTRIBUTE_DIRECTORY},
      {u"C:\\Driver\\Readme\\Readme_JP.htm", ERROR_FILE_NOT_FOUND, 0},
      {u"C:\\Missing\\Readme_EN.htm", ERROR_PATH_NOT_FOUND, 0},
      {u"D:\\Driver\\Readme\\Readme_EN.htm", ERROR_PATH_NOT_FOUND, 0},  // no such drive
  };
  // Each found case must match exactly one entry, so FindNextFileW fails with ERROR_NO_MORE_FILES.
  // A missing file in an existing folder gives ERROR_FILE_NOT_FOUND. A missing folder or an
  // unmapped drive gives ERROR_PATH_NOT_FOUND.
  for (const Case& c : cases) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(c.path, &data);
    if (c.error != ERROR_SUCCESS) {
      EXPECT_EQ(find, INVALID_HANDLE_VALUE) << sim::ui::Utf8(c.path);
      EXPECT_EQ(GetLastError(), c.error) << sim::ui::Utf8(c.path);
      continue;
    }
    ASSERT_NE(find, INVALID_HANDLE_VALUE) << sim::ui::Utf8(c.path);
    EXPECT_EQ(data.dwFileAttributes, c.attributes) << sim::ui::Utf8(c.path);
    EXPECT_FALSE(FindNextFileW(find, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(find));
  }
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(u"C:\\Driver\\Readme\\Readme_EN.htm", &data);
  EXPECT_EQ(std::u16string(data.cFileName), u"Readme_EN.htm");
  // 13 is the length of "<html></html>" as written above.
  EXPECT_EQ(data.nFileSizeLow, 13u);
  FindClose(find);
  fs::remove_all(root);
}

TEST_F(DesktopTest, ShellExecuteIsRecordedAndIconsAreShared) {
  // Nothing is launched; the call is recorded. The default result is above 32, which ShellExecuteW
  // callers read as success.
  HINSTANCE result = ShellExecuteW(nullptr, u"open", u"C:\\Driver\\Readme\\Readme_EN.htm", u"", u"", SW_SHOW);
  EXPECT_GT(reinterpret_cast<INT_PTR>(result), 32);
  ASSERT_EQ(desktop.shellExecutes().size(), 1u);
  EXPECT_EQ(desktop.shellExecutes()[0].file, u"C:\\Driver\\Readme\\Readme_EN.htm");
  EXPECT_EQ(desktop.shellExecutes()[0].show, SW_SHOW);
  // The handler sets the return value, and the call is recorded even when it fails, which brings
  // the count to 2.
  desktop.SetShellExecuteHandler([](const sim::ui::ShellExecuteRecord&) { return INT_PTR{31}; });  // no association
  EXPECT_EQ(reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, u"open", u"C:\\a.xyz", nullptr, nullptr, SW_SHOW)), 31);
  EXPECT_EQ(desktop.shellExecutes().size(), 2u);

  HICON icon = LoadIconW(module, MAKEINTRESOURCEW(IDI_TEST));
  EXPECT_NE(icon, nullptr);
  // Loading the same icon twice yields the same handle. An id with no icon resource yields null.
  EXPECT_EQ(LoadIconW(module, MAKEINTRESOURCEW(IDI_TEST)), icon);
  EXPECT_EQ(LoadIconW(module, MAKEINTRESOURCEW(129)), nullptr);
}

TEST(DlgKitString, FormatsAsPrintfDoes) {
  struct Case {
    std::u16string expected;
    CString actual;
  };
  auto format = [](LPCWSTR pattern, auto... args) {
    CString text;
    text.Format(pattern, args...);
    return text;
  };
  // The cases cover field width, left alignment, zero padding, hex in both cases, a literal %%,
  // and %s taking a wide string.
  const Case cases[] = {
      {u"  256 samples ( 48000 Hz)", format(u"%5d samples (%6d Hz)", 256, 48000)},
      {u"\\\\.\\Movakern001", format(u"\\\\.\\%s00%d", u"Movakern", 1)},
      {u"-7|7   |007|ff|FF|%", format(u"%d|%-4d|%03d|%x|%X|%%", -7, 7, 7, 255u, 255u)},
      {u"Tarvik ASIO(2)", format(u"%s(%d)", u"Tarvik ASIO", 2)},
  };
  for (const Case& c : cases) EXPECT_EQ(std::u16string(c.actual), c.expected);

  CString title(u"__MODEL__ Driver Settings for __MODEL__");
  // Replace returns the number of replacements, here both occurrences.
  EXPECT_EQ(title.Replace(u"__MODEL__", u"Tarvik"), 2);
  EXPECT_TRUE(title == u"Tarvik Driver Settings for Tarvik");
}

}  // namespace
