// A dialog-kit program for real Windows (run under Wine): the test dialog
// shows, the slider takes its range and position, and a timer ends the
// dialog with 40 + the position, which becomes the exit code.

#include "dlgkit.h"

#include "test_dialog_ids.h"

class Dlg : public CDialog {
 public:
  Dlg() : CDialog(IDD_TEST) {}
  CSliderCtrl level;
  int match = BST_CHECKED;
  void DoDataExchange(CDataExchange* dx) override {
    DDX_Control(dx, IDC_LEVEL, level);
    DDX_Check(dx, IDC_MATCH, match);
  }
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    level.SetRange(0, 9, TRUE);
    level.SetPos(level.GetRangeMax());
    CString title;
    title.LoadString(IDS_TITLE);
    SetWindowText(title);
    SetTimer(1, 300);
    return TRUE;
  }
  void OnTimer(UINT_PTR) {
    KillTimer(1);
    EndDialog(40 + level.GetPos());
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(Dlg, CDialog)
  ON_WM_TIMER()
END_MESSAGE_MAP()

class App : public CWinApp {
 public:
  BOOL InitInstance() override {
    INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_BAR_CLASSES};
    InitCommonControlsEx(&icc);
    Dlg dlg;
    exitCode = static_cast<int>(dlg.DoModal());
    return FALSE;
  }
  int ExitInstance() override { return exitCode; }
  int exitCode = 0;
};

App theApp;
