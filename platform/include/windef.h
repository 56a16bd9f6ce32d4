// Basic Windows types (FLOAT, DWORD, BYTE, ...). Kernel code that uses them
// includes this after <wdm.h>, as <portcls.h> does.
#pragma once

#include "nt/basetypes.h"
