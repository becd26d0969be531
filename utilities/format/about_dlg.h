// The About box of the system menu: the program's title and version.
#pragma once

#include <afxwin.h>

class CAboutDlg : public CDialog {
 public:
  CAboutDlg();

 protected:
  BOOL OnInitDialog() override;
};
