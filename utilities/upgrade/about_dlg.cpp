#include "utilities/upgrade/about_dlg.h"

#include "utilities/upgrade/resource.h"

namespace upgrade {

CAboutDlg::CAboutDlg() : CDialog(IDD_ABOUTBOX) {}

BOOL CAboutDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  CString line;
  line.LoadString(IDS_VERSION);
  CString number;
  number.Format("1.%d.%d.%d", 84, 5, 139);
  SetDlgItemText(IDC_ABOUT_VERSION, line + number);
  return TRUE;
}

}  // namespace upgrade
