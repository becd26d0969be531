// Command targets and windows: CCmdTarget, CWnd with its handle map and
// message dispatch, and the small helpers CPoint, CRect, CMenu, CDC.
#pragma once

#include <windows.h>

#include "afx/msgmap.h"
#include "afx/object.h"
#include "afx/string.h"

struct CPoint : POINT {
  CPoint() : POINT{0, 0} {}
  CPoint(int x0, int y0) : POINT{x0, y0} {}
  // Both halves pass through SHORT so that positions left of or above the origin stay negative: a
  // low word of 0xFFFF gives x = -1, not 65535.
  explicit CPoint(LPARAM lp) : POINT{static_cast<SHORT>(LOWORD(lp)), static_cast<SHORT>(HIWORD(lp))} {}
};

struct CRect : RECT {
  CRect() : RECT{0, 0, 0, 0} {}
  CRect(int l, int t, int r, int b) : RECT{l, t, r, b} {}
  CRect(const RECT& r) : RECT(r) {}  // NOLINT
  // The right and bottom edges lie outside the rectangle, so {10, 20, 110, 50} is 100 wide and 30
  // high. Nothing sorts the edges; if they are swapped, the size comes out negative.
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  void OffsetRect(int dx, int dy) { ::OffsetRect(this, dx, dy); }
  // Both conversions give the address of this object, not of a copy, so a platform call that fills
  // an LPRECT changes this rectangle directly.
  operator LPRECT() { return this; }  // NOLINT
  operator LPCRECT() const { return this; }  // NOLINT
};

// A thin wrapper around a menu handle. It declares no destructor, so deleting the object leaves
// the menu itself in place.
class CMenu : public CObject {
 public:
  HMENU m_hMenu = nullptr;
  static CMenu* FromHandle(HMENU hMenu);
  BOOL AppendMenu(UINT nFlags, UINT_PTR nIDNewItem = 0, LPCSTR lpszNewItem = nullptr) {
    return ::AppendMenuA(m_hMenu, nFlags, nIDNewItem, lpszNewItem);
  }
  UINT EnableMenuItem(UINT nIDEnableItem, UINT nEnable) {
    return static_cast<UINT>(::EnableMenuItem(m_hMenu, nIDEnableItem, nEnable));
  }
  int GetMenuItemCount() const { return ::GetMenuItemCount(m_hMenu); }
};

// Wraps a device context handle without releasing it: no destructor is declared here, so whoever
// obtained the handle still has to give it back.
class CDC : public CObject {
 public:
  HDC m_hDC = nullptr;
  static CDC* FromHandle(HDC hDC);
  HDC GetSafeHdc() const { return m_hDC; }
  COLORREF SetTextColor(COLORREF color) { return ::SetTextColor(m_hDC, color); }
  int SetBkMode(int mode) { return ::SetBkMode(m_hDC, mode); }
  int DrawText(LPCSTR text, int count, LPRECT rect, UINT format) { return ::DrawTextA(m_hDC, text, count, rect, format); }
  // Passes the string's stored length as the count, so the platform need not search for the
  // terminator. The overload above takes the count from the caller, where -1 means text that ends
  // in a null character.
  int DrawText(const CString& text, LPRECT rect, UINT format) {
    return ::DrawTextA(m_hDC, text, text.GetLength(), rect, format);
  }
  BOOL DrawIcon(int x, int y, HICON icon) { return ::DrawIcon(m_hDC, x, y, icon); }
};

class CWnd;
class CPaintDC : public CDC {
 public:
  explicit CPaintDC(CWnd* pWnd);
  ~CPaintDC() override;
  PAINTSTRUCT m_ps{};

 private:
  HWND m_hWnd;
};

class CCmdTarget : public CObject {
  DECLARE_DYNAMIC(CCmdTarget)
 public:
  // Looks for a WM_COMMAND entry of `nCode` and `nID` in the message maps.
  virtual BOOL OnCmdMsg(UINT nID, int nCode, void* pExtra, void* pHandlerInfo);
  void BeginWaitCursor();
  void EndWaitCursor();
  void RestoreWaitCursor();

