/*
 * Two small programs for the tests to drive: a dialog with a worker thread, and a two-page
 * property sheet. In the first, OnStart() launches Work(), which updates the controls from its own
 * thread while the dialog's thread keeps handling messages, and m_worker marks the dialog as busy.
 * A second instance finds the first by mutex and window title and sends it a drive. In the second,
 * the pages log their notifications to sheetLog(). Both take their dialogs and strings from
 * resources().
 */
#include "tests/afx/sample_program.h"

#include <afxcmn.h>
#include <afxdlgs.h>
#include <afxwin.h>

namespace sample {

// While false, page 1 refuses to be left and either page refuses Cancel.
bool pageOneLets = true;
// Returns a reference to one log for the whole process, built on first use. The sheet program only
// appends, so a test has to clear it before a run.
std::vector<std::string>& sheetLog() {
  static std::vector<std::string> log;
  return log;
}

namespace {

constexpr UINT kMainDialog = 102, kAboutDialog = 100, kPage0 = 201, kPage1 = 202;

class CAboutDlg : public CDialog {
 public:
  CAboutDlg() : CDialog(kAboutDialog) {}
};

class CSampleDlg : public CDialog {
 public:
  // The drive is kept until OnInitDialog(), because the combo box does not exist yet.
  explicit CSampleDlg(const CString& drive) : CDialog(kMainDialog), m_requested(drive) {}

  CComboBox m_drives;
  CProgressCtrl m_bar;
  CStatic m_phase;
  CButton m_start;
  CString m_label;
  int m_quick = 1;
  // Non-null while a format runs. OnStart() sets it, Work() clears it, and refuseWhileBusy() reads
  // it to decide whether the dialog may close.
  CWinThread* m_worker = nullptr;
  int m_ticks = 0;

 protected:
  // The base OnInitDialog() causes the first call, which attaches the control members and fills
  // the controls from m_label and m_quick, so Quick format starts checked. UpdateData(TRUE) in
  // OnStart() runs the same list to read them back.
  void DoDataExchange(CDataExchange* pDX) override {
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, kDrive, m_drives);
    DDX_Control(pDX, kPhaseBar, m_bar);
    DDX_Control(pDX, kPhase, m_phase);
    DDX_Control(pDX, kStart, m_start);
    DDX_Text(pDX, kLabel, m_label);
    // On the way out to the controls this also sets the edit box's limit, so typing stops at 11
    // characters.
    DDV_MaxChars(pDX, m_label, 11);
    DDX_Check(pDX, kQuick, m_quick);
  }

  BOOL OnInitDialog() override {
    // Must come first: its data exchange attaches m_drives, m_bar and m_start, which are used
    // below.
    CDialog::OnInitDialog();
    CString about;
    about.LoadString(101);
    CMenu* menu = GetSystemMenu(FALSE);
    menu->AppendMenu(MF_SEPARATOR);
    menu->AppendMenu(MF_STRING, kAboutCommand, about);
    SetIcon(AfxGetApp()->LoadIcon(128), TRUE);
    for (const char* d : {"E:", "F:"}) m_drives.AddString(d);
    // The search from -1 covers the whole list. A drive that is not in it falls back to the first
    // entry, E:.
    if (m_drives.SelectString(-1, m_requested) == CB_ERR) m_drives.SetCurSel(0);
    m_bar.SetRange(0, 100);
    // The template creates Start disabled, so it cannot be pressed until the list is filled.
    m_start.EnableWindow(TRUE);
    SetTimer(1, 100, nullptr);
    return TRUE;
  }

  afx_msg void OnStart() {
    UpdateData(TRUE);
    // Both buttons go off before the thread starts, so a second click cannot launch another
    // worker.
    m_start.EnableWindow(FALSE);
    GetDlgItem(IDOK)->EnableWindow(FALSE);
    m_worker = AfxBeginThread(&CSampleDlg::Work, this);
  }

