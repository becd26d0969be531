// The dialog's set-up, its handlers, the close rule, the error messages and
// the whole-file reader.
#include "utilities/upgrade/upgrade_dlg.h"

#include <cstring>
#include <limits>

#include "utilities/common/config.h"
#include "utilities/common/platform_tests.h"
#include "utilities/upgrade/about_dlg.h"
#include "utilities/upgrade/resource.h"
#include "utilities/upgrade/version_details_dlg.h"

namespace {

// The limit covers both waits in StopForClose together, since the start time is taken once.
// OnClose and OnCancel use this long limit, and OnOK uses the 500 ms below.
constexpr DWORD kCloseWaitMs = 10000;
constexpr DWORD kOkWaitMs = 500;
constexpr DWORD kServeSliceMs = 10;
// Units 0 to 99 are probed, which keeps every number within the signed CHAR that the open call
// takes.
constexpr int kUnitScan = 100;
constexpr const char* kProductName = "Tamrick RQM Player";

// The constructor stamps "?:" into each buffer, so a slot still holding it has no drive. A null
// buffer counts as empty too.
bool EmptySlot(LPCSTR name) { return !name || std::strcmp(name, "?:") == 0; }

struct ErrorText {
  int code;
  UINT text;
};
// ReadUpgradeVersions passes ReadWholeFile's -1 and -2 straight to ShowError, so those results
// must keep matching the codes of the first two rows.
constexpr ErrorText kErrorTexts[] = {
    {kErrorNoDspFiles, IDS_NO_DSP_FILES},
    {kErrorNoMemory, IDS_NO_MEMORY},
    {kErrorNoCommunication, IDS_NO_COMMUNICATION},
    {kErrorMediaBusy, IDS_MEDIA_BUSY},
    {kErrorBatteryLow, IDS_BATTERY_LOW},
    {kErrorQuickDownloadFailed, IDS_QUICK_DOWNLOAD_FAILED},
    {kErrorFormatFailed, IDS_FORMAT_FAILED},
    {kErrorMediaDamaged, IDS_MEDIA_DAMAGED},
    {kErrorNeedsAdministrator, IDS_NEEDS_ADMINISTRATOR},
    {kErrorOnlyOneDevice, IDS_ONLY_ONE_DEVICE},
    {kErrorNotConnected, IDS_NOT_CONNECTED},
    {kErrorWaitForOperation, IDS_WAIT_FOR_OPERATION},
    {kErrorFullUpdateWarning, IDS_FULL_UPDATE_WARNING},
    {kErrorReservedAreaTooSmall, IDS_RESERVED_AREA_TOO_SMALL},
};

}  // namespace

// Runs on whichever thread drops the last reference: the progress thread when a close gave up
// waiting for it. An event that could not be created is null and is skipped.
UpgradeProgressShared::~UpgradeProgressShared() {
  for (HANDLE h : {completeEvent, endedEvent, pacingEvent})
    if (h) CloseHandle(h);
}

BEGIN_MESSAGE_MAP(CUpgradeDlg, CDialog)
ON_WM_SYSCOMMAND()
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_WM_CLOSE()
ON_BN_CLICKED(IDC_START, OnStart)
ON_BN_CLICKED(IDC_QUICK, OnQuickDownload)
ON_BN_CLICKED(IDC_SHOW_DETAILS, OnShowDetails)
ON_MESSAGE(kUpgradeEndedMessage, OnUpgradeEnded)
END_MESSAGE_MAP()

