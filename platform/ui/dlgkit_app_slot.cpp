// The application object of a Windows process: the process's own global.

#include "dlgkit_app_slot.h"

CWinApp*& DlgKitProcessApp() {
  static CWinApp* app = nullptr;
  return app;
}
