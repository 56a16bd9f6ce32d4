// Resource scripts (.rc): the subset of the resource compiler's language
// that the settings program's script uses, read into templates and string
// tables the window manager builds dialogs from. The same script is
// compiled by windres for Windows, so layout and texts have one source.
//
// Statements: LANGUAGE, DIALOGEX (STYLE, EXSTYLE, CAPTION, FONT and the
// controls CONTROL, PUSHBUTTON, DEFPUSHBUTTON, CHECKBOX, AUTOCHECKBOX,
// GROUPBOX, LTEXT, CTEXT, RTEXT, COMBOBOX), STRINGTABLE, ICON; #define,
// #include of a local header for its #defines, and the other preprocessor
// lines are skipped. Anything else is refused with its line.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::ui {

struct DialogItem {
  std::u16string text;
  std::u16string className;  // BUTTON, STATIC, COMBOBOX, msctls_trackbar32, ...
  int id = 0;
  DWORD style = 0;
  DWORD exStyle = 0;
  int x = 0, y = 0, cx = 0, cy = 0;  // dialog units
};

struct DialogTemplate {
  int id = 0;
  LANGID language = 0;
  DWORD style = 0;
  DWORD exStyle = 0;
  int x = 0, y = 0, cx = 0, cy = 0;  // dialog units
  std::u16string caption;
  int fontSize = 8;
  std::u16string fontName;
  std::vector<DialogItem> items;
};

struct StringResource {
  LANGID language = 0;
  UINT id = 0;
  std::u16string text;
};

struct IconResource {
  int id = 0;
  LANGID language = 0;
  std::string file;  // as written in the script
};

struct ResourceScript {
  std::vector<DialogTemplate> dialogs;
  std::vector<StringResource> strings;
  std::vector<IconResource> icons;

  // By language with the loader's fallback: the exact language, then the
  // same primary language, then neutral, then US English, then any.
  const DialogTemplate* FindDialog(int id, LANGID language) const;
  const StringResource* FindString(UINT id, LANGID language) const;
  const IconResource* FindIcon(int id) const;
};

struct ParseResult {
  bool ok = false;
  std::string error;  // "file:line: what", when !ok
  ResourceScript script;
};

// `name` is used in messages and to find local #include files beside it.
ParseResult ParseResourceScript(const std::string& text, const std::string& name);
ParseResult LoadResourceScript(const std::string& path);

// Numeric value of a style, id or language symbol the parser knows.
std::optional<int64_t> ResourceSymbol(const std::string& name);

}  // namespace sim::ui
