// VqMp3Upgrade's application object: the single-instance start, the
// recovery detour, then the main dialog.
#pragma once

#include <afxwin.h>

class CMp3UpgradeApp : public CWinApp {
 public:
  BOOL InitInstance() override;

  DECLARE_MESSAGE_MAP()
};

// Makes "vqmp3upgrade.exe" a program of the machine, with its resources.
void RegisterVqMp3Upgrade();
