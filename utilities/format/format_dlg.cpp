// The dialog's set-up, its handlers and the close rule.
#include "utilities/format/format_dlg.h"

#include <cstdio>
#include <cstring>

#include "utilities/common/config.h"
#include "utilities/common/platform_tests.h"
#include "utilities/common/startup.h"
#include "utilities/format/about_dlg.h"
#include "utilities/format/resource.h"

namespace {

// One budget for both waits in CloseUnlessBusy together, since the start time is taken once before
// the first.
constexpr DWORD kProgressEndWaitMs = 10000;
constexpr DWORD kServeSliceMs = 10;

// The constructor writes "?:" into each slot before the search, and FreeDriveNames leaves null;
// both count as empty.
bool EmptySlot(LPCSTR name) { return !name || std::strcmp(name, "?:") == 0; }

}  // namespace

// Runs when the last shared_ptr goes, either the dialog's or the thread's, so the events stay open
// as long as the thread can still set them.
FormatProgressShared::~FormatProgressShared() {
  for (HANDLE h : {completeEvent, endedEvent, pacingEvent})
    if (h) CloseHandle(h);
}

BEGIN_MESSAGE_MAP(CMp3FormatDlg, CDialog)
ON_WM_SYSCOMMAND()
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_CBN_SELCHANGE(IDC_DRIVE, OnDriveSelChange)
ON_BN_CLICKED(IDC_START, OnStart)
ON_MESSAGE(WM_APP, OnDriveRequest)
ON_MESSAGE(kFormatEndedMessage, OnFormatEnded)
END_MESSAGE_MAP()

CMp3FormatDlg::CMp3FormatDlg(LPSTR* driveNames, LPCSTR requestedDrive, CWnd* pParent)
    : CDialog(IDD_VQMP3FORMAT_DIALOG, pParent), m_requestedDrive(requestedDrive) {
  // Takes over the buffers and puts each slot in its "nothing known" state. The placeholder needs
  // three bytes with its terminator. Later steps may skip or abandon a slot and rely on these
  // values staying.
  for (int i = 0; i < kPlayerDriveSlots; ++i) {
    m_driveNames[i] = driveNames[i];
    std::strcpy(m_driveNames[i], "?:");
    m_mediaNumbers[i] = 0;
    m_unitNumbers[i] = kNoUnit;
    m_mediaTypes[i] = kUnknownMediaType;
    m_volumes[i] = INVALID_HANDLE_VALUE;
  }
  m_hIcon = AfxGetApp()->LoadIcon(IDR_MAINFRAME);
  m_hSmallIcon = static_cast<HICON>(
      LoadImageA(AfxGetInstanceHandle(), MAKEINTRESOURCEA(IDR_MAINFRAME), IMAGE_ICON, 16, 16, LR_DEFAULTCOLOR));
}

// Also when the dialog never ran: the buffers are ours from construction.
CMp3FormatDlg::~CMp3FormatDlg() {
  // Does nothing more after a normal close, because CloseUnlessBusy has already freed the buffers
  // and nulled the entries.
  FreeDriveNames();
  if (m_progressThread) CloseHandle(m_progressThread);
}

void CMp3FormatDlg::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  DDX_Control(pDX, IDC_DRIVE, m_drives);
  DDX_Control(pDX, IDC_CAPACITY, m_capacity);
  DDX_Control(pDX, IDC_FILESYSTEM, m_fileSystem);
  DDX_Control(pDX, IDC_VOLUME_LABEL, m_label);
  DDX_Control(pDX, IDC_QUICK, m_quick);
  DDX_Control(pDX, IDC_START, m_start);
  DDX_Control(pDX, IDC_PHASE_BAR, m_phaseBar);
  DDX_Control(pDX, IDC_OVERALL_BAR, m_overallBar);
}

