/*
 * Holds the control methods that take more than a single forwarded message. Text and selection
 * calls wrap buffers and structures around SendMessage, and the tooltip methods build the
 * TOOLINFOA that describes a tool. Owner-drawn buttons and tabs receive WM_DRAWITEM through
 * OnChildNotify and turn it into a call of their DrawItem.
 */
#include "afx/app.h"
#include "afx/common_controls.h"
#include "afx/controls.h"

IMPLEMENT_DYNAMIC(CStatic, CWnd)
IMPLEMENT_DYNAMIC(CEdit, CWnd)
IMPLEMENT_DYNAMIC(CButton, CWnd)
IMPLEMENT_DYNAMIC(CComboBox, CWnd)
IMPLEMENT_DYNAMIC(CProgressCtrl, CWnd)
IMPLEMENT_DYNAMIC(CToolTipCtrl, CWnd)
IMPLEMENT_DYNAMIC(CTabCtrl, CWnd)

void CEdit::GetSel(int& nStartChar, int& nEndChar) const {
  DWORD start = 0, end = 0;
  // The positions come back through the two pointers because the message's return value has just
  // 16 bits for each.
  SendMessage(EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  nStartChar = static_cast<int>(start);
  nEndChar = static_cast<int>(end);
}

BOOL CButton::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
  if (message != WM_DRAWITEM) return CWnd::OnChildNotify(message, wParam, lParam, pResult);
  DrawItem(reinterpret_cast<LPDRAWITEMSTRUCT>(lParam));
  return TRUE;
}

void CComboBox::GetLBText(int nIndex, CString& rString) const {
  // The length is asked first, so a bad index empties the string instead of leaving its old text.
  int n = GetLBTextLen(nIndex);
  if (n == CB_ERR) {
    rString.Empty();
    return;
  }
  // One extra character makes room for the terminator: "blue" needs a buffer of 5, and
  // ReleaseBuffer then cuts the string back to 4.
  GetLBText(nIndex, rString.GetBufferSetLength(n + 1));
  rString.ReleaseBuffer();
}

BOOL CToolTipCtrl::Create(CWnd* pParentWnd, DWORD dwStyle) {
  HWND owner = pParentWnd ? pParentWnd->m_hWnd : nullptr;
  HWND h = ::CreateWindowExA(WS_EX_TOPMOST, TOOLTIPS_CLASSA, "", WS_POPUP | dwStyle, 0, 0, 0, 0, owner, nullptr,
                             AfxGetInstanceHandle(), nullptr);
  // Attach is tried only if the window was created, so FALSE covers both failures.
  return h && Attach(h);
}

namespace {
BOOL addTool(CToolTipCtrl& tip, CWnd* pWnd, LPSTR text, LPCRECT rect, UINT_PTR id) {
  TOOLINFOA info{};
  info.cbSize = sizeof info;
  info.hwnd = pWnd ? pWnd->m_hWnd : nullptr;
  info.uId = id;
  info.hinst = AfxGetResourceHandle();
  info.lpszText = text;
  // Without a rectangle the client area is measured now and stored; the stored copy does not
  // follow later size changes.
  if (rect)
    info.rect = *rect;
  else if (pWnd)
    pWnd->GetClientRect(&info.rect);
  // With neither rectangle nor id the tool is the whole window. TTF_IDISHWND tells the tooltip
  // control to read uId as a window handle, not as a number chosen by the caller.
  if (!rect && id == 0 && pWnd) {
    info.uFlags |= TTF_IDISHWND;
    info.uId = reinterpret_cast<UINT_PTR>(pWnd->m_hWnd);
  }
  return static_cast<BOOL>(tip.SendMessage(TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&info)));
}
}  // namespace

BOOL CToolTipCtrl::AddTool(CWnd* pWnd, LPCSTR lpszText, LPCRECT lpRectTool, UINT_PTR nIDTool) {
  return addTool(*this, pWnd, const_cast<LPSTR>(lpszText), lpRectTool, nIDTool);
}

BOOL CToolTipCtrl::AddTool(CWnd* pWnd, UINT nIDText, LPCRECT lpRectTool, UINT_PTR nIDTool) {
  // The string id travels in the text pointer; the control loads the string from the instance in
  // hinst.
  return addTool(*this, pWnd, MAKEINTRESOURCEA(nIDText), lpRectTool, nIDTool);
}

void CToolTipCtrl::DelTool(CWnd* pWnd, UINT_PTR nIDTool) {
  TOOLINFOA info{};
  info.cbSize = sizeof info;
  info.hwnd = pWnd ? pWnd->m_hWnd : nullptr;
  info.uId = nIDTool;
  SendMessage(TTM_DELTOOLA, 0, reinterpret_cast<LPARAM>(&info));
}

int CTabCtrl::InsertItem(int nItem, LPCSTR lpszItem) {
  TCITEMA item{};
  item.mask = TCIF_TEXT;
  // The field is not const because the same structure also serves messages that write text back;
  // inserting only reads it.
  item.pszText = const_cast<LPSTR>(lpszItem);
  return InsertItem(nItem, &item);
}

CToolTipCtrl* CTabCtrl::GetToolTips() const {
  // The cast is unchecked and relies on FromHandle giving a CToolTipCtrl for a tooltip window.
  return static_cast<CToolTipCtrl*>(CWnd::FromHandle(reinterpret_cast<HWND>(SendMessage(TCM_GETTOOLTIPS))));
}

BOOL CTabCtrl::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
  if (message != WM_DRAWITEM) return CWnd::OnChildNotify(message, wParam, lParam, pResult);
  DrawItem(reinterpret_cast<LPDRAWITEMSTRUCT>(lParam));
  return TRUE;
}
