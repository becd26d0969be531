/*
 * Runs the recovery download on a worker thread while a modal dialog shows its progress.
 * OnInitDialog fills a shared block with window handles and loaded texts, then starts the worker,
 * which waits for the device, downloads, and probes for the player's return. The two sides meet in
 * that block and in the values of recovery_state.h: the worker sets progress and results, the
 * timer reads them and closes the dialog, and the dialog sets the stop flag. The closing handlers
 * go through Stop before EndDialog, so the worker has ended before the dialog goes.
 */
#include "utilities/common/recovery_download_dlg.h"

#include <new>
#include <string>

#include "devlib/VqMp3.h"
#include "utilities/common/platform_tests.h"
#include "utilities/common/recovery_downloader.h"

namespace {

constexpr UINT_PTR kFollowTimer = 3000;
constexpr UINT kFollowPeriodMs = 100;
constexpr DWORD kDoneWaitMs = 2000;
constexpr DWORD kServeSliceMs = 10;
constexpr DWORD kRetryPauseMs = 1000;
// One probe follows each kRetryPauseMs pause, so 300 probes give 300 x 1000 ms = 300 s, plus the
// time the probes themselves take.
constexpr int kDriverProbes = 300;

struct Texts {
  const char* detected;
  const char* place;
  const char* loading;
  const char* failed;
  const char* noDriver;
};

constexpr Texts kUpdaterTexts{
    "The firmware update utility has detected your device in firmware recovery mode.  Portions of firmware are being "
    "loaded onto the device.\n\nPlease wait...",
    "Please place your MP3 device into recovery mode to continue.",
    "The firmware update utility is waiting while the drivers are loading on your system. Please wait until the "
    "drivers have completed loading, and then perform a firmware update.",
    "The update utility was unable to download firmware to the device.",
    "The drivers did not load; unable to continue with firmware update.",
};

constexpr Texts kFormatterTexts{
    "The formatter utility has detected your device in Media Recovery mode.  Portions of firmware are being loaded "
    "onto the device.\n\nPlease wait...",
    "Please place your MP3 device into recovery mode to continue.",
    "Currently, the drivers are loading on your system. Please wait until the drivers have completed loading, and then "
    "restart the formatter.",
    "The utility was unable to download firmware to the device.",
    "The drivers did not load; unable to continue.",
};

std::string LoadText(UINT id) {
  CString text;
  text.LoadString(id);
  return std::string(static_cast<LPCSTR>(text));
}

}  // namespace

afx::DialogTemplate RecoveryDownloadDialogTemplate(const RecoveryDialogVariant& v) {
  return afx::DialogTemplate{v.dialogId,
                             v.caption,
                             WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME,
                             349,
                             114,
                             {
                                 {v.textFieldId, "Static", "", SS_LEFT, 23, 10, 307, 53},
                                 {v.progressBarId, PROGRESS_CLASS, "DccProgress", WS_BORDER, 23, 74, 307, 10},
                                 {IDCANCEL, "Button", "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 149, 92, 50, 14, false},
                             }};
}

std::vector<win32::StringResource> RecoveryDownloadStrings(const RecoveryDialogVariant& v) {
  const Texts& t = v.updater ? kUpdaterTexts : kFormatterTexts;
  return {{v.detectedText, t.detected},
          {v.placeText, t.place},
          {v.loadingText, t.loading},
          {v.failedText, t.failed},
          {v.noDriverText, t.noDriver}};
}

// The worker holds its own reference, so that nothing it uses goes away
// under it; it reaches the dialog only through window handles, which fail
// harmlessly once the windows are gone.
struct RecoveryWorkerShared {
  HANDLE doneEvent = nullptr;
  HANDLE secondEvent = nullptr;
  // Set by the dialog and polled by the worker between waits; nothing clears it again.
  BYTE stop = FALSE;
  BYTE downloading = FALSE;  // closing is refused: the download cannot be interrupted
  BYTE workerEnded = FALSE;  // the done event may already be consumed by a poll
  HWND dialog = nullptr;
  HWND text = nullptr;
  HWND cancel = nullptr;
  std::string detected, place, loading, failed, noDriver;

  // Runs when the last of the two holders lets go, so the events stay open while the worker may
  // still signal one.
  ~RecoveryWorkerShared() {
    if (doneEvent) CloseHandle(doneEvent);
    if (secondEvent) CloseHandle(secondEvent);
  }
  void show(const std::string& what) const { SetWindowTextA(text, what.c_str()); }
  void showCancel(bool on) const {
    EnableWindow(cancel, on);
    ShowWindow(cancel, on ? SW_SHOW : SW_HIDE);
  }
};

BEGIN_MESSAGE_MAP(CRecoveryDownloadDlg, CDialog)
ON_WM_TIMER()
ON_WM_CLOSE()
END_MESSAGE_MAP()

CRecoveryDownloadDlg::CRecoveryDownloadDlg(const RecoveryDialogVariant& variant, CWnd* pParent)
    : CDialog(variant.dialogId, pParent), m_variant(variant) {}

// Raises the flag without waiting: after Stop the pointer is already empty, and a worker still
// running keeps the block alive through its own reference.
CRecoveryDownloadDlg::~CRecoveryDownloadDlg() {
  if (m_shared) m_shared->stop = TRUE;
}

void CRecoveryDownloadDlg::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  DDX_Control(pDX, m_variant.progressBarId, m_progress);
  DDX_Control(pDX, m_variant.textFieldId, m_text);
  DDX_Control(pDX, IDCANCEL, m_cancel);
}