BOOL CMp3FormatDlg::OnInitDialog() {
  // Runs DoDataExchange, which attaches the control members to their windows; none of them can be
  // used before this call.
  CDialog::OnInitDialog();
  CString about;
  about.LoadString(IDS_ABOUTBOX);
  if (!about.IsEmpty()) {
    CMenu* menu = GetSystemMenu(FALSE);
    menu->AppendMenu(MF_SEPARATOR);
    menu->AppendMenu(MF_STRING, IDM_ABOUTBOX, about);
  }
  SetIcon(m_hIcon, TRUE);
  SetIcon(m_hSmallIcon, FALSE);

  CString quickText;
  quickText.LoadString(IDS_QUICK_FORMAT);
  m_quick.SetWindowText(quickText);
  m_quick.SetCheck(BST_CHECKED);
  m_savedQuick = TRUE;
  // A FAT volume label holds at most 11 characters.
  m_label.LimitText(11);
  m_mayFormat = TRUE;

  // The order matters: FindDrives may clear m_mayFormat and sets m_driveFound, and QueryDrives
  // fills the media types that decide below whether Start is enabled.
  FindDrives();
  if (m_driveFound) QueryDrives();
  if (m_driveFound) {
    if (m_mayFormat) m_start.EnableWindow(TRUE);
    for (int i = 0; i < kPlayerDriveSlots; ++i) {
      if (EmptySlot(m_driveNames[i])) continue;
      m_drives.AddString(m_driveNames[i]);
      if (std::strcmp(m_driveNames[i], m_requestedDrive) == 0) {
        m_requestedFound = TRUE;
        if (m_mediaTypes[i] == kUnknownMediaType) m_start.EnableWindow(FALSE);
      }
    }
    m_drives.SetCurSel(m_drives.FindStringExact(-1, m_requestedFound ? static_cast<LPCSTR>(m_requestedDrive)
                                                                       : m_driveNames[0]));
    // SetCurSel sends no selection message, so the handler is called by hand to fill in capacity,
    // file system and label.
    OnDriveSelChange();
  }
  ReadFirmwareFileList();
  SetTexts();
  StartProgressThread();
  return TRUE;
}

// On NT without administrator rights the drives are still listed, by way of the mounted devices,
// but m_mayFormat becomes FALSE and Start is not enabled. On 9x the flag keeps the TRUE that
// OnInitDialog gave it.
void CMp3FormatDlg::FindDrives() {
  BOOL found = FALSE;
  if (IsWindowsNT()) {
    m_mayFormat = HasAdminRights() ? TRUE : FALSE;
    if (m_mayFormat) {
      found = FindPlayerDrivesByQuery(m_driveNames, m_mediaNumbers, m_unitNumbers, kPlayerDriveSlots);
    } else {
      ShowMessage(IDS_NEEDS_ADMINISTRATOR);
      found = FindPlayerDrivesByMountedDevices(m_driveNames, m_mediaNumbers, m_unitNumbers, kPlayerDriveSlots);
    }
  } else {
    found = FindPlayerDrives9x(m_driveNames, m_mediaNumbers, m_unitNumbers, kPlayerDriveSlots);
  }
  m_driveFound = found != FALSE;
}

// Each drive's flash size; a slot that cannot be asked keeps the unknown type.
void CMp3FormatDlg::QueryDrives() {
  // A drive that cannot be opened, or gives no version, ends the whole loop; the slots after it
  // keep kUnknownMediaType, for which OnDriveSelChange disables Start.
  for (int i = 0; i < kPlayerDriveSlots; ++i) {
    if (EmptySlot(m_driveNames[i])) continue;
    if (!VqMp3OpenDriverNoBlock(static_cast<CHAR>(m_unitNumbers[i]), DEVICE_STATUS_PLAYER)) {
      ShowMessage(IDS_NO_COMMUNICATION);
      return;
    }
    // The library answers for media number 0 only.
    ULONG types[2] = {kUnknownMediaType, kUnknownMediaType};
    ULONG errors[2] = {0, 0};
    static_cast<void>(VqMp3GetFlashSizes(types, errors));
    // The bound keeps a media number of 2 or more from reading past the array. With types {12,
    // 36}, media 0 gets 12 and media 1 gets 36, the unknown type.
    m_mediaTypes[i] = m_mediaNumbers[i] < 2 ? types[m_mediaNumbers[i]] : kUnknownMediaType;
    // Unlike the two returns, this failure skips only the one drive, and the user hears of it only
    // if that drive was the requested one.
    if (errors[0]) {
      VqMp3CloseDriver();
      if (std::strcmp(m_driveNames[i], m_requestedDrive) == 0) ShowMessage(IDS_NO_COMMUNICATION);
      continue;
    }
    ULONG version = 0;
    const int answered = VqMp3GetDeviceVersion(&version);
    VqMp3CloseDriver();
    if (!answered) {
      ShowMessage(IDS_NO_COMMUNICATION);
      return;
    }
  }
}

