// Modules of the calling process.
#pragma once

#include "win32/winuser.h"

// Only the process's own image: a null name gives its module handle, the
// handle its resources are looked up by.
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);

// Libraries: a bare file name or a path in the system directory
// (GetSystemDirectoryA) names a library installed there; other paths are
// not found (ERROR_MOD_NOT_FOUND). Loads are counted per process; the last
// FreeLibrary of the process unloads it.
typedef INT_PTR(WINAPI* FARPROC)();
HMODULE LoadLibraryA(LPCSTR lpLibFileName);
HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
BOOL FreeLibrary(HMODULE hLibModule);
// An exported name; ERROR_PROC_NOT_FOUND when the library has none.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// Thread attach and detach notices are not sent in this model; succeeds
// for a loaded library.
BOOL DisableThreadLibraryCalls(HMODULE hLibModule);

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3
