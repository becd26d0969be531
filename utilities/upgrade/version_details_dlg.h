// The "Firmware Version Details" box: for up to five firmware files, the
// file's description with the version stored on the player and the version
// of the file in the install folder. It only shows what the updater's
// dialog has already read.
#pragma once

#include <afxwin.h>

#include "devlib/VqMp3.h"

namespace upgrade {

// The controls of one row: a label and a version field in each group.
struct VersionDetailsRow {
  int currentLabel;
  int currentVersion;
  int upgradeLabel;
  int upgradeVersion;
};
inline constexpr int kVersionDetailsRows = 5;
// Row `row`'s controls; null for a row the box does not have.
const VersionDetailsRow* VersionDetailsRowOf(ULONG row);

class CVersionDetailsDlg : public CDialog {
 public:
  // `files` is the caller's and must outlive the box.
  explicit CVersionDetailsDlg(const _BinaryFilesInformation* files, CWnd* pParent = nullptr);

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;

 private:
  CString VersionText(const USHORT (&version)[2]) const;

  const _BinaryFilesInformation* m_files;
  CButton m_ok;
  CButton m_currentGroup;
  CButton m_upgradeGroup;
};

}  // namespace upgrade
