#include "utilities/format/about_dlg.h"

#include "utilities/format/resource.h"

CAboutDlg::CAboutDlg() : CDialog(IDD_ABOUTBOX) {}

BOOL CAboutDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  CString title;
  title.LoadString(IDS_TITLE);
  SetWindowText(title);
  CString version;
  version.LoadString(IDS_VERSION);
  CString line;
  line.Format("%s 1.%d.%d.%d", static_cast<LPCSTR>(version), 84, 5, 139);
  SetDlgItemText(IDC_VERSION, line);
  return TRUE;
}
