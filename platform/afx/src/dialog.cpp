/*
 * Builds dialog windows from templates registered per module and runs them modally. DoModal looks
 * the template up by module handle and id, CreateFromTemplate makes the window and its controls,
 * WM_INITDIALOG lets the dialog fill itself in, and RunModalLoop then pumps messages until
 * EndDialog has left a result. The template table is shared by all callers behind one mutex.
 */
#include <map>
#include <mutex>

#include "afx/app.h"
#include "afx/dialog.h"

namespace afx {

namespace {

// Templates are part of each program's image, shared by every machine.
struct Templates {
  std::mutex lock;
  std::map<std::pair<HINSTANCE, UINT>, DialogTemplate> byId;
};
Templates& templates() {
  static Templates all;
  return all;
}

}  // namespace

void registerDialogTemplates(HINSTANCE instance, const std::vector<DialogTemplate>& list) {
  auto& all = templates();
  std::lock_guard guard(all.lock);
  for (const auto& t : list) all.byId[{instance, t.id}] = t;
}

// Entries are never erased and map nodes do not move, so the pointer stays valid after the lock is
// released. Registering the same module and id again changes the template it points to.
const DialogTemplate* findDialogTemplate(HINSTANCE instance, UINT id) {
  auto& all = templates();
  std::lock_guard guard(all.lock);
  auto it = all.byId.find({instance, id});
  return it == all.byId.end() ? nullptr : &it->second;
}

// The dialog font's base units: 6 by 13 pixels per 4 by 8 dialog units.
RECT dialogRect(short x, short y, short cx, short cy) {
  // An area of 100 by 40 units at the origin becomes 150 by 65 pixels. Far edges are scaled from
  // the sums, so neighbours still meet after rounding down: x 1 with width 2 ends at pixel 4,
  // where x 3 begins.
  return RECT{x * 6 / 4, y * 13 / 8, (x + cx) * 6 / 4, (y + cy) * 13 / 8};
}

}  // namespace afx

IMPLEMENT_DYNAMIC(CDialog, CWnd)

BEGIN_MESSAGE_MAP(CDialog, CWnd)
ON_COMMAND(IDOK, OnOK)
ON_COMMAND(IDCANCEL, OnCancel)
END_MESSAGE_MAP()

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd) : m_nIDHelp(nIDTemplate), m_pParentWnd(pParentWnd) {}

CDialog::CDialog(LPCSTR lpszTemplateName, CWnd* pParentWnd)
    : m_nIDHelp(IS_INTRESOURCE(lpszTemplateName) ? static_cast<UINT>(reinterpret_cast<ULONG_PTR>(lpszTemplateName)) : 0),
      m_lpszTemplateName(lpszTemplateName),
      m_pParentWnd(pParentWnd) {}

HWND CDialog::CreateFromTemplate(const afx::DialogTemplate& templ, HWND parentOrOwner, bool child) {
  // The window starts hidden whatever the template says; the caller shows it once WM_INITDIALOG
  // has been handled.
  DWORD style = templ.style & ~static_cast<DWORD>(WS_VISIBLE);
  style = child ? (style & ~static_cast<DWORD>(WS_POPUP)) | WS_CHILD : style | WS_POPUP;
  HWND h = win32::user::createWindow(0, WC_DIALOG, templ.caption ? templ.caption : "", style,
                                     afx::dialogRect(0, 0, templ.cx, templ.cy), parentOrOwner, child ? 0xFFFF : 0,
                                     &CWnd::AfxWndProc);
  if (!h) return nullptr;
  Attach(h);
  m_pfnSuper = &DefDlgProcA;
  for (const auto& item : templ.items) {
    DWORD itemStyle = item.style | WS_CHILD | (item.visible ? WS_VISIBLE : 0);
    win32::user::createWindow(item.exStyle, item.className, item.text ? item.text : "", itemStyle,
                              afx::dialogRect(item.x, item.y, item.cx, item.cy), h, item.id, nullptr);
  }
  return h;
}

INT_PTR CDialog::DoModal() {
  const afx::DialogTemplate* templ = afx::findDialogTemplate(AfxGetResourceHandle(), m_nIDHelp);
  if (!templ) {
    OutputDebugStringA(("afx: DoModal: no dialog template " + std::to_string(m_nIDHelp) + "\n").c_str());
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return -1;
  }
  HWND owner = CWnd::GetSafeOwner_(m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr, nullptr);
  // The owner takes no input while its modal dialog runs.
  bool enableOwner = owner && ::IsWindowEnabled(owner);
  if (enableOwner) ::EnableWindow(owner, FALSE);
  m_nModalResult = -1;
  HWND h = CreateFromTemplate(*templ, owner, false);
  INT_PTR result = -1;
  if (h) {
    HWND first = nullptr;
    for (HWND c : win32::user::childWindows(h))
      if (!first && (GetWindowLongA(c, GWL_STYLE) & WS_TABSTOP)) first = c;
    // A TRUE answer from OnInitDialog asks for the focus to go to the first tab stop; FALSE means
    // the dialog has placed it itself.
    if (SendMessageA(h, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), 0) && first) ::SetFocus(first);
    // OnInitDialog may already have ended the dialog; then it is not shown and the loop below
    // returns at once.
    if (!win32::user::dialogEndResult(h)) ::ShowWindow(h, SW_SHOW);
    result = RunModalLoop();
  }
  // The owner is enabled before the dialog is destroyed, since Windows would otherwise have to
  // activate some other window in its place.
  if (enableOwner) ::EnableWindow(owner, TRUE);
  if (owner && h && ::GetForegroundWindow() == h) ::SetActiveWindow(owner);
  if (m_hWnd) ::DestroyWindow(m_hWnd);
  return result;
}

INT_PTR CDialog::RunModalLoop() {
  HWND h = m_hWnd;
  while (!win32::user::dialogEndResult(h)) {
    MSG msg;
    if (!GetMessageA(&msg, nullptr, 0, 0)) {
      // WM_QUIT is posted again so that the loop outside this one ends too.
      PostQuitMessage(static_cast<int>(msg.wParam));
      m_nModalResult = IDABORT;
      break;
    }
    if (!CWnd::WalkPreTranslateTree(nullptr, &msg)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
    // A handler may have destroyed the window without calling EndDialog.
    if (!IsWindow(h)) break;
  }
  if (auto r = win32::user::dialogEndResult(h)) m_nModalResult = *r;
  return m_nModalResult;
}

void CDialog::EndDialog(int nResult) {
  m_nModalResult = nResult;
  ::EndDialog(m_hWnd, nResult);
}

BOOL CDialog::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;
}

void CDialog::OnOK() {
  // When the data exchange fails, the dialog stays open for the user to correct the input.
  if (!UpdateData(TRUE)) return;
  EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

BOOL CDialog::PreTranslateMessage(MSG* pMsg) {
  if (pMsg->message == WM_KEYDOWN || pMsg->message == WM_SYSKEYDOWN) {
    if (pMsg->message == WM_SYSKEYDOWN) return FALSE;
    // Tab, Enter and Esc become focus moves and button commands here. TRUE means the key has been
    // used up and must not be dispatched again.
    return ::IsDialogMessageA(m_hWnd, pMsg);
  }
  return FALSE;
}

LRESULT CDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) return OnInitDialog();
  return CWnd::WindowProc(message, wParam, lParam);
}
