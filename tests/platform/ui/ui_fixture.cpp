// The test dialog's message map.

#include "tests/platform/ui/ui_fixture.h"

// Routes scroll, timer and colour messages, and the Apply, Match and rates combo notifications, to
// TestDialog's handlers. A handler without an entry here is never called.
BEGIN_MESSAGE_MAP(TestDialog, CDialog)
  ON_WM_HSCROLL()
  ON_WM_TIMER()
  ON_WM_CTLCOLOR()
  ON_BN_CLICKED(IDC_APPLY, &TestDialog::OnApply)
  ON_BN_CLICKED(IDC_MATCH, &TestDialog::OnMatch)
  ON_CBN_SELCHANGE(IDC_RATES, &TestDialog::OnRateChange)
  ON_CBN_DROPDOWN(IDC_RATES, &TestDialog::OnRateDrop)
  ON_CBN_CLOSEUP(IDC_RATES, &TestDialog::OnRateClose)
END_MESSAGE_MAP()