// The first drive that opens decides the list, and m_files then serves formats of whichever drive
// is selected. If none opens, m_files keeps its zeroed start value.
void CMp3FormatDlg::ReadFirmwareFileList() {
  for (int i = 0; i < kPlayerDriveSlots; ++i) {
    if (EmptySlot(m_driveNames[i])) continue;
    if (!VqMp3OpenDriverNoBlock(static_cast<CHAR>(m_unitNumbers[i]), DEVICE_STATUS_PLAYER)) continue;
    // The driver's answer: vendor id in the high half, product id in the low.
    ULONG chip = VqMp3GetChipId(0);
    // Exactly large enough: 4 + 4 + 5 + 4 characters and the terminator make 18. For example,
    // 0x12345678 gives "VID_1234&PID_5678".
    char valueName[18] = {};
    std::snprintf(valueName, sizeof valueName, "VID_%04lx&PID_%04lx", static_cast<unsigned long>((chip >> 16) & 0xFFFF),
                  static_cast<unsigned long>(chip & 0xFFFF));
    // The lookup gets the address of chip and may replace the value; the next call uses whatever
    // it then holds.
    ReadChipIdForVidPid(valueName, &chip);
    ReadBinaryFilesInfo(chip, &m_files);
    VqMp3CloseDriver();
    return;
  }
}

void CMp3FormatDlg::SetTexts() {
  static const struct {
    int control;
    UINT text;
  } kTexts[] = {{IDOK, IDS_CLOSE},          {IDC_START, IDS_START},
                {IDC_CAPACITY_LABEL, IDS_CAPACITY}, {IDC_FILESYSTEM_LABEL, IDS_FILESYSTEM},
                {IDC_VOLUME_LABEL_LABEL, IDS_VOLUME_LABEL}, {IDC_OPTIONS, IDS_FORMAT_OPTIONS},
                {IDC_DRIVE_LABEL, IDS_DRIVE}};
  CString text;
  text.LoadString(IDS_TITLE);
  SetWindowText(text);
  for (const auto& t : kTexts) {
    text.LoadString(t.text);
    SetDlgItemText(t.control, text);
  }
  if (!m_driveFound) m_fileSystem.SetWindowText("");
}

void CMp3FormatDlg::StartProgressThread() {
  m_phaseBar.SetRange(0, 100);
  m_phaseBar.SetPos(0);
  m_overallBar.SetRange(0, 100);
  m_overallBar.SetPos(0);
  m_working = false;
  m_progress = std::make_shared<FormatProgressShared>();
  m_progress->dialog = m_hWnd;
  // The three events are auto-reset and start unset, so one successful wait uses up one signal.
  m_progress->completeEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  m_progress->endedEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  m_progress->pacingEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // The thread gets a heap copy of the shared pointer and deletes it itself; only when no thread
  // starts is it deleted here.
  auto* holder = new std::shared_ptr<FormatProgressShared>(m_progress);
  CWinThread* thread = AfxBeginThread(&CMp3FormatDlg::FormatProgressThreadProc, holder, THREAD_PRIORITY_NORMAL);
  if (!thread) {
    delete holder;
    return;
  }
  // Our own handle: the thread object goes away with the thread.
  if (!DuplicateHandle(GetCurrentProcess(), thread->m_hThread, GetCurrentProcess(), &m_progressThread, SYNCHRONIZE,
                       FALSE, 0))
    m_progressThread = nullptr;
}

