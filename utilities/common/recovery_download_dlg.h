// The modal dialog through which each utility brings back a player whose
// chip waits in recovery mode: it waits for the recovery-mode device, has the
// recovery image written (the bar follows the download) and, except on the
// old platforms, waits up to 300 s for the player to come back. The outcome
// is left in DownloadDone and DriverUp (recovery_state.h).
#pragma once

#include <afxcmn.h>
#include <afxwin.h>

#include <memory>
#include <vector>

#include "utilities/common/recovery_state.h"

// What differs between the four programs: resource numbers and texts.
struct RecoveryDialogVariant {
  UINT dialogId;
  const char* caption;
  int textFieldId;
  int progressBarId;
  UINT detectedText;  // the device is in recovery mode; firmware is being loaded
  UINT placeText;     // asks for the device in recovery mode
  UINT loadingText;   // the drivers are loading
  UINT failedText;    // the download failed
  UINT noDriverText;  // the player did not come back
  bool updater;       // the updaters' texts, else the formatters'
};

inline constexpr RecoveryDialogVariant kVqMp3UpgradeRecovery{132, "RQM Update", 1027, 1044, 164, 169, 165, 166, 167, true};
inline constexpr RecoveryDialogVariant kVqUsbMscUpgradeRecovery{170, "RQM Update", 1027, 1044, 162, 167, 163, 164, 165,
                                                                true};
inline constexpr RecoveryDialogVariant kVqUsbMscFormatRecovery{220, "RQM Format", 1027, 1028, 200, 206, 201, 203, 204,
                                                               false};
inline constexpr RecoveryDialogVariant kVqMp3FormatRecovery{220, "RQM Format", 1016, 1017, 200, 206, 201, 203, 204,
                                                            false};

// The variant's dialog template, for the program's own template table.
afx::DialogTemplate RecoveryDownloadDialogTemplate(const RecoveryDialogVariant& variant);
// The variant's five texts, for the program's own string table.
std::vector<win32::StringResource> RecoveryDownloadStrings(const RecoveryDialogVariant& variant);

// What the dialog and its worker share; the worker keeps it alive for as
// long as it runs.
struct RecoveryWorkerShared;

class CRecoveryDownloadDlg : public CDialog {
 public:
  explicit CRecoveryDownloadDlg(const RecoveryDialogVariant& variant, CWnd* pParent = nullptr);
  ~CRecoveryDownloadDlg() override;

  // 0 when the dialog closed itself, IDCANCEL or IDOK when the user closed it.
  using CDialog::DoModal;

  static UINT RecoveryDownloadThreadProc(LPVOID pParam);

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;
  afx_msg void OnTimer(UINT_PTR nIDEvent);
  afx_msg void OnClose();

 private:
  // Sets the stop flag, waits for the worker and closes the events.
  void Stop();
  // The download runs and cannot be interrupted: closing is refused.
  bool Downloading() const;

  RecoveryDialogVariant m_variant;
  CProgressCtrl m_progress;
  CStatic m_text;
  CButton m_cancel;
  std::shared_ptr<RecoveryWorkerShared> m_shared;

  DECLARE_MESSAGE_MAP()
};
