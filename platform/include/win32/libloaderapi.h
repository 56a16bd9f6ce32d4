// Modules of the calling process.
#pragma once

#include "win32/winuser.h"

// Only the process's own image: a null name gives its module handle, the
// handle its resources are looked up by.
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
