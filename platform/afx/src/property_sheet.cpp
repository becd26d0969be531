/*
 * Runs a modal property sheet: a frame with a tab control and a row of buttons, and one child
 * dialog per page. DoModal builds the frame, OnInitDialog inserts the tabs, and showPage makes a
 * page's window when it is first shown and records its index in m_nActive. The sheet questions its
 * pages by WM_NOTIFY: notifyPage sends a PSN_ code, CPropertyPage::OnNotify turns it into a call
 * such as OnKillActive, and the answer decides whether a tab change, OK, Apply or Cancel goes
 * ahead.
 */
#include <algorithm>

#include "afx/app.h"
#include "afx/property_sheet.h"

IMPLEMENT_DYNAMIC(CPropertyPage, CDialog)
IMPLEMENT_DYNAMIC(CPropertySheet, CDialog)

// --- pages

CPropertyPage::CPropertyPage(UINT nIDTemplate, UINT nIDCaption) : CDialog(nIDTemplate), m_nIDTemplate(nIDTemplate) {
  m_psp.dwSize = sizeof m_psp;
  m_psp.dwFlags = PSP_HASHELP;
  m_psp.pszTemplate = MAKEINTRESOURCEA(nIDTemplate);
  // With id 0 the caption stays empty, and the sheet labels the tab with the template's caption
  // instead.
  if (nIDCaption) {
    m_strCaption.LoadString(nIDCaption);
    m_psp.dwFlags |= PSP_USETITLE;
  }
}

BOOL CPropertyPage::OnSetActive() { return TRUE; }
// The data exchange doubles as validation: FALSE from UpdateData keeps the user on this page.
BOOL CPropertyPage::OnKillActive() { return UpdateData(TRUE); }
BOOL CPropertyPage::OnApply() {
  OnOK();
  return TRUE;
}
void CPropertyPage::OnReset() { OnCancel(); }
BOOL CPropertyPage::OnQueryCancel() { return TRUE; }
// A page does not end anything itself; the sheet does.
void CPropertyPage::OnOK() {}
void CPropertyPage::OnCancel() {}

void CPropertyPage::SetModified(BOOL bChanged) {
  // Before the sheet has a window, or when it was built without an Apply button, there is nothing
  // to enable and the call has no effect.
  if (m_pSheet && m_pSheet->m_hWnd)
    if (HWND apply = ::GetDlgItem(m_pSheet->m_hWnd, ID_APPLY_NOW)) ::EnableWindow(apply, bChanged);
}

BOOL CPropertyPage::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
  // The page's message map comes first; the standard codes below are handled only if it did not
  // take the notification.
  if (CWnd::OnNotify(wParam, lParam, pResult)) return TRUE;
  auto* hdr = reinterpret_cast<NMHDR*>(lParam);
  switch (hdr->code) {
    // The refusals differ by code: -1 declines activation, TRUE declines leaving the page or
    // cancelling, and PSNRET_INVALID declines to apply. The methods themselves all return TRUE for
    // consent, hence the inversions.
    case PSN_SETACTIVE: *pResult = OnSetActive() ? 0 : -1; return TRUE;
    case PSN_KILLACTIVE: *pResult = OnKillActive() ? FALSE : TRUE; return TRUE;
    case PSN_APPLY: *pResult = OnApply() ? PSNRET_NOERROR : PSNRET_INVALID; return TRUE;
    case PSN_RESET: OnReset(); return TRUE;
    case PSN_QUERYCANCEL: *pResult = OnQueryCancel() ? FALSE : TRUE; return TRUE;
  }
  return FALSE;
}

// Keys go on to the sheet, whose buttons Enter and Esc press.
BOOL CPropertyPage::PreTranslateMessage(MSG*) { return FALSE; }

// --- the sheet

// The sheet's own buttons come before CDialog's OK and Cancel.
const AFX_MSGMAP* CPropertySheet::GetMessageMap() const { return GetThisMessageMap(); }
const AFX_MSGMAP* CPropertySheet::GetThisMessageMap() {
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr}};
  // The base link goes straight to CWnd and passes over CDialog. With CDialog's IDOK and IDCANCEL
  // entries in the chain, the sheet could end before pressOk or pressCancel had asked the pages.
  static const AFX_MSGMAP map = {&CWnd::GetThisMessageMap, &entries[0]};
  return &map;
}

CPropertySheet::CPropertySheet(LPCSTR pszCaption, CWnd* pParentWnd, UINT iSelectPage) {
  m_pParentWnd = pParentWnd;
  m_strCaption = pszCaption;
  m_psh.dwSize = sizeof m_psh;
  m_psh.dwFlags = PSH_PROPSHEETPAGE | PSH_HASHELP;
  m_psh.nStartPage = iSelectPage;
}

