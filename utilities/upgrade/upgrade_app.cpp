#include "utilities/upgrade/upgrade_app.h"

#include "devlib/VqMp3.h"
#include "utilities/common/recovery_download_dlg.h"
#include "utilities/common/startup.h"
#include "utilities/upgrade/resource.h"
#include "utilities/upgrade/resources.h"
#include "utilities/upgrade/upgrade_dlg.h"

namespace {

constexpr SIZE_T kDriveNameSize = 3;
constexpr const char* kPlaceInRecoveryMode = "Please place your MP3 device into recovery mode to continue.";
constexpr const char* kStartAgain = "Please start the firmware update utility again to perform a firmware update.";

// The ten drive-name buffers the main dialog fills and frees; all or none.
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

// No window of the program exists yet: the box has no owner.
void ShowStartupMessage(LPCSTR text) {
  CString caption;
  caption.LoadString(IDS_TITLE);
  MessageBoxA(nullptr, text, caption, MB_OK | MB_ICONEXCLAMATION);
}

}  // namespace

BEGIN_MESSAGE_MAP(CMp3UpgradeApp, CWinApp)
ON_COMMAND(ID_HELP, CWinApp::OnHelp)
END_MESSAGE_MAP()

BOOL CMp3UpgradeApp::InitInstance() {
  // Closes the program's own mutex on every way out.
  const ProgramInstance instance(kVqMp3UpgradeStartup, m_lpCmdLine);
  if (!instance.MayRun()) return FALSE;

  AfxEnableControlContainer();
  Enable3dControls();

  LPSTR names[kPlayerDriveSlots] = {};
  if (!AllocateDriveNames(names)) {
    CString text;
    text.LoadString(IDS_NO_MEMORY);
    ShowStartupMessage(text);
    return FALSE;
  }
  // Owns the names from here on, also on the early ends below.
  CUpgradeDlg dialog(names);

  // A device in recovery mode gets its recovery image first; the update
  // itself needs the player back in player mode and a fresh start.
  if (VqMp3OpenDriver(DEVICE_STATUS_RECOVERY)) {
    const DEVICE_STATUS status = VqMp3GetDeviceStatus();
    VqMp3CloseDriver();
    if (status != DEVICE_STATUS_RECOVERY) {
      ShowStartupMessage(kPlaceInRecoveryMode);
      return FALSE;
    }
    CRecoveryDownloadDlg recovery(kVqMp3UpgradeRecovery);
    recovery.DoModal();
    if (DownloadDone()) {
      ShowStartupMessage(kStartAgain);
      return FALSE;
    }
  }

  m_pMainWnd = &dialog;
  dialog.DoModal();
  m_pMainWnd = nullptr;
  return FALSE;
}

void RegisterVqMp3Upgrade() {
  afx::registerApplication<CMp3UpgradeApp>("vqmp3upgrade.exe", UpgradeProgramResources());
}