BOOL CRecoveryDownloadDlg::OnInitDialog() {
  // The base call runs DoDataExchange, which attaches the controls; their window handles are null
  // before it.
  CDialog::OnInitDialog();
  auto shared = std::make_shared<RecoveryWorkerShared>();
  shared->dialog = m_hWnd;
  shared->text = m_text.m_hWnd;
  shared->cancel = m_cancel.m_hWnd;
  shared->detected = LoadText(m_variant.detectedText);
  shared->place = LoadText(m_variant.placeText);
  shared->loading = LoadText(m_variant.loadingText);
  shared->failed = LoadText(m_variant.failedText);
  shared->noDriver = LoadText(m_variant.noDriverText);
  m_shared = shared;
  shared->showCancel(false);
  // Auto-reset, so one successful wait consumes the signal; workerEnded keeps the fact for later.
  shared->doneEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  shared->secondEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  DownloadPercent() = 0;
  OldPlatform() = IsOsVersion4x() ? TRUE : FALSE;
  shared->show(shared->detected);
  SetTimer(kFollowTimer, kFollowPeriodMs, nullptr);
  // A thread takes one raw pointer, so the worker's reference travels in a heap copy that the
  // thread procedure deletes.
  auto* param = new (std::nothrow) std::shared_ptr<RecoveryWorkerShared>(shared);
  if (!param || !shared->doneEvent || !AfxBeginThread(&CRecoveryDownloadDlg::RecoveryDownloadThreadProc, param)) {
    // No worker: nothing will be downloaded; the user closes the dialog.
    delete param;
    // Stop waits until this flag or the event is set; with no worker to do either, closing would
    // hang.
    shared->workerEnded = TRUE;
    shared->show(shared->failed);
    shared->showCancel(true);
  }
  return TRUE;
}

