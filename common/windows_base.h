// The Windows base types and control-code macros for the layouts shared by
// the kernel driver and its user-mode clients: the kernel's headers in the
// driver (built with _KERNEL_MODE), the Win32 headers everywhere else.
#pragma once

#ifdef _KERNEL_MODE
#include <wdm.h>
#else
#include <windows.h>
#include <winioctl.h>
#endif