CUpgradeDlg::CUpgradeDlg(LPSTR* driveNames, CWnd* pParent) : CDialog(IDD_VQMP3UPGRADE_DIALOG, pParent) {
  // Two characters and the terminator fill the 3-byte buffer exactly. A null array leaves every
  // slot empty, and the later steps skip such slots.
  for (int i = 0; i < kPlayerDriveSlots; ++i) {
    m_driveNames[i] = driveNames ? driveNames[i] : nullptr;
    if (m_driveNames[i]) std::memcpy(m_driveNames[i], "?:", 3);
    m_mediaNumbers[i] = 0;
    m_unitNumbers[i] = kNoUnit;
    m_mediaTypes[i] = kUnknownMediaType;
  }
  m_hIcon = AfxGetApp()->LoadIcon(IDR_MAINFRAME);
  m_hSmallIcon = static_cast<HICON>(
      LoadImageA(AfxGetInstanceHandle(), MAKEINTRESOURCEA(IDR_MAINFRAME), IMAGE_ICON, 16, 16, LR_DEFAULTCOLOR));
}

// Also when the dialog never ran: the buffers are ours from construction.
CUpgradeDlg::~CUpgradeDlg() {
  // Only asks the thread to stop, without waiting: it holds its own reference to the shared state.
  // After a normal close m_progress is already null here.
  if (m_progress) m_progress->stop = true;
  FreeDriveNames();
  if (m_progressThread) CloseHandle(m_progressThread);
}

// The control members are attached to their windows here, so they are unusable before the base
// OnInitDialog has run. IDOK is bound to m_close, which is why the Close button arrives in OnOK.
void CUpgradeDlg::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  DDX_Control(pDX, IDC_VERSION_GROUP, m_versionGroup);
  DDX_Control(pDX, IDC_CURRENT_LABEL, m_currentLabel);
  DDX_Control(pDX, IDC_CURRENT_VERSION, m_currentVersion);
  DDX_Control(pDX, IDC_UPGRADE_LABEL, m_upgradeLabel);
  DDX_Control(pDX, IDC_UPGRADE_VERSION, m_upgradeVersion);
  DDX_Control(pDX, IDC_SHOW_DETAILS, m_showDetails);
  DDX_Control(pDX, IDC_OPTIONS, m_optionsGroup);
  DDX_Control(pDX, IDC_QUICK, m_quick);
  DDX_Control(pDX, IDC_PHASE_BAR, m_phaseBar);
  DDX_Control(pDX, IDC_PHASE_TEXT, m_phaseText);
  DDX_Control(pDX, IDC_OVERALL_BAR, m_overallBar);
  DDX_Control(pDX, IDC_START, m_start);
  DDX_Control(pDX, IDOK, m_close);
}

BOOL CUpgradeDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  AddAboutEntry();
  SetIcon(m_hIcon, TRUE);
  SetIcon(m_hSmallIcon, FALSE);

  char folder[MAX_PATH] = {};
  // The result is ignored: the buffer starts zeroed and is terminated again below, so the folder
  // is a valid string whatever the call does.
  static_cast<void>(ReadInstallFolder(folder, sizeof folder));
  folder[sizeof folder - 1] = '\0';
  m_installFolder = folder;

  std::memset(m_files.deviceVersionA, 0, sizeof m_files.deviceVersionA);
  std::memset(m_files.deviceVersionB, 0, sizeof m_files.deviceVersionB);
  std::memset(m_files.fileVersionC, 0, sizeof m_files.fileVersionC);
  std::memset(m_files.fileVersionD, 0, sizeof m_files.fileVersionD);

  // The order matters from here. The search fills the unit numbers, QueryDrives needs them for the
  // media types, CountUnits picks the slot, the file list is read for that slot's chip, and the
  // version routines need both slot and list.
  const BOOL found = FindDrives();
  if (found) {
    OutputDebugStringA("Drives Found\n");
    QueryDrives();
  }
  CountUnits(found);
  ReadFirmwareFileList();

  ReadCurrentVersions();
  ReadUpgradeVersions();
  // Whole arrays are compared, not just the player file's entry. Entries that neither side fills
  // stay zero and so compare equal. OnStart uses the result to offer a full update.
  m_versionsEqual = std::memcmp(m_files.deviceVersionB, m_files.fileVersionD, sizeof m_files.fileVersionD) == 0 &&
                    std::memcmp(m_files.deviceVersionA, m_files.fileVersionC, sizeof m_files.fileVersionC) == 0;

  SetTexts();
  const ULONG quick = ReadDefaultQuickUpdate();
  // Any non-zero value means checked: the worker asks for exactly that state.
  m_quick.SetCheck(quick ? BST_CHECKED : BST_UNCHECKED);

  m_phaseBar.SetRange(0, 100);
  m_phaseBar.SetPos(0);
  m_overallBar.SetRange(0, 100);
  m_overallBar.SetPos(0);
  ShowPlayerVersions();
  // The phase goes back to idle before the progress thread exists, so that its first poll does not
  // show a phase left from earlier.
  VqMp3SetPhase(PHASE_IDLE, 0.0, nullptr);

  m_working = false;
  StartProgressThread(quick ? kQuickUpdatePhases : kFullUpdatePhases);
  return TRUE;
}

