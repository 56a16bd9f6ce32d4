// The user-mode Win32 API of the simulated platform.
#pragma once

#include "nt/basetypes.h"
#include "minwinbase.h"
#include "winerror.h"
#include "win32/handleapi.h"
#include "win32/synchapi.h"
#include "win32/processthreadsapi.h"
#include "win32/memoryapi.h"
#include "win32/fileapi.h"
#include "win32/sysinfoapi.h"
#include "winreg.h"
#include "win32/winnls.h"
#include "win32/winuser.h"
#include "win32/libloaderapi.h"
#include "win32/winbase.h"

#ifndef MAX_PATH
#define MAX_PATH 260
#endif

// Wide literals: UTF-16 here, as WCHAR is.
#ifndef TEXT
#define TEXT(quote) u##quote
#endif

// Generic-text names of a Unicode build.
#ifndef _TCHAR_DEFINED
#define _TCHAR_DEFINED
typedef WCHAR TCHAR;
typedef LPWSTR LPTSTR;
typedef LPCWSTR LPCTSTR;
#endif