CPropertySheet::CPropertySheet(UINT nIDCaption, CWnd* pParentWnd, UINT iSelectPage)
    : CPropertySheet(static_cast<LPCSTR>(nullptr), pParentWnd, iSelectPage) {
  m_strCaption.LoadString(nIDCaption);
}

// The sheet keeps a plain pointer, so the page must stay alive while it is in the list. Before the
// window exists only the list grows, and OnInitDialog makes the tabs later. On an open sheet the
// tab is appended at once, at GetPageCount() - 1 because the page has already been added.
void CPropertySheet::AddPage(CPropertyPage* pPage) {
  m_pages.push_back(pPage);
  pPage->m_pSheet = this;
  if (!m_hWnd) return;
  CString caption = pPage->m_strCaption;
  if (caption.IsEmpty())
    if (auto* t = afx::findDialogTemplate(AfxGetResourceHandle(), pPage->m_nIDTemplate)) caption = t->caption;
  GetTabControl()->InsertItem(GetPageCount() - 1, caption);
}

void CPropertySheet::RemovePage(CPropertyPage* pPage) {
  int i = GetPageIndex(pPage);
  if (i < 0) return;
  if (pPage->m_hWnd) pPage->DestroyWindow();
  m_pages.erase(m_pages.begin() + i);
  if (m_hWnd) GetTabControl()->DeleteItem(i);
  if (m_nActive == i) m_nActive = -1;
}

int CPropertySheet::GetPageIndex(CPropertyPage* pPage) const {
  auto it = std::find(m_pages.begin(), m_pages.end(), pPage);
  return it == m_pages.end() ? -1 : static_cast<int>(it - m_pages.begin());
}

// Until a page has been shown this is the one the sheet would start on, with the start index held
// to the last page: a start page of 5 among three pages gives index 2. Null comes back only for a
// sheet without pages.
CPropertyPage* CPropertySheet::GetActivePage() const {
  if (m_nActive >= 0) return m_pages[static_cast<std::size_t>(m_nActive)];
  if (m_pages.empty()) return nullptr;
  return m_pages[std::min<std::size_t>(m_psh.nStartPage, m_pages.size() - 1)];
}

CTabCtrl* CPropertySheet::GetTabControl() const {
  if (!m_hWnd) return nullptr;
  return static_cast<CTabCtrl*>(CWnd::FromHandle(::GetDlgItem(m_hWnd, AFX_IDC_TAB_CONTROL)));
}

void CPropertySheet::SetTitle(LPCSTR lpszText, UINT) {
  m_strCaption = lpszText;
  if (m_hWnd) SetWindowText(lpszText);
}

// A page that was never shown has no window and answers 0. As 0 is both "no objection" and
// PSNRET_NOERROR, such a page never blocks OK, Apply or Cancel. The message is sent, not posted,
// so the structure on the stack lives until the page has answered.
LRESULT CPropertySheet::notifyPage(CPropertyPage* page, UINT code) {
  if (!page || !page->m_hWnd) return 0;
  PSHNOTIFY n{{m_hWnd, 0, code}, 0};
  return ::SendMessageA(page->m_hWnd, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&n));
}

void CPropertySheet::showPage(int nPage) {
  if (nPage < 0 || nPage >= GetPageCount()) return;
  CPropertyPage* page = GetPage(nPage);
  // A page's window is made on first showing and then only hidden, so its controls keep their
  // contents across tab changes. WM_INITDIALOG is sent by hand because CreateFromTemplate does not
  // send it, and it comes before the page is made visible.
  if (!page->m_hWnd) {
    const afx::DialogTemplate* t = afx::findDialogTemplate(AfxGetResourceHandle(), page->m_nIDTemplate);
    if (!t) {
      OutputDebugStringA(("afx: property page without template " + std::to_string(page->m_nIDTemplate) + "\n").c_str());
      return;
    }
    page->CreateFromTemplate(*t, m_hWnd, true);
    ::MoveWindow(page->m_hWnd, 10, 30, afx::dialogRect(0, 0, t->cx, t->cy).right,
                 afx::dialogRect(0, 0, t->cx, t->cy).bottom, FALSE);
    ::SendMessageA(page->m_hWnd, WM_INITDIALOG, 0, 0);
  }
  if (m_nActive >= 0 && m_nActive != nPage)
    if (CPropertyPage* old = GetPage(m_nActive); old->m_hWnd) old->ShowWindow(SW_HIDE);
  // The index is set before the tab selection and PSN_SETACTIVE, so that a handler asking for the
  // active page gets the new one. After a click on a tab the control has already moved its
  // selection, and SetCurSel is left out.
  m_nActive = nPage;
  if (CTabCtrl* tab = GetTabControl(); tab && tab->GetCurSel() != nPage) tab->SetCurSel(nPage);
  page->ShowWindow(SW_SHOWNA);
  notifyPage(page, PSN_SETACTIVE);
}