void CMp3FormatDlg::OnDriveSelChange() {
  const CString drive = SelectedDrive();
  const int slot = SlotOf(drive);
  if (slot < 0) return;

  // A media without the choice forces a quick format; the user's choice
  // comes back with the next media that has it.
  if (!VqMp3FatPrepareSupported(m_mediaNumbers[slot])) {
    // Save only on the step from allowed to forced. If the user unchecks the box and then picks
    // two forced media in turn, a save at the second would store the forced check instead of the
    // user's choice.
    if (m_quickAllowed) m_savedQuick = m_quick.GetCheck() == BST_CHECKED;
    m_quickAllowed = FALSE;
    m_quick.SetCheck(BST_CHECKED);
    m_quick.EnableWindow(FALSE);
  } else {
    if (!m_quickAllowed) m_quick.SetCheck(m_savedQuick ? BST_CHECKED : BST_UNCHECKED);
    m_quickAllowed = TRUE;
    m_quick.EnableWindow(TRUE);
  }
  // Must come before the type test, which disables Start again for a slot without a known size.
  if (m_mayFormat) m_start.EnableWindow(TRUE);

  const ULONG type = m_mediaTypes[slot];
  CString capacity, fileSystem;
  // Types 3 to 35 index the capacity strings. Type 7 gives string 154, "64 MB", and is the last
  // with FAT12; type 8 gives 155, "80 MB", with FAT16. The unknown type 36 falls outside the
  // range.
  if (type >= 3 && type <= 35) {
    capacity.LoadString(IDS_CAPACITY_FIRST + (type - 3));
    fileSystem.LoadString(type <= 7 ? IDS_FAT12 : IDS_FAT16);
  } else {
    m_start.EnableWindow(FALSE);
    capacity.LoadString(IDS_NO_MEDIA);
    fileSystem.LoadString(IDS_FAT16);
  }

  // The root needs its backslash; without it the read fails and the format
  // would then clear the user's label.
  const CString root = drive + "\\";
  char label[MAX_PATH] = {};
  if (GetVolumeInformationA(root, label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0))
    m_label.SetWindowText(label);
  else
    m_label.SetWindowText("");

  // Sends the display back to idle, so that the progress thread clears the phase text and the
  // overall bar left by an earlier format.
  VqMp3SetPhase(PHASE_IDLE, 0.0, nullptr);
  m_capacity.SetWindowText(capacity);
  m_fileSystem.SetWindowText(fileSystem);
}

// The worker reads the drive, the label and the quick choice from the controls while it runs, so
// they are locked until OnFormatEnded.
void CMp3FormatDlg::OnStart() {
  m_start.EnableWindow(FALSE);
  GetDlgItem(IDOK)->EnableWindow(FALSE);
  m_quick.EnableWindow(FALSE);
  m_drives.EnableWindow(FALSE);
  m_label.EnableWindow(FALSE);
  // Busy before the worker can run, so no close slips in between.
  m_working = true;
  // Reading a control from the worker sends messages to this thread, so the handler must return
  // and not wait for the worker.
  if (!AfxBeginThread(&CMp3FormatDlg::FormatThreadProc, this, THREAD_PRIORITY_NORMAL)) {
    m_working = false;
    m_start.EnableWindow(TRUE);
    GetDlgItem(IDOK)->EnableWindow(TRUE);
    m_quick.EnableWindow(m_quickAllowed);
    m_drives.EnableWindow(TRUE);
    m_label.EnableWindow(TRUE);
  }
}

LRESULT CMp3FormatDlg::OnFormatEnded(WPARAM noDevice, LPARAM) {
  // With no device, Start stays disabled until a selection change finds a slot with a known media
  // type.
  if (!noDevice) m_start.EnableWindow(TRUE);
  GetDlgItem(IDOK)->EnableWindow(TRUE);
  m_drives.EnableWindow(TRUE);
  m_label.EnableWindow(TRUE);
  if (m_quickAllowed) m_quick.EnableWindow(TRUE);
  m_working = false;
  return 0;
}

// The Close button arrives as IDOK, Esc and the window's close box as IDCANCEL. Both take the busy
// check, and the base versions, which would end the dialog at once, are not called.
void CMp3FormatDlg::OnOK() { CloseUnlessBusy(); }
void CMp3FormatDlg::OnCancel() { CloseUnlessBusy(); }