void CUpgradeDlg::AddAboutEntry() {
  CString about;
  about.LoadString(IDS_ABOUTBOX);
  // Without a text the separator is left out as well.
  if (about.IsEmpty()) return;
  CMenu* menu = GetSystemMenu(FALSE);
  menu->AppendMenu(MF_SEPARATOR);
  menu->AppendMenu(MF_STRING, IDM_ABOUTBOX, about);
}

// Chooses the search by platform and rights. Without administrator rights the user is told first,
// then the mounted-devices search is tried in place of the query.
BOOL CUpgradeDlg::FindDrives() {
  if (!IsWindowsNT()) return FindPlayerDrives9x(m_driveNames, m_mediaNumbers, m_unitNumbers, kPlayerDriveSlots);
  if (HasAdminRights()) return FindPlayerDrivesByQuery(m_driveNames, m_mediaNumbers, m_unitNumbers, kPlayerDriveSlots);
  ShowError(kErrorNeedsAdministrator);
  return FindPlayerDrivesByMountedDevices(m_driveNames, m_mediaNumbers, m_unitNumbers, kPlayerDriveSlots);
}

// Each found drive's flash type, and a check that its unit answers.
void CUpgradeDlg::QueryDrives() {
  for (int i = 0; i < kPlayerDriveSlots; ++i) {
    if (EmptySlot(m_driveNames[i])) continue;
    // A unit that does not open ends the whole pass, so the slots after it keep kUnknownMediaType
    // from the constructor.
    if (!VqMp3OpenDriverNoBlock(static_cast<CHAR>(m_unitNumbers[i]), DEVICE_STATUS_PLAYER)) {
      ShowError(kErrorNoCommunication);
      return;
    }
    // The library answers for the internal flash only; a failed read leaves
    // the type unknown rather than whatever the stack held.
    ULONG types[2] = {kUnknownMediaType, kUnknownMediaType};
    ULONG errors[2] = {0, 0};
    static_cast<void>(VqMp3GetFlashSizes(types, errors));
    m_mediaTypes[i] = types[0];
    // A flash error skips only this drive: its type is stored, the driver is closed, and the
    // version question is not asked.
    if (errors[0]) {
      VqMp3CloseDriver();
      continue;
    }
    // The version itself is not used; only whether the unit answers counts.
    ULONG version = 0;
    const int answered = VqMp3GetDeviceVersion(&version);
    VqMp3CloseDriver();
    if (!answered) {
      ShowError(kErrorNoCommunication);
      return;
    }
  }
}

