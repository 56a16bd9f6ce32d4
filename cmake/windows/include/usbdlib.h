// MinGW's usbdlib.h names the URB and descriptor types without including
// the header that declares them, and declares its functions without C
// linkage, which their import library has.
#pragma once
#include <usb.h>
extern "C" {
#include_next <usbdlib.h>
}
