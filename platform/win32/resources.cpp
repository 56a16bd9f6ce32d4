// Resources of a program's module (strings by the thread's UI language,
// icons), the UI languages, common control registration, message boxes,
// ShellExecuteW and the few drawing colours dialogs ask for.

#include "platform/win32/win32_calls.h"
#include "platform/win32/window_manager.h"

#include <commctrl.h>
#include <shellapi.h>

using sim::ui::DesktopOf;
using sim::win32::Fail;

namespace {

// Null means the calling process's own image.
sim::ui::Module* ModuleFor(sim::ui::Desktop::Impl& d, HINSTANCE instance) {
  // Callers hold d.lock before calling. A process with no entry in mainModules yields nullptr,
  // which the callers report as ERROR_MOD_NOT_FOUND.
  if (instance != nullptr) return d.ModuleOf(instance);
  auto main = d.mainModules.find(PsGetCurrentProcess());
  return main == d.mainModules.end() ? nullptr : main->second;
}

// A null pointer becomes an empty string, so the records built from it never hold null text.
std::u16string Text(LPCWSTR text) { return text == nullptr ? std::u16string() : std::u16string(text); }

// System brushes and the icon LoadIconW(NULL, ...) gives are fixed objects.
int systemBrushes[COLOR_BTNFACE + 1];
// Only its address is handed out, as the HICON for IDI_APPLICATION with a null instance.
int applicationIcon;

}  // namespace

HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
  auto& d = DesktopOf();
  std::lock_guard<std::mutex> guard(d.lock);
  // Only a null name resolves, to the calling process's main module. Any named module fails with
  // ERROR_MOD_NOT_FOUND. The handle is the Module pointer itself.
  sim::ui::Module* module = lpModuleName == nullptr ? ModuleFor(d, nullptr) : nullptr;
  if (module == nullptr) return Fail(ERROR_MOD_NOT_FOUND), nullptr;
  return reinterpret_cast<HMODULE>(module);
}

int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
  auto& d = DesktopOf();
  std::lock_guard<std::mutex> guard(d.lock);
  sim::ui::Module* module = ModuleFor(d, hInstance);
  if (module == nullptr) return Fail(ERROR_MOD_NOT_FOUND), 0;
  if (lpBuffer == nullptr) return Fail(ERROR_INVALID_PARAMETER), 0;
  // The string is looked up in the language of the calling UI thread, so SetThreadUILanguage
  // changes which entry a later call finds.
  const sim::ui::StringResource* entry =
      module->script.FindString(uID, d.LanguageOf(sim::ui::CurrentUiThread()));
  if (entry == nullptr) {
    // When there is room, the buffer gets an empty string, so the caller does not read stale text.
    if (cchBufferMax > 0) lpBuffer[0] = 0;
    return Fail(ERROR_RESOURCE_NAME_NOT_FOUND), 0;
  }
  // With zero capacity, lpBuffer is used as storage for one pointer. The caller gets the
  // resource's own text, which is not null-terminated by this path, and its full length.
  if (cchBufferMax == 0) {
    // The caller receives a read-only pointer to the resource itself.
    *reinterpret_cast<LPCWSTR*>(lpBuffer) = entry->text.c_str();
    return static_cast<int>(entry->text.size());
  }
  // One slot is kept for the terminator. For a 10-character string and cchBufferMax 4, count is 3,
  // lpBuffer[3] is 0, and the result is 3.
  size_t count = std::min<size_t>(entry->text.size(), static_cast<size_t>(cchBufferMax) - 1);
  std::copy_n(entry->text.begin(), count, lpBuffer);
  lpBuffer[count] = 0;
  return static_cast<int>(count);
}

HICON LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName) {
  if (hInstance == nullptr) {
    // IDI_APPLICATION is matched by pointer value. Every other name with a null instance fails.
    if (lpIconName == IDI_APPLICATION) return reinterpret_cast<HICON>(&applicationIcon);
    return Fail(ERROR_RESOURCE_NAME_NOT_FOUND), nullptr;
  }
  auto& d = DesktopOf();
  std::lock_guard<std::mutex> guard(d.lock);
  sim::ui::Module* module = d.ModuleOf(hInstance);
  if (module == nullptr) return Fail(ERROR_MOD_NOT_FOUND), nullptr;
  // Only integer resource ids are accepted. String names fail even if the module has icons.
  if (!IS_INTRESOURCE(lpIconName) || module->script.FindIcon(LOWORD(lpIconName)) == nullptr)
    return Fail(ERROR_RESOURCE_NAME_NOT_FOUND), nullptr;
  // Shared icons: each load of one resource gives the same handle.
  int id = LOWORD(lpIconName);
  // A linear search finds the earlier handle. The handle is the address of a heap int holding the
  // id, which stays valid when the vector grows.
  for (auto& icon : module->icons)
    if (*icon == id) return reinterpret_cast<HICON>(icon.get());
  module->icons.push_back(std::make_unique<int>(id));
  return reinterpret_cast<HICON>(module->icons.back().get());
}

// Icons from LoadIconW are shared; destroying one changes nothing.
BOOL DestroyIcon(HICON hIcon) { return hIcon != nullptr; }

LANGID GetUserDefaultUILanguage() {
  auto& d = DesktopOf();
  std::lock_guard<std::mutex> guard(d.lock);
  return d.userLanguage;
}

LANGID GetThreadUILanguage() {
  auto& d = DesktopOf();
  std::lock_guard<std::mutex> guard(d.lock);
  return d.LanguageOf(sim::ui::CurrentUiThread());
}