// Start serves exactly one answering unit: the first drive of its internal flash.
void CUpgradeDlg::CountUnits(BOOL driveFound) {
  // Counts units rather than drive letters, because one player can show several drives.
  int units = 0;
  for (int n = 0; n < kUnitScan; ++n) {
    if (!VqMp3OpenDriverNoBlock(static_cast<CHAR>(n), DEVICE_STATUS_PLAYER)) continue;
    VqMp3CloseDriver();
    ++units;
  }
  if (units == 1) {
    m_start.EnableWindow(TRUE);
    for (int i = 0; i < kPlayerDriveSlots; ++i) {
      // Takes the first filled slot with media number 0. With "E:" on medium 1 in slot 0 and "F:"
      // on medium 0 in slot 1, slot 1 is selected. If none fits, m_selectedSlot stays as it was.
      if (EmptySlot(m_driveNames[i]) || m_mediaNumbers[i] != 0) continue;
      m_selectedSlot = i;
      CString line = CString(m_driveNames[i]) + "\n";
      OutputDebugStringA(line);
      break;
    }
  } else if (units > 1) {
    ShowError(kErrorOnlyOneDevice);
  } else if (!driveFound) {
    // No units although a drive was found shows nothing here, because QueryDrives already reports
    // a drive whose unit does not open.
    ShowError(kErrorNotConnected);
  }
}

void CUpgradeDlg::ReadFirmwareFileList() {
  // If the unit opens, its chip id replaces the preset model; otherwise the preset is used. Either
  // way m_files has its file names and count before ReadUpgradeVersions walks them.
  if (VqMp3OpenDriverNoBlock(static_cast<CHAR>(m_unitNumbers[m_selectedSlot]), DEVICE_STATUS_PLAYER)) {
    const ULONG model = VqMp3GetChipId(1);
    static_cast<void>(ReadBinaryFilesInfo(model, &m_files));
    VqMp3CloseDriver();
    m_chipModel = model;
  }
  static_cast<void>(ReadBinaryFilesInfo(m_chipModel, &m_files));
}

void CUpgradeDlg::SetTexts() {
  static const struct {
    int control;
    UINT text;
  } kTexts[] = {{IDC_VERSION_GROUP, IDS_VERSION_GROUP},     {IDC_CURRENT_LABEL, IDS_CURRENT_VERSION},
                {IDC_UPGRADE_LABEL, IDS_UPGRADE_VERSION},   {IDC_SHOW_DETAILS, IDS_SHOW_DETAILS},
                {IDC_OPTIONS, IDS_DOWNLOAD_OPTIONS},        {IDC_QUICK, IDS_QUICK_DOWNLOAD},
                {IDC_START, IDS_START},                     {IDOK, IDS_CLOSE}};
  CString text;
  text.LoadString(IDS_TITLE);
  SetWindowText(text);
  for (const auto& t : kTexts) {
    text.LoadString(t.text);
    SetDlgItemText(t.control, text);
  }
}

// "DefaultQuickUpdate"; 1 when the key or the value is missing or unreadable.
ULONG CUpgradeDlg::ReadDefaultQuickUpdate() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return 1;
  // Starting from zero keeps the upper bytes defined when the stored value is shorter than four
  // bytes. A longer one makes the query fail and gives 1.
  DWORD value = 0;
  DWORD size = sizeof value;
  const LONG read =
      RegQueryValueExA(key, "DefaultQuickUpdate", nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size);
  RegCloseKey(key);
  return read == ERROR_SUCCESS ? value : 1;
}

void CUpgradeDlg::StartProgressThread(ULONG phaseCount) {
  // Every shared field is set before the thread starts, since it looks up the bars through the
  // dialog handle at once.
  m_progress = std::make_shared<UpgradeProgressShared>();
  m_progress->dialog = m_hWnd;
  m_progress->phaseCount = phaseCount;
  m_progress->completeEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  m_progress->endedEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  m_progress->pacingEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // The thread takes over this heap copy and deletes it. Only when the thread does not start does
  // it have to be deleted here.
  auto* holder = new std::shared_ptr<UpgradeProgressShared>(m_progress);
  CWinThread* thread = AfxBeginThread(&CUpgradeDlg::UpgradeProgressThreadProc, holder, THREAD_PRIORITY_NORMAL);
  if (!thread) {
    delete holder;
    // Without the display an update would wait for "Complete" for ever.
    m_start.EnableWindow(FALSE);
    return;
  }
  // Our own handle: the thread object goes away with the thread.
  if (!DuplicateHandle(GetCurrentProcess(), thread->m_hThread, GetCurrentProcess(), &m_progressThread, SYNCHRONIZE,
                       FALSE, 0))
    m_progressThread = nullptr;
}

