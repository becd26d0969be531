// CUpgradeDlg: the updater's main window. It shows the firmware version
// stored on the player beside the version of the files in the install
// folder, and programs the files into the player's reserved area. A worker
// thread runs each update; a progress thread, alive for the dialog's whole
// life, turns the library's progress into the two bars and the phase text.
//
// Split over three files: upgrade_dlg.cpp (set-up, handlers, close rule,
// ShowError, ReadWholeFile), upgrade_worker.cpp (UpgradeThreadProc) and
// upgrade_progress.cpp (the progress thread and the version routines).
#pragma once

#include <afxcmn.h>
#include <afxwin.h>

#include <atomic>
#include <memory>

#include "devlib/VqMp3.h"
#include "utilities/common/drive_discovery.h"

// Posted by the worker as its very last act (after it has let go of every
// dialog member); the first parameter is 1 when Start must stay disabled
// (the unit did not open at all). The dialog's own thread then gives the
// buttons back and ends the busy time in one step, so no close can come
// between the two.
inline constexpr UINT kUpgradeEndedMessage = WM_APP + 1;

// Media type of a slot whose flash size is not known.
inline constexpr ULONG kUnknownMediaType = 36;

// Phases of the overall bar: a quick update and a full one.
inline constexpr ULONG kQuickUpdatePhases = 6;
inline constexpr ULONG kFullUpdatePhases = 8;

// The updater's error codes; ShowError turns each into its message.
enum UpgradeError : int {
  kErrorNoDspFiles = -1,
  kErrorNoMemory = -2,
  kErrorNoCommunication = -3,
  kErrorMediaBusy = -4,
  kErrorBatteryLow = -5,
  kErrorQuickDownloadFailed = -6,
  kErrorFormatFailed = -7,
  kErrorMediaDamaged = -8,
  kErrorNeedsAdministrator = -9,
  kErrorOnlyOneDevice = -10,
  kErrorNotConnected = -11,
  kErrorWaitForOperation = -12,
  kErrorFullUpdateWarning = -13,
  kErrorReservedAreaTooSmall = -14,
};

// What the progress thread shares with the dialog and the worker. The
// progress thread holds its own reference, so nothing it touches goes away
// before it has ended, even when the dialog's close gives up waiting for
// it; it reaches the dialog only through the window handle, which fails
// harmlessly once the window is gone. The events close with the last
// reference.
struct UpgradeProgressShared {
  ~UpgradeProgressShared();
  HWND dialog = nullptr;
  HANDLE completeEvent = nullptr;  // auto-reset: "Complete" is on the screen
  HANDLE endedEvent = nullptr;     // auto-reset: the thread has left its loop
  HANDLE pacingEvent = nullptr;    // auto-reset: set after every poll; handed to VqMp3SetPhase
  std::atomic<bool> stop{false};   // set by the close; the thread ends at its next check
  // Divisor of the overall bar: written by the dialog's thread before a
  // worker starts and once by the worker itself, read by every poll.
  std::atomic<ULONG> phaseCount{kQuickUpdatePhases};
};

class CUpgradeDlg : public CDialog {
 public:
  // `driveNames`: the ten page-allocated 3-byte name buffers; the dialog
  // owns them from here on and frees them (on close, or when it goes).
  explicit CUpgradeDlg(LPSTR* driveNames, CWnd* pParent = nullptr);
  ~CUpgradeDlg() override;

  // The update worker. `pParam` is the dialog; the worker keeps its own
  // copy of m_progress for the run and posts kUpgradeEndedMessage to
  // m_progress->dialog as its last act (the dialog cannot close before).
  static UINT UpgradeThreadProc(LPVOID pParam);
  // The progress thread. `pParam` is a heap-allocated
  // std::shared_ptr<UpgradeProgressShared> that the thread takes over and
  // deletes; the thread never touches the dialog object itself.
  static UINT UpgradeProgressThreadProc(LPVOID pParam);

  // The message box of an error code, owned by the dialog; from the
  // dialog's thread and from the worker alike. A code outside the table
  // shows an empty text.
  void ShowError(int code);
  // Reads a whole file into a page allocation that the caller releases
  // (VirtualFree, MEM_RELEASE): 0; -1 when it does not open or cannot be
  // read whole; -2 when there is no memory for it (also for an empty file).
  // The outs are untouched on failure.
  int ReadWholeFile(LPCSTR path, UCHAR** buffer, ULONG* length);

  // Version routines: the versions of the files in the install folder
  // (fileVersionC/D), those stored on the selected unit (deviceVersionA/B),
  // and the two version fields from the player file's entries.
  BOOL ReadUpgradeVersions();
  BOOL ReadCurrentVersions();
  void ShowPlayerVersions();

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;
  afx_msg void OnClose();
  afx_msg void OnSysCommand(UINT nID, LPARAM lParam);
  afx_msg void OnPaint();
  afx_msg HCURSOR OnQueryDragIcon();
  afx_msg void OnStart();
  afx_msg void OnQuickDownload();
  afx_msg void OnShowDetails();
  afx_msg LRESULT OnUpgradeEnded(WPARAM wParam, LPARAM lParam);

  DECLARE_MESSAGE_MAP()

 private:
  // OnInitDialog's steps.
  void AddAboutEntry();
  BOOL FindDrives();
  void QueryDrives();
  void CountUnits(BOOL driveFound);
  void ReadFirmwareFileList();
  void SetTexts();
  ULONG ReadDefaultQuickUpdate();
  void StartProgressThread(ULONG phaseCount);

  // Stops the progress thread, waiting at most `waitMs`, and frees the
  // drive names; false while an update runs (the refusal has been shown).
  bool StopForClose(DWORD waitMs);
  void FreeDriveNames();
  // Start, and Close, "Quick download" and "Show details".
  void EnableButtons(BOOL start, BOOL others);
  void SetPhaseCount(ULONG count);

 public:
  // Read by the worker and the version routines. While a worker runs the
  // dialog's thread writes none of them (its buttons are disabled).
  CString m_installFolder;
  int m_selectedSlot = 0;
  LPSTR m_driveNames[kPlayerDriveSlots];
  BYTE m_mediaNumbers[kPlayerDriveSlots];
  BYTE m_unitNumbers[kPlayerDriveSlots];
  ULONG m_mediaTypes[kPlayerDriveSlots];
  // From Start until the dialog's thread has handled kUpgradeEndedMessage.
  std::atomic<bool> m_working{false};
  BOOL m_versionsEqual = FALSE;
  // 8210 until the player says otherwise, so the firmware list is never
  // read for a model that nothing has set.
  ULONG m_chipModel = 8210;
  _BinaryFilesInformation m_files{};
  std::shared_ptr<UpgradeProgressShared> m_progress;

  CButton m_versionGroup;
  CStatic m_currentLabel;
  CEdit m_currentVersion;
  CStatic m_upgradeLabel;
  CEdit m_upgradeVersion;
  CButton m_showDetails;
  CButton m_optionsGroup;
  CButton m_quick;
  CProgressCtrl m_phaseBar;
  CEdit m_phaseText;
  CProgressCtrl m_overallBar;
  CButton m_start;
  CButton m_close;

 private:
  HICON m_hIcon = nullptr;
  HICON m_hSmallIcon = nullptr;
  HANDLE m_progressThread = nullptr;  // our own handle, to wait for its end
};
