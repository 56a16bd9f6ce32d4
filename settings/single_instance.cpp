/*
 * Builds the name shared by every copy from a fixed prefix and the program file name, and finds an
 * open window by a prefix match on its title. EnumWindows passes the search record to MatchTitle,
 * which stops the enumeration at the first match.
 */
#include "settings/single_instance.h"

namespace movapanl {

namespace {

constexpr WCHAR kNamePrefix[] = TEXT("com.tarvik.driver");
constexpr WCHAR kProgramFile[] = TEXT("Movapanl.exe");
// Characters of a window's text compared, at most.
constexpr int kWindowTextLimit = 515;

struct TitleSearch {
  LPCWSTR title;
  int titleLength;
  HWND found;
};

BOOL CALLBACK MatchTitle(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<TitleSearch*>(param);
  WCHAR text[kWindowTextLimit + 1] = {};
  // Titles longer than 515 characters are cut, so a prefix longer than that never matches.
  const int length = GetWindowTextW(window, text, kWindowTextLimit + 1);
  if (length < search->titleLength) return TRUE;
  for (int i = 0; i < search->titleLength; ++i)
    if (text[i] != search->title[i]) return TRUE;
  search->found = window;
  return FALSE;
}

}  // namespace

CString SingleInstanceName() {
  CString name;
  name.Format(TEXT("%s.%s"), kNamePrefix, kProgramFile);
  return name;
}

BOOL ActivateWindowTitled(LPCWSTR title) {
  TitleSearch search{title, CString(title).GetLength(), nullptr};
  // An empty title would match every window, so it is refused.
  if (search.titleLength == 0) return FALSE;
  EnumWindows(MatchTitle, reinterpret_cast<LPARAM>(&search));
  if (search.found == nullptr) return FALSE;
  ShowWindow(search.found, SW_SHOW);
  BringWindowToTop(search.found);
  SetForegroundWindow(search.found);
  return TRUE;
}

}  // namespace movapanl