void CUpgradeDlg::SetPhaseCount(ULONG count) {
  if (m_progress) m_progress->phaseCount = count;
}

void CUpgradeDlg::OnStart() {
  // A closing dialog starts nothing: its display has stopped.
  if (m_working || !m_progress || !m_progressThread) return;
  // "No" goes on with the quick update; "Yes" turns it into a full one. Setting the check from
  // code sends no click, so OnQuickDownload does not run and the phase count must be changed here.
  if (m_quick.GetCheck() == BST_CHECKED && m_versionsEqual) {
    CString text, caption;
    text.LoadString(IDS_SAME_VERSIONS);
    caption.LoadString(IDS_TITLE);
    if (::MessageBoxA(m_hWnd, text, caption, MB_YESNO) == IDYES) {
      m_quick.SetCheck(BST_UNCHECKED);
      SetPhaseCount(kFullUpdatePhases);
    }
  }
  // The worker reads the dialog's members and the check box, so the controls that could change
  // them are locked first. A failed thread start undoes both this and the busy flag.
  EnableButtons(FALSE, FALSE);
  // Busy before the worker can run, so no close slips in between and an
  // early end cannot be overwritten.
  m_working = true;
  if (!AfxBeginThread(&CUpgradeDlg::UpgradeThreadProc, this, THREAD_PRIORITY_NORMAL)) {
    m_working = false;
    EnableButtons(TRUE, TRUE);
  }
}

LRESULT CUpgradeDlg::OnUpgradeEnded(WPARAM keepStartDisabled, LPARAM) {
  EnableButtons(keepStartDisabled ? FALSE : TRUE, TRUE);
  m_working = false;
  return 0;
}

void CUpgradeDlg::EnableButtons(BOOL start, BOOL others) {
  m_start.EnableWindow(start);
  m_close.EnableWindow(others);
  m_quick.EnableWindow(others);
  m_showDetails.EnableWindow(others);
}

// Keeps the overall bar's divisor in step with the box. With three phases begun, 6 phases put the
// bar at 50 and 8 put it at 37. The warning does not undo the user's choice.
void CUpgradeDlg::OnQuickDownload() {
  if (m_quick.GetCheck() == BST_CHECKED) {
    SetPhaseCount(kQuickUpdatePhases);
    return;
  }
  ShowError(kErrorFullUpdateWarning);
  SetPhaseCount(kFullUpdatePhases);
}

void CUpgradeDlg::OnShowDetails() {
  upgrade::CVersionDetailsDlg details(&m_files);
  details.DoModal();
}

void CUpgradeDlg::OnClose() {
  if (!StopForClose(kCloseWaitMs)) return;
  CDialog::OnClose();  // ends the dialog through the cancel command
}

// The base OnOK is not called; the dialog ends here only once StopForClose agrees.
void CUpgradeDlg::OnOK() {
  if (StopForClose(kOkWaitMs)) EndDialog(IDOK);
}

void CUpgradeDlg::OnCancel() {
  if (StopForClose(kCloseWaitMs)) EndDialog(IDCANCEL);
}

bool CUpgradeDlg::StopForClose(DWORD waitMs) {
  if (m_working) {
    ShowError(kErrorWaitForOperation);
    return false;
  }
  if (m_progress) {
    m_progress->stop = true;
    // The progress thread may be sending to our controls: serve its sends
    // while we wait, so that it can reach its end. One that does not end in
    // time keeps its own reference to what it uses.
    const DWORD start = GetTickCount();
    for (HANDLE h : {m_progress->endedEvent, m_progressThread}) {
      // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is
      // 32 ms. Both handles share the limit, so 6 s spent on the first leaves 4 s of 10 for the
      // second.
      while (h && WaitForSingleObject(h, kServeSliceMs) == WAIT_TIMEOUT && GetTickCount() - start < waitMs) {
        MSG msg;
        // Peeking delivers messages sent from other threads, while PM_NOREMOVE leaves posted ones
        // for the dialog's own loop. Without it the thread's SendMessage to a bar would block
        // until the limit ran out.
        PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
      }
    }
    // A null m_progress marks the dialog as closed: OnStart refuses to run, and a second call of
    // StopForClose skips the wait.
    m_progress.reset();
    m_start.EnableWindow(FALSE);
  }
  FreeDriveNames();
  return true;
}