  // The worker touches the controls from its own thread.
  static UINT Work(LPVOID param) {
    auto* dlg = static_cast<CSampleDlg*>(param);
    CWaitCursor wait;
    for (int step = 1; step <= 5; ++step) {
      Sleep(200);
      // Setting the bar or the text sends a message to the dialog's thread and waits for it, so
      // that thread must keep its message loop running while the worker is active.
      dlg->m_bar.SetPos(step * 20);
      CString text;
      text.Format("Step %d of %d", step, 5);
      dlg->m_phase.SetWindowText(text);
    }
    CString done;
    AfxFormatString1(done, 130, dlg->m_drives.GetCurSel() >= 0 ? "the player" : "?");
    dlg->MessageBox(done, "RQM Sample", MB_OK | MB_ICONEXCLAMATION);
    // Cleared before the buttons come back, so that a Close pressed as soon as it is enabled is
    // not refused.
    dlg->m_worker = nullptr;
    dlg->m_start.EnableWindow(TRUE);
    dlg->GetDlgItem(IDOK)->EnableWindow(TRUE);
    return 0;
  }

  // Returns true after telling the user to wait, and the caller must then not close the dialog.
  // OnOK() and OnCancel() both go through it, which covers Enter, Esc and the close box.
  bool refuseWhileBusy() {
    if (!m_worker) return false;
    MessageBox("Wait for the operation to complete.", "RQM Sample", MB_OK | MB_ICONEXCLAMATION);
    return true;
  }
  void OnOK() override {
    if (!refuseWhileBusy()) CDialog::OnOK();
  }
  void OnCancel() override {
    if (!refuseWhileBusy()) CDialog::OnCancel();
  }

  afx_msg void OnTimer(UINT_PTR id) {
    if (id != 1) return;
    CString text;
    text.Format("%d", ++m_ticks);
    SetDlgItemText(kTicks, text);
  }

  afx_msg void OnSysCommand(UINT nID, LPARAM lParam) {
    // The system uses the low four bits of this value for itself, so they are masked off.
    // kAboutCommand must have those bits clear, or it would never match.
    if ((nID & 0xFFF0) == kAboutCommand) {
      CAboutDlg about;
      // DoModal() runs its own message loop, which still delivers WM_TIMER to this dialog, so the
      // tick count goes on.
      about.DoModal();
      return;
    }
    CDialog::OnSysCommand(nID, lParam);
  }

  // Unpacks up to four characters, lowest byte first: 0x3A46 gives 'F' (0x46), then ':' (0x3A).
  // The fifth byte of request stays 0 and ends the string.
  afx_msg LRESULT OnDriveRequest(WPARAM wParam, LPARAM) {
    char request[5] = {};
    for (int i = 0; i < 4; ++i) request[i] = static_cast<char>((wParam >> (8 * i)) & 0xFF);
    if (m_drives.SelectString(-1, request) != CB_ERR) OutputDebugStringA("Changing drive\n");
    return 0;
  }

  CString m_requested;
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CSampleDlg, CDialog)
ON_BN_CLICKED(kStart, OnStart)
ON_WM_TIMER()
ON_WM_SYSCOMMAND()
ON_MESSAGE(WM_APP, OnDriveRequest)
END_MESSAGE_MAP()

class CSampleApp : public CWinApp {
 public:
  BOOL InitInstance() override {
    Enable3dControls();
    // The mutex is never locked; its existence is what marks a running instance. GetLastError()
    // must be read straight after this call, before another one replaces the value.
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "SampleAppTAMRRQMu");
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
      // A second instance hands its drive to the first and ends.
      if (HWND found = FindWindowA(nullptr, "RQM Sample")) {
        // Gives the main window itself when no popup is open. With the About box up it gives that
        // box, which then gets the focus and the message.
        HWND popup = GetLastActivePopup(found);
        if (IsIconic(found)) ShowWindow(found, SW_RESTORE);
        SetForegroundWindow(popup);
        CString cmd = m_lpCmdLine;
        // Four characters are what 32 bits can carry. An empty or longer command line is not sent
        // at all, rather than cut short.
        if (cmd.GetLength() >= 1 && cmd.GetLength() <= 4) {
          WPARAM packed = 0;
          // The characters travel inside the value because a pointer would mean nothing in another
          // process. The cast to BYTE keeps a character above 0x7F from sign-extending over the
          // other bytes.
          for (int i = 0; i < cmd.GetLength(); ++i) packed |= static_cast<WPARAM>(static_cast<BYTE>(cmd[i])) << (8 * i);
          SendMessageA(popup, WM_APP, packed, 0);
        }
      } else {
        AfxMessageBox("Only one formatter or upgrader can be running at one time.");
      }
      CloseHandle(mutex);
      return FALSE;
    }
    CSampleDlg dlg(m_lpCmdLine);
    m_pMainWnd = &dlg;
    dlg.DoModal();
    CloseHandle(mutex);
    // FALSE ends the program without entering the application's message loop; the dialog has
    // already run its own.
    return FALSE;
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CSampleApp, CWinApp)
ON_COMMAND(ID_HELP, CWinApp::OnHelp)
END_MESSAGE_MAP()

