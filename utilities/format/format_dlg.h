// CMp3FormatDlg: the formatter's main window. It formats the player's NAND
// flash over the player's own command channel while the drive letter that
// shows the same media is locked. A worker thread runs each format; a
// progress thread, alive for the dialog's whole life, turns the library's
// progress into the two bars and the phase text.
#pragma once

#include <afxcmn.h>
#include <afxwin.h>

#include <atomic>
#include <memory>

#include "devlib/VqMp3.h"
#include "utilities/common/drive_discovery.h"

// Posted by the worker as its last word; the first parameter is 1 when the
// device did not answer.
inline constexpr UINT kFormatEndedMessage = WM_APP + 1;

// Media type of a slot whose flash size is not known.
inline constexpr ULONG kUnknownMediaType = 36;

// What the progress thread uses. The thread holds its own reference, so
// nothing it touches goes away before it has ended; it reaches the dialog
// only through window handles, which fail harmlessly once the windows are gone.
struct FormatProgressShared {
  ~FormatProgressShared();
  HWND dialog = nullptr;
  HANDLE completeEvent = nullptr;  // "Complete" is on the screen
  HANDLE endedEvent = nullptr;     // the thread has left its loop
  HANDLE pacingEvent = nullptr;    // set after every poll; handed to VqMp3SetPhase
  std::atomic<bool> stop{false};
  std::atomic<ULONG> phaseCount{7};  // phase changes of the running format
};

class CMp3FormatDlg : public CDialog {
 public:
  // `driveNames`: the ten page-allocated name buffers; the dialog frees them.
  CMp3FormatDlg(LPSTR* driveNames, LPCSTR requestedDrive, CWnd* pParent = nullptr);
  ~CMp3FormatDlg() override;

  static UINT FormatThreadProc(LPVOID pParam);
  static UINT FormatProgressThreadProc(LPVOID pParam);

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;
  afx_msg void OnSysCommand(UINT nID, LPARAM lParam);
  afx_msg void OnPaint();
  afx_msg HCURSOR OnQueryDragIcon();
  afx_msg void OnDriveSelChange();
  afx_msg void OnStart();
  afx_msg LRESULT OnDriveRequest(WPARAM wParam, LPARAM lParam);
  afx_msg LRESULT OnFormatEnded(WPARAM wParam, LPARAM lParam);

  DECLARE_MESSAGE_MAP()

 private:
  // OnInitDialog's steps.
  void FindDrives();
  void QueryDrives();
  void ReadFirmwareFileList();
  void SetTexts();
  void StartProgressThread();

  // The format, on the worker thread.
  void Format();
  bool FormatMedia(CHAR unit, UCHAR media, ULONG* mediaTypes, bool quick, HANDLE pacing, HANDLE complete);
  // Locks the slot's volume; false when it is busy or gone (message shown).
  bool LockVolume(int slot, char letter);
  void ReleaseVolume(int slot, char letter);
  // 112 after a failed open or query, and the like.
  void ShowMessage(UINT id);
  // Ends the dialog once the progress thread has ended.
  void CloseUnlessBusy();
  void FreeDriveNames();
  int SlotOf(LPCSTR driveName) const;
  CString SelectedDrive() const;

  CComboBox m_drives;
  CEdit m_capacity;
  CEdit m_fileSystem;
  CEdit m_label;
  CButton m_quick;
  CButton m_start;
  CProgressCtrl m_phaseBar;
  CProgressCtrl m_overallBar;

  CString m_requestedDrive;
  LPSTR m_driveNames[kPlayerDriveSlots];
  BYTE m_mediaNumbers[kPlayerDriveSlots];
  BYTE m_unitNumbers[kPlayerDriveSlots];
  ULONG m_mediaTypes[kPlayerDriveSlots];
  HANDLE m_volumes[kPlayerDriveSlots];
  bool m_driveFound = false;

  std::atomic<bool> m_working{false};  // from Start until the worker has ended
  BYTE m_mayFormat = TRUE;
  BYTE m_requestedFound = FALSE;
  BYTE m_savedQuick = TRUE;
  BYTE m_quickAllowed = TRUE;
  _BinaryFilesInformation m_files{};
  HICON m_hIcon = nullptr;
  HICON m_hSmallIcon = nullptr;

  std::shared_ptr<FormatProgressShared> m_progress;
  HANDLE m_progressThread = nullptr;  // our own handle, to wait for its end
};