// Safe to repeat: a WM_CLOSE comes back here through the cancel command.
void CUpgradeDlg::FreeDriveNames() {
  for (LPSTR& name : m_driveNames) {
    // MEM_RELEASE requires a size of 0. Nulling the pointer afterwards lets the destructor call
    // this again.
    if (name) VirtualFree(name, 0, MEM_RELEASE);
    name = nullptr;
  }
}

void CUpgradeDlg::OnSysCommand(UINT nID, LPARAM lParam) {
  // Windows uses the low four bits of a system command itself, so they are masked off.
  // IDM_ABOUTBOX must therefore have them clear to match.
  if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
    upgrade::CAboutDlg about;
    about.DoModal();
    return;
  }
  CDialog::OnSysCommand(nID, lParam);
}

// Minimised, the window shows its icon in the middle of its client area.
void CUpgradeDlg::OnPaint() {
  if (!IsIconic()) {
    CDialog::OnPaint();
    return;
  }
  CPaintDC dc(this);
  SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
  CRect rect;
  GetClientRect(&rect);
  // Adding 1 rounds the halved margin up: a width of 37 with a 32-pixel icon gives 3.
  const int x = (rect.Width() - GetSystemMetrics(SM_CXICON) + 1) / 2;
  const int y = (rect.Height() - GetSystemMetrics(SM_CYICON) + 1) / 2;
  dc.DrawIcon(x, y, m_hIcon);
}

HCURSOR CUpgradeDlg::OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(m_hIcon); }

/* ShowError (upgrade) */
void CUpgradeDlg::ShowError(int code) {
  CString caption;
  caption.LoadString(IDS_TITLE);
  CString text;
  for (const ErrorText& e : kErrorTexts) {
    if (e.code != code) continue;
    // This text has a place for the product name, so it is formatted rather than loaded as it
    // stands.
    if (code == kErrorNotConnected)
      text.FormatMessage(e.text, kProductName);
    else
      text.LoadString(e.text);
    break;
  }
  ::MessageBoxA(m_hWnd, text, caption, MB_OK | MB_ICONEXCLAMATION);
}

/* ReadWholeFile (upgrade): a file that does not come in whole is not taken */
int CUpgradeDlg::ReadWholeFile(LPCSTR path, UCHAR** buffer, ULONG* length) {
  CFile file;
  if (!file.Open(path, CFile::modeRead)) return -1;
  const ULONGLONG size = file.GetLength();
  // The length is returned as a ULONG and Read takes a UINT, so larger files are refused before
  // the casts below could cut the size.
  if (size == 0 || size > std::numeric_limits<ULONG>::max()) {
    file.Close();
    return -2;
  }
  auto* pages = static_cast<UCHAR*>(VirtualAlloc(nullptr, static_cast<SIZE_T>(size), MEM_RESERVE | MEM_COMMIT,
                                                 PAGE_READWRITE));
  if (!pages) {
    file.Close();
    return -2;
  }
  ULONGLONG total = 0;
  // Read may return less than was asked for, so it repeats until the size is reached or the file
  // ends. If 1000 bytes were expected and only 600 come, the pages are released and the result is
  // -1.
  while (total < size) {
    const UINT got = file.Read(pages + total, static_cast<UINT>(size - total));
    if (got == 0) break;
    total += got;
  }
  file.Close();
  if (total != size) {
    VirtualFree(pages, 0, MEM_RELEASE);
    return -1;
  }
  *buffer = pages;
  *length = static_cast<ULONG>(size);
  return 0;
}