 protected:
  static const AFX_MSGMAP* GetThisMessageMap();
  // Being virtual, this yields the map of the object's most derived class, which is where
  // dispatchEntry begins its search.
  virtual const AFX_MSGMAP* GetMessageMap() const;
  // Calls the first entry of the maps that `match` accepts.
  template <class Match>
  BOOL dispatchEntry(AFX_MSG_CALL& call, Match match);
  // C++ lets a derived class use protected members only through its own type. The friendship lets
  // CWnd also reach them on a CCmdTarget that is not a window.
  friend class CWnd;
};

class CDataExchange;

// The object and its window have separate lifetimes: m_hWnd is null until a window is attached,
// and inline wrappers such as SetWindowText pass it on without a test. Make calls that need a
// window only after Attach, SubclassWindow or a creating call has succeeded.
class CWnd : public CCmdTarget {
  DECLARE_DYNAMIC(CWnd)
 public:
  HWND m_hWnd = nullptr;

  CWnd() = default;
  ~CWnd() override;
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  // Lets a CWnd stand wherever the platform expects an HWND. A CWnd object used as a condition
  // therefore tests whether it has a handle.
  operator HWND() const { return m_hWnd; }  // NOLINT
  HWND GetSafeHwnd() const { return m_hWnd; }

  // The object for a window: the permanent one attached to it, or a
  // temporary one of the control's class.
  static CWnd* FromHandle(HWND hWnd);
  static CWnd* FromHandlePermanent(HWND hWnd);
  BOOL Attach(HWND hWndNew);
  HWND Detach();
  // Takes over the window's messages; the old procedure becomes Default().
  BOOL SubclassWindow(HWND hWnd);
  BOOL SubclassDlgItem(UINT nID, CWnd* pParent);
  HWND UnsubclassWindow();
  BOOL DestroyWindow();

  CWnd* GetDlgItem(int nID) const;
  int GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
  CWnd* GetParent() const;
  CWnd* GetTopLevelParent() const;
  // The result comes from FromHandle and may be a temporary object, so use it at once instead of
  // storing the pointer.
  CWnd* GetLastActivePopup() const { return FromHandle(::GetLastActivePopup(m_hWnd)); }
  static CWnd* GetSafeOwner(CWnd* pParent = nullptr, HWND* pWndTop = nullptr);
  static HWND GetSafeOwner_(HWND hParent, HWND* pWndTop);

