// The About box of the system menu: the program's name and version.
#pragma once

#include <afxwin.h>

// Each program has its own About box of this name; the namespace keeps the
// programs apart where they are linked together.
namespace upgrade {

class CAboutDlg : public CDialog {
 public:
  CAboutDlg();

 protected:
  BOOL OnInitDialog() override;
};

}  // namespace upgrade
