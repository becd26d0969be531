#include "utilities/format/format_app.h"

#include "devlib/VqMp3.h"
#include "utilities/common/recovery_download_dlg.h"
#include "utilities/common/startup.h"
#include "utilities/format/format_dlg.h"
#include "utilities/format/resources.h"

namespace {

constexpr SIZE_T kDriveNameSize = 3;

// The ten drive-name buffers the main dialog fills and frees.
bool AllocateDriveNames(LPSTR (&names)[kPlayerDriveSlots]) {
  for (LPSTR& name : names) {
    name = static_cast<LPSTR>(VirtualAlloc(nullptr, kDriveNameSize, MEM_COMMIT, PAGE_READWRITE));
    if (name) continue;
    for (LPSTR& made : names) {
      if (made) VirtualFree(made, 0, MEM_RELEASE);
      made = nullptr;
    }
    return false;
  }
  return true;
}

}  // namespace

BEGIN_MESSAGE_MAP(CMp3FormatApp, CWinApp)
ON_COMMAND(ID_HELP, CWinApp::OnHelp)
END_MESSAGE_MAP()

BOOL CMp3FormatApp::InitInstance() {
  // Closes the program's own mutex on every way out.
  const ProgramInstance instance(kVqMp3FormatStartup, m_lpCmdLine);
  if (!instance.MayRun()) return FALSE;

  AfxEnableControlContainer();
  Enable3dControls();

  // A player waiting in recovery mode gets its recovery image first.
  if (VqMp3OpenDriver(DEVICE_STATUS_RECOVERY)) {
    VqMp3CloseDriver();
    BeginWaitCursor();
    CRecoveryDownloadDlg recovery(kVqMp3FormatRecovery);
    recovery.DoModal();
    EndWaitCursor();
    if (!DriverUp()) return FALSE;
  }

  LPSTR names[kPlayerDriveSlots] = {};
  if (!AllocateDriveNames(names)) return FALSE;
  CMp3FormatDlg dialog(names, m_lpCmdLine);
  m_pMainWnd = &dialog;
  dialog.DoModal();
  m_pMainWnd = nullptr;
  return FALSE;
}

void RegisterVqMp3Format() { afx::registerApplication<CMp3FormatApp>("vqmp3format.exe", FormatProgramResources()); }
