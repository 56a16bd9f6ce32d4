// Movapanl, the driver's settings program: one copy at a time, one modal
// dialog, then the end. The settings dialog when a unit answers, else the
// no-device dialog. The command line is not read.
#pragma once

#include "dlgkit.h"

class CDrvPropApp : public CWinApp {
 public:
  CDrvPropApp();
  // Runs the dialog; FALSE, so the program ends when it closes.
  BOOL InitInstance() override;

  DECLARE_MESSAGE_MAP()
};