void CMp3FormatDlg::CloseUnlessBusy() {
  if (m_working) {
    ShowMessage(IDS_WAIT_FOR_OPERATION);
    return;
  }
  // The progress thread may be sending to our controls: serve its sends
  // while we wait, so that it can reach its end.
  if (m_progress) {
    // The thread tests this flag once per poll, so it normally leaves its loop after at most one
    // 250 ms sleep and its pending sends.
    m_progress->stop = true;
    const DWORD start = GetTickCount();
    HANDLE waitFor[] = {m_progress->endedEvent, m_progressThread};
    // The event tells that the loop is over, the thread handle that the thread itself has ended. A
    // null handle is skipped.
    for (HANDLE h : waitFor) {
      while (h && WaitForSingleObject(h, kServeSliceMs) == WAIT_TIMEOUT && GetTickCount() - start < kProgressEndWaitMs) {
        MSG msg;
        // PeekMessage delivers messages sent from other threads even with PM_NOREMOVE, while
        // posted ones stay queued. Without it, a SendMessage from the progress thread would block
        // until the time runs out.
        PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
      }
    }
    // Drops the dialog's reference only; if the wait timed out, the thread's own reference keeps
    // the events open.
    m_progress.reset();
  }
  FreeDriveNames();
  EndDialog(IDOK);
}

void CMp3FormatDlg::FreeDriveNames() {
  for (LPSTR& name : m_driveNames) {
    // MEM_RELEASE requires a size of 0 and frees the whole allocation.
    if (name) VirtualFree(name, 0, MEM_RELEASE);
    name = nullptr;
  }
}

LRESULT CMp3FormatDlg::OnDriveRequest(WPARAM wParam, LPARAM) {
  char request[5];
  UnpackDriveRequest(wParam, request);
  // A request for the drive already selected is ignored, even during a format; another drive is
  // refused with a message while busy.
  if (SelectedDrive() == request) return 0;
  if (m_working) {
    ShowMessage(IDS_WAIT_FOR_OPERATION);
    return 0;
  }
  for (int i = 0; i < kPlayerDriveSlots; ++i) {
    if (!m_driveNames[i] || std::strcmp(m_driveNames[i], request) != 0) continue;
    OutputDebugStringA("Changing drive\n");
    m_drives.SetCurSel(m_drives.FindStringExact(-1, request));
    OnDriveSelChange();
  }
  return 0;
}

void CMp3FormatDlg::OnSysCommand(UINT nID, LPARAM lParam) {
  // Windows uses the low four bits of a system command itself, so they are masked off: 0x0012 also
  // counts as 0x0010.
  if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
    CAboutDlg about;
    about.DoModal();
    return;
  }
  CDialog::OnSysCommand(nID, lParam);
}

// Minimised, the window shows its icon in the middle of its client area.
void CMp3FormatDlg::OnPaint() {
  if (!IsIconic()) {
    CDialog::OnPaint();
    return;
  }
  CPaintDC dc(this);
  CRect rect;
  GetClientRect(&rect);
  // The added 1 rounds an odd gap up: width 37 and a 32-pixel icon give (5 + 1) / 2 = 3.
  const int x = (rect.Width() - GetSystemMetrics(SM_CXICON) + 1) / 2;
  const int y = (rect.Height() - GetSystemMetrics(SM_CYICON) + 1) / 2;
  dc.DrawIcon(x, y, m_hIcon);
}

HCURSOR CMp3FormatDlg::OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(m_hIcon); }

// Also called on the worker thread, which stays blocked until the user dismisses the box.
void CMp3FormatDlg::ShowMessage(UINT id) {
  CString text, caption;
  text.LoadString(id);
  caption.LoadString(IDS_TITLE);
  ::MessageBoxA(m_hWnd, text, caption, MB_OK | MB_ICONEXCLAMATION);
}

int CMp3FormatDlg::SlotOf(LPCSTR driveName) const {
  for (int i = 0; i < kPlayerDriveSlots; ++i)
    if (m_driveNames[i] && std::strcmp(m_driveNames[i], driveName) == 0) return i;
  return -1;
}

// The text identifies the drive because the list leaves out empty slots: with slots 0 and 2
// filled, list entry 1 is slot 2.
CString CMp3FormatDlg::SelectedDrive() const {
  CString text;
  m_drives.GetWindowText(text);
  return text;
}