BOOL CPropertySheet::switchTo(int nPage, bool askCurrent) {
  if (nPage < 0 || nPage >= GetPageCount()) return FALSE;
  // Without a window there is no page to ask; the choice is kept as the start page for DoModal.
  if (!m_hWnd) {
    m_psh.nStartPage = static_cast<UINT>(nPage);
    return TRUE;
  }
  // Choosing the page that is already active does not ask it to give way. Any nonzero answer from
  // a different page cancels the change.
  if (askCurrent && m_nActive >= 0 && m_nActive != nPage && notifyPage(GetActivePage(), PSN_KILLACTIVE)) return FALSE;
  showPage(nPage);
  return TRUE;
}

BOOL CPropertySheet::SetActivePage(int nPage) { return switchTo(nPage, true); }

// The active page validates first, then the pages apply in list order. The first refusal stops the
// run and leaves the sheet open, but pages before it have already applied and may be asked again
// at the next attempt.
BOOL CPropertySheet::pressOk() {
  if (notifyPage(GetActivePage(), PSN_KILLACTIVE)) return FALSE;
  for (CPropertyPage* page : m_pages)
    if (notifyPage(page, PSN_APPLY) != PSNRET_NOERROR) return FALSE;
  EndDialog(IDOK);
  return TRUE;
}

BOOL CPropertySheet::pressCancel() {
  // The active page alone can refuse to cancel; afterwards each page with a window is told to
  // reset.
  if (notifyPage(GetActivePage(), PSN_QUERYCANCEL)) return FALSE;
  for (CPropertyPage* page : m_pages) notifyPage(page, PSN_RESET);
  EndDialog(IDCANCEL);
  return TRUE;
}

void CPropertySheet::pressApply() {
  if (notifyPage(GetActivePage(), PSN_KILLACTIVE)) return;
  for (CPropertyPage* page : m_pages)
    if (notifyPage(page, PSN_APPLY) != PSNRET_NOERROR) return;
  // The sheet stays open, and the button is greyed until SetModified or PSM_CHANGED enables it
  // again.
  if (HWND apply = ::GetDlgItem(m_hWnd, ID_APPLY_NOW)) ::EnableWindow(apply, FALSE);
}

void CPropertySheet::PressButton(int nButton) {
  if (nButton == PSBTN_OK) pressOk();
  if (nButton == PSBTN_CANCEL) pressCancel();
}

INT_PTR CPropertySheet::DoModal() {
  HWND owner = CWnd::GetSafeOwner_(m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr, nullptr);
  bool enableOwner = owner && ::IsWindowEnabled(owner);
  if (enableOwner) ::EnableWindow(owner, FALSE);
  m_nModalResult = -1;
  m_nActive = -1;
  // A caption set directly in the header structure wins over the one given to the constructor or
  // SetTitle.
  LPCSTR caption = m_psh.pszCaption ? m_psh.pszCaption : static_cast<LPCSTR>(m_strCaption);
  HWND h = win32::user::createWindow(0, WC_DIALOG, caption, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME,
                                     RECT{0, 0, 360, 420}, owner, 0, &CWnd::AfxWndProc);
  INT_PTR result = -1;
  if (h) {
    Attach(h);
    m_pfnSuper = &DefDlgProcA;
    win32::user::createWindow(0, WC_TABCONTROLA, "", WS_CHILD | WS_VISIBLE | WS_TABSTOP, RECT{5, 5, 355, 370}, h,
                              AFX_IDC_TAB_CONTROL, nullptr);
    struct Button {
      int id;
      const char* text;
      bool shown;
    };
    const Button buttons[] = {{IDOK, "OK", true},
                              {IDCANCEL, "Cancel", true},
                              {ID_APPLY_NOW, "&Apply", !(m_psh.dwFlags & PSH_NOAPPLYNOW)},
                              {IDHELP, "Help", (m_psh.dwFlags & PSH_HASHELP) != 0}};
    // The row starts at 40 and advances by 80 for each button shown; a button left out leaves no
    // gap. All four start at 40, 120, 200 and 280, and the last ends at 355.
    LONG x = 40;
    for (const Button& b : buttons) {
      if (!b.shown) continue;
      DWORD style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | (b.id == IDOK ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON) |
                    (b.id == ID_APPLY_NOW ? WS_DISABLED : 0);
      win32::user::createWindow(0, "Button", b.text, style, RECT{x, 380, x + 75, 403}, h, b.id, nullptr);
      x += 80;
    }
    if (m_psh.dwFlags & PSH_USEHICON) SetIcon(m_psh.hIcon, FALSE);
    // OnInitDialog runs inside this call and uses the tab control without a check, so the controls
    // have to exist by now.
    SendMessage(WM_INITDIALOG);
    if (!win32::user::dialogEndResult(h)) ShowWindow(SW_SHOW);
    result = RunModalLoop();
  }
  if (enableOwner) ::EnableWindow(owner, TRUE);
  if (owner && h && ::GetForegroundWindow() == h) ::SetActiveWindow(owner);
  if (m_hWnd) ::DestroyWindow(m_hWnd);
  // The page windows were children of the sheet and went with it. Clearing the handles makes
  // showPage create them afresh if the sheet is run again.
  for (CPropertyPage* page : m_pages) page->m_hWnd = nullptr;
  m_nActive = -1;
  return result;
}

