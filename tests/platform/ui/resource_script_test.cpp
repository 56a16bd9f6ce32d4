// Reading resource scripts: the statements the settings program's script
// uses, refusals with the offending line, and lookup by language.

#include "platform/sim/resource_script.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include "platform/sim/desktop.h"
#include "tests/platform/ui/test_dialog_ids.h"

namespace {

using sim::ui::ParseResourceScript;
using sim::ui::Utf16;

// Reads the test dialog's own script, the same one the fixture loads.
TEST(ResourceScript, ReadsDialogsStringsAndIcons) {
  sim::ui::ParseResult result = sim::ui::LoadResourceScript(TEST_RC);
  // On failure the parser's message, with file and line, is printed.
  ASSERT_TRUE(result.ok) << result.error;
  const sim::ui::ResourceScript& script = result.script;

  // The dialog is looked up by both id and language.
  const sim::ui::DialogTemplate* dialog = script.FindDialog(IDD_TEST, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->caption, u"Test Settings");
  EXPECT_EQ(dialog->style, static_cast<DWORD>(DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU));
  EXPECT_EQ(dialog->cx, 200);
  EXPECT_EQ(dialog->fontName, u"MS Shell Dlg");
  // The items keep the order of the script's statements, which the table below relies on.
  ASSERT_EQ(dialog->items.size(), 8u);

  struct Expected {
    int id;
    const char16_t* className;
    DWORD style;  // the statement's implied style with what the script adds
    const char16_t* text;
  } const expected[] = {
      {IDC_GROUP, u"BUTTON", WS_CHILD | WS_VISIBLE | BS_GROUPBOX, u"Buffer"},
      {IDC_LEVEL, u"msctls_trackbar32", WS_CHILD | WS_VISIBLE | TBS_AUTOTICKS | TBS_BOTH | WS_TABSTOP, u""},
      {IDC_LEVEL_TEXT, u"STATIC", WS_CHILD | WS_VISIBLE | SS_LEFT | WS_GROUP, u"level"},
      {IDC_MATCH, u"BUTTON", WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX | WS_TABSTOP, u"Match \"rates\""},
      {IDC_RATES, u"COMBOBOX", WS_CHILD | WS_VISIBLE | CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, u""},
      {IDOK, u"BUTTON", WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON | WS_TABSTOP, u"Close"},
      {IDCANCEL, u"BUTTON", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON | WS_TABSTOP, u"Revert"},
      {IDC_APPLY, u"BUTTON", WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_DISABLED, u"Apply"},
  };
  for (size_t i = 0; i < std::size(expected); ++i) {
    // Labels any failure with the control id of the item being checked.
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(dialog->items[i].id, expected[i].id);
    EXPECT_EQ(dialog->items[i].className, expected[i].className);
    EXPECT_EQ(dialog->items[i].style, expected[i].style);
    EXPECT_EQ(dialog->items[i].text, expected[i].text);
  }
  // Item 7 is the Apply button, the last statement in the table.
  EXPECT_EQ(dialog->items[7].x, 143);
  EXPECT_EQ(dialog->items[7].cy, 14);

  ASSERT_NE(script.FindIcon(IDI_TEST), nullptr);
  // For the icon only the file name from its statement is compared.
  EXPECT_EQ(script.FindIcon(IDI_TEST)->file, "test_dialog.ico");
}

TEST(ResourceScript, StringsFallBackByLanguage) {
  sim::ui::ParseResult result = sim::ui::LoadResourceScript(TEST_RC);
  ASSERT_TRUE(result.ok) << result.error;
  struct Case {
    LANGID language;
    UINT id;
    // Written in UTF-8 and converted by Utf16 for comparison with the stored UTF-16 text.
    std::string text;  // UTF-8
    const char* why;
  } const cases[] = {
      {MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN), IDS_TITLE, "Testeinstellungen für Geräte", "exact"},
      {MAKELANGID(LANG_GERMAN, 0x03), IDS_TITLE, "Testeinstellungen für Geräte", "same primary language"},
      {MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN), IDS_ENGLISH_ONLY, "Only in English", "missing: US English"},
      {MAKELANGID(LANG_FRENCH, SUBLANG_FRENCH), IDS_TITLE, "Test Settings", "no French table"},
  };
  for (const Case& c : cases) {
    // Example fallbacks: German with sublanguage 0x03 has no table of its own, so it takes the
    // German table of the same primary language. An id missing from the German table comes from US
    // English, and French, which has no table, gets English.
    const sim::ui::StringResource* s = result.script.FindString(c.id, c.language);
    ASSERT_NE(s, nullptr) << c.why;
    EXPECT_EQ(s->text, Utf16(c.text)) << c.why;
  }
  // An id absent from every table gives null instead of some other string.
  EXPECT_EQ(result.script.FindString(999, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), nullptr);
}