  void SetWindowText(LPCSTR lpszString) { ::SetWindowTextA(m_hWnd, lpszString); }
  int GetWindowText(LPSTR lpszStringBuf, int nMaxCount) const { return ::GetWindowTextA(m_hWnd, lpszStringBuf, nMaxCount); }
  void GetWindowText(CString& rString) const;
  int GetWindowTextLength() const { return ::GetWindowTextLengthA(m_hWnd); }
  void SetDlgItemText(int nID, LPCSTR lpszString) { ::SetDlgItemTextA(m_hWnd, nID, lpszString); }
  int GetDlgItemText(int nID, CString& rString) const;
  // The result is the earlier state, not success: nonzero means the window was disabled before the
  // call.
  BOOL EnableWindow(BOOL bEnable = TRUE) { return ::EnableWindow(m_hWnd, bEnable); }
  BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
  // Returns whether the window was visible before the call, so FALSE is no sign of failure.
  BOOL ShowWindow(int nCmdShow) { return ::ShowWindow(m_hWnd, nCmdShow); }
  BOOL IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
  BOOL IsIconic() const { return ::IsIconic(m_hWnd); }
  BOOL SetForegroundWindow() { return ::SetForegroundWindow(m_hWnd); }
  // Returns the window that had the focus before, possibly as a temporary object.
  CWnd* SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }
  // The platform returns a signed LONG. The cast keeps a style with the top bit set, such as
  // WS_POPUP, from turning into a negative number in comparisons.
  DWORD GetStyle() const { return static_cast<DWORD>(::GetWindowLongA(m_hWnd, GWL_STYLE)); }
  BOOL ModifyStyle(DWORD dwRemove, DWORD dwAdd, UINT nFlags = 0);
  void GetClientRect(LPRECT lpRect) const { ::GetClientRect(m_hWnd, lpRect); }
  void GetWindowRect(LPRECT lpRect) const { ::GetWindowRect(m_hWnd, lpRect); }
  void ScreenToClient(LPPOINT lpPoint) const { ::ScreenToClient(m_hWnd, lpPoint); }
  void ClientToScreen(LPPOINT lpPoint) const { ::ClientToScreen(m_hWnd, lpPoint); }
  // The null rectangle marks the whole client area. Painting waits for a later WM_PAINT, unless
  // UpdateWindow forces it at once.
  void Invalidate(BOOL bErase = TRUE) { ::InvalidateRect(m_hWnd, nullptr, bErase); }
  void UpdateWindow() { ::UpdateWindow(m_hWnd); }
  // Returns only after the window has handled the message, so pointers to the caller's locals may
  // be passed.
  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
    return ::SendMessageA(m_hWnd, message, wParam, lParam);
  }
  // Returns before the message is handled. Anything lParam points to must still exist when the
  // message is dispatched, which rules out the caller's locals.
  BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
    return ::PostMessageA(m_hWnd, message, wParam, lParam);
  }
  // Without a callback the ticks arrive as WM_TIMER messages for this window, so they need a
  // running message loop.
  UINT_PTR SetTimer(UINT_PTR nIDEvent, UINT nElapse, TIMERPROC lpfnTimer = nullptr) {
    return ::SetTimer(m_hWnd, nIDEvent, nElapse, lpfnTimer);
  }
  BOOL KillTimer(UINT_PTR nIDEvent) { return ::KillTimer(m_hWnd, nIDEvent); }
  // The caption defaults to the application's name.
  int MessageBox(LPCSTR lpszText, LPCSTR lpszCaption = nullptr, UINT nType = MB_OK);
  CMenu* GetSystemMenu(BOOL bRevert) const;
  HICON SetIcon(HICON hIcon, BOOL bBigIcon);
  HICON GetIcon(BOOL bBigIcon) const;
  // Headless: remembers that the window asked to be centred.
  void CenterWindow(CWnd* pAlternateOwner = nullptr);
  BOOL IsCentered() const { return m_bCentered; }
  BOOL UpdateData(BOOL bSaveAndValidate = TRUE);

  virtual BOOL PreTranslateMessage(MSG* pMsg);
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);
  virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
  virtual BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult);
  // Lets a control class handle a message that its parent received about it. CButton and CTabCtrl
  // draw themselves here on WM_DRAWITEM; TRUE means handled.
  virtual BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);
  // An override lists its DDX and DDV calls once, and the same list serves both directions. Put
  // each DDV call straight after the DDX call for its value, because the check works on the
  // control prepared last.
  virtual void DoDataExchange(CDataExchange* pDX);
  // Does nothing by default, so a window object created on the heap is not freed here; a class
  // that wants this must override it.
  virtual void PostNcDestroy() {}

  // The window procedure of every window the library attaches.
  static LRESULT CALLBACK AfxWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
  // The loop's translation: PreTranslateMessage from the message's window up
  // to the top-level window.
  static BOOL WalkPreTranslateTree(HWND hWndStop, MSG* pMsg);

 protected:
  // The message being handled on this thread, passed on unchanged.
  LRESULT Default();
  BOOL ReflectChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);

  afx_msg void OnTimer(UINT_PTR nIDEvent);
  afx_msg void OnClose();
  afx_msg void OnDestroy();
  afx_msg void OnPaint();
  afx_msg void OnSysCommand(UINT nID, LPARAM lParam);
  afx_msg HCURSOR OnQueryDragIcon();
  afx_msg void OnDrawItem(int nIDCtl, LPDRAWITEMSTRUCT lpDrawItemStruct);
  afx_msg void OnContextMenu(CWnd* pWnd, CPoint pos);
  afx_msg BOOL OnSetCursor(CWnd* pWnd, UINT nHitTest, UINT message);

  WNDPROC m_pfnSuper = nullptr;
  BOOL m_bCentered = FALSE;

  DECLARE_MESSAGE_MAP()
};

// Base maps are searched after derived ones, so a derived class's entry hides a base entry that
// the same `match` would accept. Within a map the order of entries decides, since the search stops
// at the first match.
template <class Match>
BOOL CCmdTarget::dispatchEntry(AFX_MSG_CALL& call, Match match) {
  // An entry with a null pfn must close each table, as the inner loop has no other end. A null
  // pfnGetBaseMap ends the chain.
  for (const AFX_MSGMAP* map = GetMessageMap(); map; map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr)
    for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfn; ++e)
      if (match(*e)) {
        // TRUE reports that an entry was found, whatever its handler did; a return value of pfn is
        // not looked at.
        e->pfn(this, call);
        return TRUE;
      }
  return FALSE;
}
