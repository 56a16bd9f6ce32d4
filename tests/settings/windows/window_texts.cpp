// window-texts: reads a top-level window and its controls through the
// window list of the system it runs on (Wine's, in the smoke test).
//
//   window-texts TITLE-PREFIX [--press ID]
//
// Prints "title<TAB>text" and one "id<TAB>enabled<TAB>text" line per
// child, with line breaks as "\n"; --press then clicks button ID. Exits 1
// when no window's title begins with TITLE-PREFIX.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

struct Search {
  const wchar_t* prefix;
  HWND found;
};

BOOL CALLBACK MatchPrefix(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  wchar_t text[512] = {};
  GetWindowTextW(window, text, 512);
  if (wcsncmp(text, search->prefix, wcslen(search->prefix)) != 0) return TRUE;
  search->found = window;
  return FALSE;
}

void PrintText(const wchar_t* text) {
  std::string utf8;
  char buffer[1024];
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof(buffer), nullptr, nullptr);
  for (int i = 0; i + 1 < length; ++i) utf8 += buffer[i] == '\n' ? std::string("\\n") : std::string(1, buffer[i]);
  std::fputs(utf8.c_str(), stdout);
}

BOOL CALLBACK PrintChild(HWND child, LPARAM) {
  wchar_t text[512] = {};
  GetWindowTextW(child, text, 512);
  std::printf("%d\t%d\t", GetDlgCtrlID(child), IsWindowEnabled(child) ? 1 : 0);
  PrintText(text);
  std::printf("\n");
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  Search search{argv[1], nullptr};
  EnumWindows(MatchPrefix, reinterpret_cast<LPARAM>(&search));
  if (search.found == nullptr) return 1;
  wchar_t title[512] = {};
  GetWindowTextW(search.found, title, 512);
  std::printf("title\t");
  PrintText(title);
  std::printf("\nstyle\t%s\n", (GetWindowLongW(search.found, GWL_STYLE) & WS_SYSMENU) ? "sysmenu" : "no-sysmenu");
  EnumChildWindows(search.found, PrintChild, 0);
  std::fflush(stdout);
  if (argc >= 4 && wcscmp(argv[2], L"--press") == 0) {
    const int id = _wtoi(argv[3]);
    PostMessageW(search.found, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(search.found, id)));
  }
  return 0;
}