TEST(ResourceScript, RefusesMalformedScriptsWithTheirLine) {
  struct Case {
    const char* script;
    const char* error;
  } const cases[] = {
      {"1 DIALOGEX 0, 0, 10\nBEGIN\nEND\n", "t.rc:2: expected ','"},
      {"1 DIALOGEX 0, 0, 10, 10\nBEGIN\n  LTEXT \"a\", 5, 1, 2, 3\nEND\n", "t.rc:4: expected ','"},
      {"1 DIALOGEX 0, 0, 10, 10\nBEGIN\n  EDITTEXT 5, 1, 2, 3, 4\nEND\n", "t.rc:3: unsupported control EDITTEXT"},
      {"1 DIALOGEX 0, 0, 10, 10\nSTYLE WS_POPUP | WS_NONSENSE\nBEGIN\nEND\n", "t.rc:2: unknown symbol WS_NONSENSE"},
      {"STRINGTABLE\nBEGIN\n  7 \"open\nEND\n", "t.rc:3: unterminated string"},
      {"STRINGTABLE\nBEGIN\n  7 \"a\"\n  7 \"b\"\nEND\n", "t.rc:4: string 7 defined twice"},
      {"1 MENU\nBEGIN\nEND\n", "t.rc:1: unsupported resource statement"},
      {"#ifdef X\n1 ICON \"a.ico\"\n", "t.rc:2: missing #endif"},
      {"1 DIALOGEX 0, 0, 10, 10\nBEGIN\n", "t.rc:2: expected a control or END"},
  };
  for (const Case& c : cases) {
    sim::ui::ParseResult result = ParseResourceScript(c.script, "t.rc");
    EXPECT_FALSE(result.ok) << c.script;
    EXPECT_EQ(result.error, c.error) << c.script;
  }
}

TEST(ResourceScript, StylesTakeNotAndDefines) {
  // "0x10 + 2" is evaluated to 0x12, and IDC_X + 1 to 0x13. Text under #if 0 and inside comments
  // is skipped. NOT removes WS_TABSTOP from PUSHBUTTON's implied style. A CONTROL names its class
  // bare, and its last value becomes the extended style.
  sim::ui::ParseResult result = ParseResourceScript(
      "#define IDC_X 0x10 + 2\n"
      "#if 0\nthis is not read\n#endif\n"
      "/* a comment\n spanning lines */\n"
      "3 DIALOG 1, 2, 3, 4\nBEGIN\n"
      "  PUSHBUTTON \"x\", IDC_X, 1, 2, 3, 4, NOT WS_TABSTOP | WS_DISABLED // trailing\n"
      "  CONTROL \"y\", IDC_X + 1, BUTTON, BS_AUTOCHECKBOX, 1, 2, 3, 4, WS_EX_CLIENTEDGE\n"
      "END\n",
      "t.rc");
  ASSERT_TRUE(result.ok) << result.error;
  // at(0) fails loudly if the script yielded no dialog.
  const auto& items = result.script.dialogs.at(0).items;
  EXPECT_EQ(items[0].id, 0x12);
  // WS_TABSTOP is missing from the expected style because of NOT.
  EXPECT_EQ(items[0].style, static_cast<DWORD>(WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON | WS_DISABLED));
  EXPECT_EQ(items[1].id, 0x13);
  EXPECT_EQ(items[1].className, u"BUTTON");
  EXPECT_EQ(items[1].exStyle, static_cast<DWORD>(WS_EX_CLIENTEDGE));
}

}  // namespace
