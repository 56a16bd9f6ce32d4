// The Windows program's application object; on the model the loader
// makes one per process instead.

#include "settings/drv_prop_app.h"

CDrvPropApp theApp;
