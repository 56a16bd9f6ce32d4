// The one unit that defines the GUIDs the driver names: the port-class,
// KS and USB bus interface identifiers and the driver's own.
#include <initguid.h>

#include <portcls.h>
#include <usb.h>
#include <usbbusif.h>

#include "driver/core/adapter_object.h"
