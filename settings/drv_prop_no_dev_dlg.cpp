/*
 * Shows the no-device notice with the program icon and texts named after the model. Its README
 * button opens the README and is disabled when the file is missing at start.
 */
#include "settings/drv_prop_no_dev_dlg.h"

#include "settings/model_text.h"
#include "settings/readme.h"
#include "settings/resource.h"

BEGIN_MESSAGE_MAP(CDrvPropNoDevDlg, CDialog)
  ON_BN_CLICKED(IDC_README, &CDrvPropNoDevDlg::OnReadme)
END_MESSAGE_MAP()

CDrvPropNoDevDlg::CDrvPropNoDevDlg()
    : CDialog(IDD_NODEVICE), m_icon(LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDI_MOVAPANL))) {}

BOOL CDrvPropNoDevDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  // Removing the system menu also removes the close box.
  ModifyStyle(WS_SYSMENU, 0);
  // The same icon handle serves both the large and the small icon.
  SetIcon(m_icon, TRUE);
  SetIcon(m_icon, FALSE);
  SetWindowText(movapanl::LoadModelString(IDS_TITLE));
  GetDlgItem(IDC_NODEVICE_TEXT)->SetWindowText(movapanl::LoadModelString(IDS_NOT_CONNECTED));
  CWnd* readme = GetDlgItem(IDC_README);
  readme->SetWindowText(movapanl::LoadModelString(IDS_SHOW_README));
  readme->EnableWindow(movapanl::ReadmeExists());
  GetDlgItem(IDOK)->SetWindowText(movapanl::LoadModelString(IDS_OK));
  return TRUE;
}

void CDrvPropNoDevDlg::OnReadme() { movapanl::OpenReadme(); }