BOOL CPropertySheet::OnInitDialog() {
  CTabCtrl* tab = GetTabControl();
  for (int i = 0; i < GetPageCount(); ++i) {
    CPropertyPage* page = GetPage(i);
    CString caption = page->m_strCaption;
    if (caption.IsEmpty())
      if (auto* t = afx::findDialogTemplate(AfxGetResourceHandle(), page->m_nIDTemplate)) caption = t->caption;
    tab->InsertItem(i, caption);
  }
  // The tabs must all be inserted first, because showPage selects one of them.
  if (!m_pages.empty()) showPage(static_cast<int>(std::min<std::size_t>(m_psh.nStartPage, m_pages.size() - 1)));
  return TRUE;
}

BOOL CPropertySheet::OnCommand(WPARAM wParam, LPARAM lParam) {
  if (CWnd::OnCommand(wParam, lParam)) return TRUE;
  // BN_CLICKED is 0, the code that Esc also carries when it arrives as an IDCANCEL command, so
  // keyboard and mouse take the same path.
  if (HIWORD(wParam) != BN_CLICKED) return FALSE;
  switch (LOWORD(wParam)) {
    case IDOK: pressOk(); return TRUE;
    case IDCANCEL: pressCancel(); return TRUE;
    case ID_APPLY_NOW: pressApply(); return TRUE;
    case IDHELP: notifyPage(GetActivePage(), PSN_HELP); return TRUE;
  }
  return FALSE;
}

BOOL CPropertySheet::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
  if (CWnd::OnNotify(wParam, lParam, pResult)) return TRUE;
  auto* hdr = reinterpret_cast<NMHDR*>(lParam);
  if (hdr->idFrom != AFX_IDC_TAB_CONTROL) return FALSE;
  // TRUE tells the tab control to stay on the old tab, which happens when the page refuses to lose
  // activation.
  if (hdr->code == TCN_SELCHANGING) {
    *pResult = notifyPage(GetActivePage(), PSN_KILLACTIVE) ? TRUE : FALSE;
    return TRUE;
  }
  if (hdr->code == TCN_SELCHANGE) {
    // The old page has already agreed during TCN_SELCHANGING, so showPage is called directly and
    // does not ask it twice.
    showPage(GetTabControl()->GetCurSel());
    return TRUE;
  }
  return FALSE;
}

LRESULT CPropertySheet::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case PSM_GETTABCONTROL: return reinterpret_cast<LRESULT>(::GetDlgItem(m_hWnd, AFX_IDC_TAB_CONTROL));
    case PSM_GETCURRENTPAGEHWND: {
      // GetActivePage would fall back on the start page; the index is tested so that only a page
      // actually shown is reported.
      CPropertyPage* page = m_nActive >= 0 ? GetActivePage() : nullptr;
      return reinterpret_cast<LRESULT>(page ? page->m_hWnd : nullptr);
    }
    case PSM_SETCURSEL: return SetActivePage(static_cast<int>(wParam));
    case PSM_PRESSBUTTON: PressButton(static_cast<int>(wParam)); return 0;
    case PSM_CHANGED:
      if (HWND apply = ::GetDlgItem(m_hWnd, ID_APPLY_NOW)) ::EnableWindow(apply, TRUE);
      return 0;
  }
  return CDialog::WindowProc(message, wParam, lParam);
}

BOOL CPropertySheet::PreTranslateMessage(MSG* pMsg) {
  if (pMsg->message == WM_KEYDOWN) return ::IsDialogMessageA(m_hWnd, pMsg);
  return FALSE;
}
