// The no-device dialog (136): shown instead of the settings dialog when no
// unit answers at start; a notice, the README button and OK. It has no
// close box: OK or Esc close it.
#pragma once

#include "dlgkit.h"

class CDrvPropNoDevDlg : public CDialog {
 public:
  CDrvPropNoDevDlg();

 protected:
  BOOL OnInitDialog() override;
  void OnReadme();

  DECLARE_MESSAGE_MAP()

 private:
  HICON m_icon;
};
