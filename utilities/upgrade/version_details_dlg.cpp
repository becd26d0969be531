/*
 * Fills a dialog once, as it opens, from a file table owned by the caller. The file's index picks
 * a row of control IDs, and those controls receive the description and the two versions as text.
 * Nothing is written back to the table.
 */
#include "utilities/upgrade/version_details_dlg.h"

#include <cstring>

#include "utilities/upgrade/resource.h"

namespace upgrade {

namespace {

// Each entry follows the field order of VersionDetailsRow, and its position is the file index:
// file 0 puts its player version in control 1019 and its folder version in 1029.
constexpr VersionDetailsRow kRows[kVersionDetailsRows] = {
    {1024, 1019, 1028, 1029}, {1025, 1023, 1034, 1033}, {1026, 1022, 1035, 1032},
    {1027, 1021, 1036, 1031}, {1037, 1039, 1043, 1042},
};

// A description that fills its field to the last byte has no terminator.
CString Description(const CHAR (&text)[BINARY_FILE_TEXT]) {
  return CString(text, static_cast<int>(strnlen(text, BINARY_FILE_TEXT)));
}

}  // namespace

const VersionDetailsRow* VersionDetailsRowOf(ULONG row) { return row < kVersionDetailsRows ? &kRows[row] : nullptr; }

CVersionDetailsDlg::CVersionDetailsDlg(const _BinaryFilesInformation* files, CWnd* pParent)
    : CDialog(IDD_VERSION_DETAILS, pParent), m_files(files) {}

void CVersionDetailsDlg::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  DDX_Control(pDX, IDOK, m_ok);
  DDX_Control(pDX, IDC_CURRENT_GROUP, m_currentGroup);
  DDX_Control(pDX, IDC_UPGRADE_GROUP, m_upgradeGroup);
}

BOOL CVersionDetailsDlg::OnInitDialog() {
  // Must come first: the base call runs DoDataExchange, which attaches the three button members to
  // their windows, and setting their text needs that.
  CDialog::OnInitDialog();
  CString text;
  text.LoadString(IDS_DETAILS_TITLE);
  SetWindowText(text);
  text.LoadString(IDS_DETAILS_CURRENT);
  m_currentGroup.SetWindowText(text);
  text.LoadString(IDS_DETAILS_UPGRADE);
  m_upgradeGroup.SetWindowText(text);
  text.LoadString(IDS_DETAILS_OK);
  m_ok.SetWindowText(text);
  // With no table, the box still opens with its captions set.
  if (!m_files) return TRUE;

  for (ULONG i = 0; i < m_files->fileCount; ++i) {
    const VersionDetailsRow* row = VersionDetailsRowOf(i);
    if (!row) break;  // the sixth file on has no row
    const CString description = Description(m_files->fileDescription[i]);
    SetDlgItemText(row->currentLabel, description);
    SetDlgItemText(row->upgradeLabel, description);
    SetDlgItemText(row->currentVersion, VersionText(m_files->deviceVersionA[i]));
    SetDlgItemText(row->upgradeVersion, VersionText(m_files->fileVersionC[i]));
    for (int id : {row->currentLabel, row->currentVersion, row->upgradeLabel, row->upgradeVersion})
      if (CWnd* control = GetDlgItem(id)) control->ShowWindow(SW_SHOW);
  }
  return TRUE;
}

CString CVersionDetailsDlg::VersionText(const USHORT (&version)[2]) const {
  CString text;
  // Only a pair of zeros counts as no version; {0, 5} is still formatted, as "  0.005", the second
  // number zero-padded to three digits.
  if (version[0] == 0 && version[1] == 0)
    text.LoadString(IDS_NO_VERSION);
  else
    text.Format("%3d.%3.3d", version[0], version[1]);
  return text;
}

}  // namespace upgrade
