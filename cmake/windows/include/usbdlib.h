// MinGW's usbdlib.h names the URB and descriptor types without including
// the header that declares them.
#pragma once
#include <usb.h>
#include_next <usbdlib.h>
