#include "settings/drv_prop_app.h"

#include <memory>

#include "settings/drv_prop_dlg.h"
#include "settings/drv_prop_no_dev_dlg.h"
#include "settings/model_text.h"
#include "settings/resource.h"
#include "settings/single_instance.h"

BEGIN_MESSAGE_MAP(CDrvPropApp, CWinApp)
  ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

CDrvPropApp::CDrvPropApp() : CWinApp(TEXT("Movapanl")) {}

BOOL CDrvPropApp::InitInstance() {
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);

  const CString name = movapanl::SingleInstanceName();
  HANDLE running = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name);
  if (running != nullptr) {
    // Another copy runs: show its window instead. One whose dialog is not
    // up yet has no window to show, and this copy ends all the same.
    CloseHandle(running);
    const CString title = movapanl::LoadModelString(IDS_TITLE);
    if (!title.IsEmpty()) movapanl::ActivateWindowTitled(title);
    return FALSE;
  }
  // Without the mutex the program still runs, unguarded. Its handle is
  // closed with the process.
  HANDLE instance = CreateMutexW(nullptr, FALSE, name);

  auto dialog = std::make_unique<CDrvPropDlg>();
  int answering = 0;
  for (const movapanl::DEVICE_ENTRY& device : dialog->m_devices)
    if (movapanl::ProbeControlDevice(device.Path)) ++answering;

  if (answering == 0) {
    CDrvPropNoDevDlg noDevice;
    noDevice.DoModal();
  } else {
    m_pMainWnd = dialog.get();
    dialog->DoModal();
    m_pMainWnd = nullptr;
  }
  if (instance != nullptr) ReleaseMutex(instance);
  return FALSE;
}