// Waits for the device, downloads, then probes for player mode, and marks its end on every path. A
// stop request leaves the wait loops early but does not cut the download short.
UINT CRecoveryDownloadDlg::RecoveryDownloadThreadProc(LPVOID pParam) {
  std::shared_ptr<RecoveryWorkerShared> s;
  {
    auto* param = static_cast<std::shared_ptr<RecoveryWorkerShared>*>(pParam);
    s = std::move(*param);
    delete param;
  }

  bool device = false;
  if (VqMp3OpenDriver(DEVICE_STATUS_RECOVERY)) {
    VqMp3CloseDriver();
    device = true;
  } else {
    s->showCancel(true);
    s->show(s->place);
    while (!s->stop) {
      // Unlike the first attempt, an open here counts only when the device also reports recovery
      // status.
      if (VqMp3OpenDriver(DEVICE_STATUS_RECOVERY)) {
        const DEVICE_STATUS status = VqMp3GetDeviceStatus();
        VqMp3CloseDriver();
        if (status == DEVICE_STATUS_RECOVERY) {
          device = true;
          break;
        }
      }
      // Also after an open that found another status: no busy loop.
      Sleep(kRetryPauseMs);
    }
  }

  // From here the dialog refuses to close until the download object is done;
  // the test and the mark come with no wait between them.
  if (device && !s->stop) s->downloading = TRUE;
  if (s->downloading) {
    s->showCancel(false);
    s->show(s->detected);
    // The constructor performs the entire download and returns when it is over; a failed
    // allocation is shown as a failed download.
    auto* downloader = new (std::nothrow) CRecoveryDownloader();
    const bool done = downloader && downloader->DownloadSucceeded();
    s->downloading = FALSE;
    if (done) {
      s->show(s->loading);
      DownloadDone() = TRUE;
      // On the old platforms the timer closes the dialog as soon as it sees DownloadDone set.
      if (!OldPlatform()) {
        for (int probe = 0; probe < kDriverProbes && !s->stop; ++probe) {
          Sleep(kRetryPauseMs);
          if (s->stop) break;
          if (downloader->IsPlayerModeUp()) {
            DriverUp() = TRUE;
            break;
          }
        }
        // A wait ended by the user gets no error text.
        if (!DriverUp() && !s->stop) {
          s->show(s->noDriver);
          s->showCancel(true);
          ::SetForegroundWindow(s->dialog);
        }
      }
    } else {
      // Cancel is still hidden here; the timer shows it once it sees the done event.
      s->show(s->failed);
      ::SetForegroundWindow(s->dialog);
    }
    if (downloader) {
      downloader->FreeRecoveryImage();
      delete downloader;
    }
  }

  // Set before the event: the timer may consume the signal, and Stop must then find the flag.
  s->workerEnded = TRUE;
  SetEvent(s->doneEvent);
  return 0;
}

void CRecoveryDownloadDlg::OnTimer(UINT_PTR nIDEvent) {
  if (nIDEvent == kFollowTimer && m_shared) {
    m_progress.SetPos(DownloadPercent());
    // A worker that ended without the player coming back leaves the dialog to the user, so Cancel
    // is brought back.
    if (WaitForSingleObject(m_shared->doneEvent, 0) == WAIT_OBJECT_0 && !DriverUp()) {
      m_shared->stop = TRUE;
      m_shared->showCancel(true);
    }
    if (DriverUp() || (OldPlatform() && DownloadDone())) {
      // Stop empties m_shared, so nothing after it may use the block.
      Stop();
      EndDialog(0);
    }
  }
  CDialog::OnTimer(nIDEvent);
}

bool CRecoveryDownloadDlg::Downloading() const { return m_shared && m_shared->downloading; }

void CRecoveryDownloadDlg::Stop() {
  if (!m_shared) return;
  RecoveryWorkerShared& s = *m_shared;
  s.stop = TRUE;
  // The worker may be talking to our controls: serve its messages while
  // waiting. Past the usual 2 s the wait goes on, since closing is refused
  // during the download and everything else ends at the stop flag within
  // about a second and a probe.
  const DWORD start = GetTickCount();
  bool warned = false;
  while (!s.workerEnded) {
    if (WaitForSingleObject(s.doneEvent, kServeSliceMs) == WAIT_OBJECT_0) break;
    MSG msg;
    // SetWindowTextA from the worker blocks until this thread handles the sent message, which
    // PeekMessageA does even with PM_NOREMOVE; without the call both threads would wait for each
    // other.
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
    // The unsigned subtraction stays right when the tick count wraps.
    if (!warned && GetTickCount() - start >= kDoneWaitMs) {
      warned = true;
      OutputDebugStringA("Recovery download: waiting for the worker to end\n");
    }
  }
  KillTimer(kFollowTimer);
  m_shared.reset();
}

// Enter arrives here although the template has no OK button.
void CRecoveryDownloadDlg::OnOK() {
  if (Downloading()) {
    MessageBeep(MB_OK);
    return;
  }
  Stop();
  CDialog::OnOK();
}

void CRecoveryDownloadDlg::OnCancel() {
  if (Downloading()) {
    MessageBeep(MB_OK);
    return;
  }
  Stop();
  CDialog::OnCancel();
}

void CRecoveryDownloadDlg::OnClose() {
  if (Downloading()) {
    MessageBeep(MB_OK);
    return;
  }
  Stop();
  // The default handling would beep at the greyed Cancel button of the
  // driver wait and leave a stopped dialog open.
  EndDialog(IDCANCEL);
}