LANGID SetThreadUILanguage(LANGID LangId) {
  auto& d = DesktopOf();
  std::lock_guard<std::mutex> guard(d.lock);
  PKTHREAD self = sim::ui::CurrentUiThread();
  // Zero removes the thread's override, so LanguageOf falls back to its default. The return value
  // is the language now in effect.
  if (LangId == 0) d.threadLanguages.erase(self);
  else d.threadLanguages[self] = LangId;
  return d.LanguageOf(self);
}

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce) {
  if (picce == nullptr || picce->dwSize != sizeof(INITCOMMONCONTROLSEX)) return Fail(ERROR_INVALID_PARAMETER);
  auto& d = DesktopOf();
  std::lock_guard<std::mutex> guard(d.lock);
  // Flags accumulate per process with OR. Nothing here clears them.
  d.commonControls[PsGetCurrentProcess()] |= picce->dwICC;
  return TRUE;
}

int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
  // The rows are indexed by the MB_TYPEMASK value: MB_OK is 0 through MB_CANCELTRYCONTINUE at 6.
  static const std::vector<int> kButtons[] = {
      {IDOK}, {IDOK, IDCANCEL}, {IDABORT, IDRETRY, IDIGNORE}, {IDYES, IDNO, IDCANCEL},
      {IDYES, IDNO}, {IDRETRY, IDCANCEL}, {IDCANCEL, IDTRYAGAIN, IDCONTINUE}};
  UINT kind = uType & MB_TYPEMASK;
  if (kind >= std::size(kButtons)) return Fail(ERROR_INVALID_PARAMETER), 0;
  const std::vector<int>& buttons = kButtons[kind];
  // MB_DEFBUTTON2 (0x100) gives index 1. MB_OK with MB_DEFBUTTON3 (0x200) gives 2, which is
  // clamped to 0, so the default is IDOK.
  size_t defaultIndex = std::min<size_t>((uType & MB_DEFMASK) >> 8, buttons.size() - 1);

  sim::ui::MessageBoxRecord record;
  record.text = Text(lpText);
  // A null caption becomes "Error". An empty caption stays empty.
  record.caption = lpCaption == nullptr ? std::u16string(u"Error") : Text(lpCaption);
  record.type = uType;
  std::function<int(const sim::ui::MessageBoxRecord&)> handler;
  auto& d = DesktopOf();
  {
    std::lock_guard<std::mutex> guard(d.lock);
    // Queued answers take precedence over the handler, and each box consumes one answer.
    if (!d.answers.empty()) {
      record.answer = d.answers.front();
      d.answers.pop_front();
      record.scripted = true;
    } else {
      handler = d.messageBoxHandler;
    }
  }
  // The handler runs outside d.lock. The mutex is not recursive, so a handler that calls functions
  // taking d.lock would otherwise deadlock.
  if (handler) {
    record.answer = handler(record);
    record.scripted = true;
  }
  // An answer that is not one of the box's buttons is the test's mistake:
  // the box keeps its default and reports itself unscripted.
  if (!record.scripted || std::find(buttons.begin(), buttons.end(), record.answer) == buttons.end()) {
    record.answer = buttons[defaultIndex];
    record.scripted = false;
  }
  // Every box is logged, including the ones that fell back to the default.
  std::lock_guard<std::mutex> guard(d.lock);
  d.messageBoxes.push_back(record);
  return record.answer;
}

int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
  std::u16string text = lpText == nullptr ? std::u16string() : sim::ui::Utf16(lpText);
  std::u16string caption = lpCaption == nullptr ? std::u16string() : sim::ui::Utf16(lpCaption);
  // A null caption stays null, so MessageBoxW applies its "Error" default rather than an empty
  // caption.
  return MessageBoxW(hWnd, text.c_str(), lpCaption == nullptr ? nullptr : caption.c_str(), uType);
}

HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters,
                        LPCWSTR lpDirectory, INT nShowCmd) {
  // A null or empty file returns ERROR_FILE_NOT_FOUND, which is 2. Callers read any value of 32 or
  // less as failure.
  if (lpFile == nullptr || *lpFile == 0) return reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(ERROR_FILE_NOT_FOUND));
  sim::ui::ShellExecuteRecord record{Text(lpOperation), Text(lpFile), Text(lpParameters), Text(lpDirectory), nShowCmd};
  std::function<INT_PTR(const sim::ui::ShellExecuteRecord&)> handler;
  auto& d = DesktopOf();
  {
    std::lock_guard<std::mutex> guard(d.lock);
    // The call is logged before the handler runs, so it is recorded even when the handler reports
    // failure.
    d.shellExecutes.push_back(record);
    handler = d.shellExecuteHandler;
  }
  INT_PTR result = handler ? handler(record) : 42;  // above 32: success
  return reinterpret_cast<HINSTANCE>(result);
}

HBRUSH GetSysColorBrush(int nIndex) {
  // Indices 0 through COLOR_BTNFACE each get a distinct fixed address. Anything else returns null.
  if (nIndex < 0 || nIndex > COLOR_BTNFACE) return nullptr;
  return reinterpret_cast<HBRUSH>(&systemBrushes[nIndex]);
}

DWORD GetSysColor(int nIndex) {
  switch (nIndex) {
    case COLOR_WINDOW: return RGB(255, 255, 255);
    case COLOR_WINDOWTEXT: return RGB(0, 0, 0);
    case COLOR_BTNFACE: return RGB(240, 240, 240);
    // Indices not listed read as black.
    default: return 0;
  }
}

// Drawing is the face's: colours set while handling WM_CTLCOLOR* are not
// kept, and the previous value reads as the default.
COLORREF SetTextColor(HDC, COLORREF) { return RGB(0, 0, 0); }

// The argument is ignored, and the previous mode always reads as OPAQUE.
int SetBkMode(HDC, int) { return OPAQUE; }