// --- the property sheet

class CSamplePage : public CPropertyPage {
 public:
  CSamplePage(UINT id, int index) : CPropertyPage(id), m_index(index) {}
  void log(const char* what) { sheetLog().push_back(std::to_string(m_index) + " " + what); }
  BOOL OnSetActive() override {
    log("setactive");
    return CPropertyPage::OnSetActive();
  }
  // Logs before it answers, so a refused attempt to leave page 1 shows up in the log as well.
  BOOL OnKillActive() override {
    log("killactive");
    return m_index == 1 && !pageOneLets ? FALSE : CPropertyPage::OnKillActive();
  }
  BOOL OnApply() override {
    log("apply");
    return TRUE;
  }
  BOOL OnQueryCancel() override {
    log("querycancel");
    return pageOneLets;
  }
  void OnReset() override { log("reset"); }
  int m_index;
};

// Tab 1 is drawn greyed and cannot be chosen by a click.
class CGreyTabCtrl : public CTabCtrl {
 public:
  // Called for each tab once the style is owner-drawn. The item carries just an index, so the text
  // is fetched from the control into a local buffer.
  void DrawItem(LPDRAWITEMSTRUCT dis) override {
    char text[128] = {};
    TCITEMA item{};
    item.mask = TCIF_TEXT;
    item.pszText = text;
    item.cchTextMax = sizeof text;
    GetItem(static_cast<int>(dis->itemID), &item);
    CDC* dc = CDC::FromHandle(dis->hDC);
    CRect rect(dis->rcItem);
    dc->SetTextColor(GetSysColor(dis->itemID == 1 ? COLOR_GRAYTEXT : COLOR_BTNTEXT));
    dc->DrawText(text, -1, &rect, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  }
  // The notification does not say which tab was clicked, so the cursor position is hit-tested. A
  // result of 1 keeps the old selection, and 0 lets the change go on.
  afx_msg void OnSelChanging(NMHDR*, LRESULT* pResult) {
    POINT at;
    GetCursorPos(&at);
    ScreenToClient(&at);
    TCHITTESTINFO hit{at, 0};
    *pResult = HitTest(&hit) == 1 ? 1 : 0;
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CGreyTabCtrl, CTabCtrl)
ON_NOTIFY_REFLECT(TCN_SELCHANGING, OnSelChanging)
END_MESSAGE_MAP()

class CSampleSheet : public CPropertySheet {
 public:
  explicit CSampleSheet(bool greyTab) : CPropertySheet("RQM Sheet"), m_grey(greyTab) {
    // The flags are read when the sheet is created, so they have to be set before DoModal().
    m_psh.dwFlags = (m_psh.dwFlags | PSH_NOAPPLYNOW) & ~static_cast<DWORD>(PSH_HASHELP);
    AddPage(&m_page0);
    AddPage(&m_page1);
  }
  BOOL OnInitDialog() override {
    // The base call creates the tab control, which has to exist before it can be subclassed below.
    BOOL result = CPropertySheet::OnInitDialog();
    if (m_grey) {
      m_tab.SubclassDlgItem(static_cast<UINT>(::GetDlgCtrlID(reinterpret_cast<HWND>(SendMessage(PSM_GETTABCONTROL)))),
                            this);
      m_tab.ModifyStyle(0, TCS_OWNERDRAWFIXED | TCS_TOOLTIPS);
      m_tips.Create(this);
      m_tab.SetToolTips(&m_tips);
      CRect rect;
      m_tab.GetItemRect(1, &rect);
      // The tool covers just the rectangle of tab 1, so tab 0 shows no tip. String 145 is the
      // text.
      m_tips.AddTool(&m_tab, 145, &rect, 145);
      m_tips.SetMaxTipWidth(300);
      m_tips.Activate(TRUE);
      m_tab.Invalidate();
    }
    GetDlgItem(IDOK)->SetWindowText("Start");
    return result;
  }
  CSamplePage m_page0{kPage0, 0};
  CSamplePage m_page1{kPage1, 1};
  CGreyTabCtrl m_tab;
  CToolTipCtrl m_tips;
  bool m_grey;
};

class CSheetApp : public CWinApp {
 public:
  BOOL InitInstance() override {
    CSampleSheet sheet(CString(m_lpCmdLine) == "grey");
    m_pMainWnd = &sheet;
    INT_PTR result = sheet.DoModal();
    // DoModal() gives 1 (IDOK) when the sheet is closed with Start and 2 (IDCANCEL) when it is
    // cancelled.
    sheetLog().push_back("result " + std::to_string(result));
    return FALSE;
  }
};

const afx::ProgramResources& resources() {
  static const afx::ProgramResources r{
      {{101, "About RQM Sample"},
       {130, "Format of %1 complete."},
       {145, "Media Recovery performs full format on media."},
       {0xE000, "RQM Sample"}},
      {
          {kMainDialog,
           "RQM Sample",
           WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME,
           180,
           235,
           {
               {1010, "Static", "Drive:", SS_LEFT, 10, 10, 40, 10},
               {kDrive, "ComboBox", "", CBS_DROPDOWNLIST | WS_TABSTOP, 60, 10, 60, 60},
               {kLabel, "Edit", "", ES_AUTOHSCROLL | WS_TABSTOP, 60, 30, 60, 12},
               {1007, "Button", "Format options", BS_GROUPBOX, 10, 50, 160, 30},
               {kQuick, "Button", "Quick format", BS_AUTOCHECKBOX | WS_TABSTOP, 20, 62, 100, 10},
               {kPhaseBar, PROGRESS_CLASS, "", 0, 10, 90, 160, 12},
               {kPhase, "Static", "", SS_CENTER, 10, 110, 160, 12},
               {kTicks, "Static", "0", SS_LEFT, 10, 130, 40, 12},
               {kStart, "Button", "Start", BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 20, 200, 50, 14},
               {IDOK, "Button", "Close", BS_DEFPUSHBUTTON | WS_TABSTOP, 110, 200, 50, 14},
           }},
          {kAboutDialog,
           "About RQM Sample",
           WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME,
           274,
           55,
           {{1015, "Static", "RQM Sample Version 1.84.5.139", SS_LEFT, 7, 7, 251, 8},
            {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 217, 34, 50, 14}}},
          {kPage0, "Media Format", WS_CHILD | WS_CAPTION, 211, 205, {{2000, "Static", "first", SS_LEFT, 7, 7, 100, 10}}},
          {kPage1,
           "Media Recovery",
           WS_CHILD | WS_CAPTION,
           211,
           205,
           {{kPageCheck, "Button", "second", BS_AUTOCHECKBOX, 7, 7, 100, 10}}},
      }};
  return r;
}

}  // namespace

// Has to run before a test calls CreateProcessA with one of these names. Both programs share one
// set of resources.
void registerPrograms() {
  afx::registerApplication<CSampleApp>("sample.exe", resources());
  afx::registerApplication<CSheetApp>("sheet.exe", resources());
}

}  // namespace sample
