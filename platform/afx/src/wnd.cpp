/*
 * Ties window objects to window handles and routes messages between them. The handle maps hold
 * permanent objects, such as those from Attach, and temporary ones that FromHandle makes on demand
 * for other windows. A message for a permanent object goes from AfxWndProc through WindowProc to
 * OnWndMsg, which tries the message map; what stays unhandled ends in DefWindowProc. Commands and
 * notifications are offered first to the control that sent them. WM_NCDESTROY ends the tie and
 * clears the object's handle.
 */
#include <algorithm>
#include <cctype>

#include "afx/app.h"
#include "afx/common_controls.h"
#include "afx/controls.h"
#include "afx/wnd.h"
#include "platform/afx/src/handle_map.h"
#include "platform/machine/machine.h"

namespace afx {

// ~CWnd returns early on a null handle, so the cleared objects do not look into the maps while
// these are being destroyed.
HandleMaps::~HandleMaps() {
  // Temporary objects do not own their windows.
  for (auto& [h, w] : temporary) w->m_hWnd = nullptr;
}

HandleMaps& handleMaps() { return machine::Machine::current().service<HandleMaps>(); }

}  // namespace afx

namespace {

// The message each thread is handling, for Default().
thread_local MSG currentMessage{};

// Class names ignore case, so they are compared in lower case: "Button" becomes "button" and gives
// a CButton. A class not listed gives a plain CWnd.
std::unique_ptr<CWnd> temporaryFor(HWND h) {
  char name[64] = "";
  GetClassNameA(h, name, sizeof name);
  std::string cls = name;
  std::transform(cls.begin(), cls.end(), cls.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (cls == "button") return std::make_unique<CButton>();
  if (cls == "edit") return std::make_unique<CEdit>();
  if (cls == "static") return std::make_unique<CStatic>();
  if (cls == "combobox") return std::make_unique<CComboBox>();
  if (cls == PROGRESS_CLASSA) return std::make_unique<CProgressCtrl>();
  if (cls == "systabcontrol32") return std::make_unique<CTabCtrl>();
  if (cls == TOOLTIPS_CLASSA) return std::make_unique<CToolTipCtrl>();
  return std::make_unique<CWnd>();
}

}  // namespace

IMPLEMENT_DYNAMIC(CCmdTarget, CObject)
IMPLEMENT_DYNAMIC(CWnd, CCmdTarget)

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr}};
  static const AFX_MSGMAP map = {nullptr, &entries[0]};
  return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

// Looks for a command entry with this code whose ID range holds nID: an entry for 100 to 110 takes
// 105. FALSE lets OnWndMsg leave the command to DefWindowProc.
BOOL CCmdTarget::OnCmdMsg(UINT nID, int nCode, void*, void*) {
  AFX_MSG_CALL call{WM_COMMAND, MAKEWPARAM(nID, nCode), 0, 0};
  return dispatchEntry(call, [&](const AFX_MSGMAP_ENTRY& e) {
    return e.nMessage == WM_COMMAND && e.nCode == static_cast<UINT>(nCode) && nID >= e.nID && nID <= e.nLastID;
  });
}

void CCmdTarget::BeginWaitCursor() { AfxGetApp()->DoWaitCursor(1); }
void CCmdTarget::EndWaitCursor() { AfxGetApp()->DoWaitCursor(-1); }
void CCmdTarget::RestoreWaitCursor() { AfxGetApp()->DoWaitCursor(0); }

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
END_MESSAGE_MAP()

CWnd::~CWnd() {
  if (machine::Machine::currentOrNull() == nullptr || machine::Machine::current().tearingDown()) return;
  if (machine::Process::current())
    if (CWinApp* app = AfxGetApp(); app && app->m_pMainWnd == this) app->m_pMainWnd = nullptr;
  if (!m_hWnd) return;
  auto& maps = afx::handleMaps();
  auto it = maps.permanent.find(m_hWnd);
  // A temporary object must not destroy the window it stands for.
  if (it == maps.permanent.end() || it->second != this) return;
  HWND h = m_hWnd;
  // A window that outlives its object would call into freed memory.
  if (IsWindow(h) && GetWindowThreadProcessId(h, nullptr) == GetCurrentThreadId()) ::DestroyWindow(h);
  // DestroyWindow normally clears m_hWnd through WM_NCDESTROY in AfxWndProc. If it is still set,
  // for example because the window belongs to another thread, the map entry and the window
  // procedure are undone by hand.
  if (m_hWnd) {
    maps.permanent.erase(h);
    if (m_pfnSuper && IsWindow(h)) SetWindowLongPtrA(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
    m_hWnd = nullptr;
  }
}

CWnd* CWnd::FromHandlePermanent(HWND hWnd) {
  auto& maps = afx::handleMaps();
  auto it = maps.permanent.find(hWnd);
  return it == maps.permanent.end() ? nullptr : it->second;
}

// Returns the permanent object or a temporary one that the map owns. Callers must not delete or
// keep a temporary one: it goes when a later call finds its window dead, or when Attach takes the
// handle.
CWnd* CWnd::FromHandle(HWND hWnd) {
  if (!hWnd) return nullptr;
  if (CWnd* p = FromHandlePermanent(hWnd)) return p;
  auto& maps = afx::handleMaps();
  for (auto it = maps.temporary.begin(); it != maps.temporary.end();) {
    // Windows reuses handle values, so the entry of a dead window could otherwise pass for a new
    // window of another class.
    if (!IsWindow(it->first)) {
      it->second->m_hWnd = nullptr;
      it = maps.temporary.erase(it);
    } else {
      ++it;
    }
  }
  auto& slot = maps.temporary[hWnd];
  if (!slot) {
    slot = temporaryFor(hWnd);
    slot->m_hWnd = hWnd;
  }
  return slot.get();
}

// Changes nothing and fails if this object already has a window, the handle is null or another
// permanent object holds it.
BOOL CWnd::Attach(HWND hWndNew) {
  if (m_hWnd || !hWndNew || FromHandlePermanent(hWndNew)) return FALSE;
  auto& maps = afx::handleMaps();
  if (auto it = maps.temporary.find(hWndNew); it != maps.temporary.end()) {
    it->second->m_hWnd = nullptr;
    maps.temporary.erase(it);
  }
  maps.permanent[hWndNew] = this;
  m_hWnd = hWndNew;
  return TRUE;
}

HWND CWnd::Detach() {
  HWND h = m_hWnd;
  if (h) afx::handleMaps().permanent.erase(h);
  m_hWnd = nullptr;
  return h;
}

// Attach comes first because AfxWndProc finds the object through the map; without an entry,
// messages would go to DefWindowProcA and miss the control's own behaviour. The old procedure is
// kept for DefWindowProc to call.
BOOL CWnd::SubclassWindow(HWND hWnd) {
  if (!Attach(hWnd)) return FALSE;
  m_pfnSuper = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AfxWndProc)));
  return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT nID, CWnd* pParent) {
  HWND item = pParent ? ::GetDlgItem(pParent->m_hWnd, static_cast<int>(nID)) : nullptr;
  return item ? SubclassWindow(item) : FALSE;
}

HWND CWnd::UnsubclassWindow() {
  // Must come before Detach, which clears the m_hWnd used here.
  if (m_pfnSuper) SetWindowLongPtrA(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
  m_pfnSuper = nullptr;
  return Detach();
}

BOOL CWnd::DestroyWindow() { return m_hWnd ? ::DestroyWindow(m_hWnd) : FALSE; }

CWnd* CWnd::GetDlgItem(int nID) const { return FromHandle(::GetDlgItem(m_hWnd, nID)); }

CWnd* CWnd::GetParent() const { return FromHandle(::GetParent(m_hWnd)); }

// The style is tested before each step because ::GetParent gives a popup's owner, and the climb
// must end at the popup itself.
CWnd* CWnd::GetTopLevelParent() const {
  HWND h = m_hWnd;
  while (h && (GetWindowLongA(h, GWL_STYLE) & WS_CHILD)) h = ::GetParent(h);
  return FromHandle(h);
}

// Starts from the given window, or the main window if there is none, and climbs to its top-level
// ancestor. pWndTop gets that ancestor before any switch to an active popup, so the two results
// can differ.
HWND CWnd::GetSafeOwner_(HWND hParent, HWND* pWndTop) {
  HWND h = hParent;
  if (!h) {
    CWnd* main = AfxGetMainWnd();
    h = main ? main->m_hWnd : nullptr;
  }
  while (h && (GetWindowLongA(h, GWL_STYLE) & WS_CHILD)) h = ::GetParent(h);
  if (pWndTop) *pWndTop = h;
  // Boxes and dialogs without a parent go on top of what the user sees last.
  if (h && !hParent) h = ::GetLastActivePopup(h);
  return IsWindow(h) ? h : nullptr;
}

CWnd* CWnd::GetSafeOwner(CWnd* pParent, HWND* pWndTop) {
  return FromHandle(GetSafeOwner_(pParent ? pParent->m_hWnd : nullptr, pWndTop));
}

void CWnd::GetWindowText(CString& rString) const {
  int n = ::GetWindowTextLengthA(m_hWnd);
  // The size includes the closing null: "abc" has n = 3 and needs 4. ReleaseBuffer then sets the
  // length back to 3.
  LPSTR buffer = rString.GetBufferSetLength(n + 1);
  ::GetWindowTextA(m_hWnd, buffer, n + 1);
  rString.ReleaseBuffer();
}

int CWnd::GetDlgItemText(int nID, CString& rString) const {
  HWND item = ::GetDlgItem(m_hWnd, nID);
  rString.Empty();
  if (!item) return 0;
  CWnd::FromHandle(item)->GetWindowText(rString);
  return rString.GetLength();
}

// Removes before it adds, so a bit in both masks ends up set. Style 0x50000000 with 0x10000000
// removed and 0x1 added becomes 0x40000001. FALSE means the style already was as asked.
BOOL CWnd::ModifyStyle(DWORD dwRemove, DWORD dwAdd, UINT) {
  DWORD style = GetStyle();
  DWORD next = (style & ~dwRemove) | dwAdd;
  if (next == style) return FALSE;
  ::SetWindowLongA(m_hWnd, GWL_STYLE, static_cast<LONG>(next));
  return TRUE;
}

int CWnd::MessageBox(LPCSTR lpszText, LPCSTR lpszCaption, UINT nType) {
  return ::MessageBoxA(m_hWnd, lpszText, lpszCaption ? lpszCaption : AfxGetAppName(), nType);
}

CMenu* CWnd::GetSystemMenu(BOOL bRevert) const { return CMenu::FromHandle(::GetSystemMenu(m_hWnd, bRevert)); }

HICON CWnd::SetIcon(HICON hIcon, BOOL bBigIcon) {
  return reinterpret_cast<HICON>(SendMessage(WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(hIcon)));
}

HICON CWnd::GetIcon(BOOL bBigIcon) const {
  return reinterpret_cast<HICON>(SendMessage(WM_GETICON, bBigIcon ? ICON_BIG : ICON_SMALL));
}

void CWnd::CenterWindow(CWnd*) {
  m_bCentered = TRUE;
  win32::user::noteChange();
}

// A CUserException from DoDataExchange becomes FALSE; other exceptions pass through. Values
// exchanged before the throw are not rolled back.
BOOL CWnd::UpdateData(BOOL bSaveAndValidate) {
  CDataExchange dx(this, bSaveAndValidate);
  try {
    DoDataExchange(&dx);
  } catch (const CUserException&) {
    return FALSE;
  }
  return TRUE;
}

void CWnd::DoDataExchange(CDataExchange*) {}

BOOL CWnd::PreTranslateMessage(MSG*) { return FALSE; }

// Asks the target window's object, then its parents, up to and including hWndStop. It also ends at
// a window that is not a child, since ::GetParent would go on to the owner.
BOOL CWnd::WalkPreTranslateTree(HWND hWndStop, MSG* pMsg) {
  for (HWND h = pMsg->hwnd; h; h = ::GetParent(h)) {
    CWnd* w = FromHandlePermanent(h);
    if (w && w->PreTranslateMessage(pMsg)) return TRUE;
    if (h == hWndStop || !(GetWindowLongA(h, GWL_STYLE) & WS_CHILD)) break;
  }
  return FALSE;
}

LRESULT CALLBACK CWnd::AfxWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
  CWnd* p = FromHandlePermanent(hWnd);
  if (!p) return ::DefWindowProcA(hWnd, message, wParam, lParam);
  // A handler can send messages that come back in here on the same thread. The outer message is
  // put back afterwards, so that its later Default() passes on the right one.
  MSG saved = currentMessage;
  currentMessage = MSG{hWnd, message, wParam, lParam, 0, {0, 0}};
  LRESULT r = p->WindowProc(message, wParam, lParam);
  currentMessage = saved;
  // The handler may have detached or deleted the object, so the map is asked again before p is
  // used.
  if (message == WM_NCDESTROY && FromHandlePermanent(hWnd) == p) {
    // The application forgets a main window that has gone.
    if (CWinApp* app = AfxGetApp(); app && app->m_pMainWnd == p) app->m_pMainWnd = nullptr;
    p->Detach();
    p->m_pfnSuper = nullptr;
    // This stays the last use of p, because an override may delete the object.
    p->PostNcDestroy();
  }
  return r;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT r = 0;
  if (!OnWndMsg(message, wParam, lParam, &r)) r = DefWindowProc(message, wParam, lParam);
  return r;
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
  if (message == WM_COMMAND) {
    if (!OnCommand(wParam, lParam)) return FALSE;
    *pResult = 0;
    return TRUE;
  }
  if (message == WM_NOTIFY) {
    LRESULT r = 0;
    if (!OnNotify(wParam, lParam, &r)) return FALSE;
    *pResult = r;
    return TRUE;
  }
  AFX_MSG_CALL call{message, wParam, lParam, 0};
  // The map is tried before the WM_DRAWITEM case below, so a class's own entry for that message
  // wins.
  if (dispatchEntry(call, [&](const AFX_MSGMAP_ENTRY& e) { return e.nMessage == message; })) {
    *pResult = call.result;
    return TRUE;
  }
  if (message == WM_DRAWITEM) {
    OnDrawItem(static_cast<int>(wParam), reinterpret_cast<LPDRAWITEMSTRUCT>(lParam));
    *pResult = TRUE;
    return TRUE;
  }
  return FALSE;
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (m_pfnSuper) return ::CallWindowProcA(m_pfnSuper, m_hWnd, message, wParam, lParam);
  return ::DefWindowProcA(m_hWnd, message, wParam, lParam);
}

// Passes on the message as it arrived; changes a handler made to its arguments do not count.
LRESULT CWnd::Default() {
  return DefWindowProc(currentMessage.message, currentMessage.wParam, currentMessage.lParam);
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam) {
  // Menus and accelerators send a null lParam and go straight to the map.
  if (auto control = reinterpret_cast<HWND>(lParam)) {
    CWnd* child = FromHandlePermanent(control);
    if (child && child != this && child->OnChildNotify(WM_COMMAND, wParam, lParam, nullptr)) return TRUE;
  }
  return OnCmdMsg(LOWORD(wParam), HIWORD(wParam), nullptr, nullptr);
}

BOOL CWnd::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
  auto* hdr = reinterpret_cast<NMHDR*>(lParam);
  if (!hdr) return FALSE;
  CWnd* child = FromHandlePermanent(hdr->hwndFrom);
  if (child && child != this && child->OnChildNotify(WM_NOTIFY, wParam, lParam, pResult)) return TRUE;
  AFX_MSG_CALL call{WM_NOTIFY, wParam, lParam, 0};
  if (!dispatchEntry(call, [&](const AFX_MSGMAP_ENTRY& e) {
        return e.nMessage == WM_NOTIFY && e.nCode == hdr->code && hdr->idFrom >= e.nID && hdr->idFrom <= e.nLastID;
      }))
    return FALSE;
  *pResult = call.result;
  return TRUE;
}

BOOL CWnd::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
  return ReflectChildNotify(message, wParam, lParam, pResult);
}

// Searches the control's own map under WM_REFLECT_BASE plus the message, which keeps these entries
// apart from notifications of the control's own children. Other messages return FALSE, so a
// control that draws itself must override OnChildNotify for WM_DRAWITEM.
BOOL CWnd::ReflectChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
  AFX_MSG_CALL call{message, wParam, lParam, 0};
  if (message == WM_COMMAND) {
    UINT code = HIWORD(wParam);
    return dispatchEntry(call, [&](const AFX_MSGMAP_ENTRY& e) {
      return e.nMessage == WM_REFLECT_BASE + WM_COMMAND && e.nCode == code;
    });
  }
  if (message == WM_NOTIFY) {
    auto* hdr = reinterpret_cast<NMHDR*>(lParam);
    if (!hdr || !dispatchEntry(call, [&](const AFX_MSGMAP_ENTRY& e) {
          return e.nMessage == WM_REFLECT_BASE + WM_NOTIFY && e.nCode == hdr->code;
        }))
      return FALSE;
    if (pResult) *pResult = call.result;
    return TRUE;
  }
  return FALSE;
}

// A derived handler that calls its base here keeps the system's behaviour, such as destroying the
// window on WM_CLOSE.
void CWnd::OnTimer(UINT_PTR) { Default(); }
void CWnd::OnClose() { Default(); }
void CWnd::OnDestroy() { Default(); }
void CWnd::OnPaint() { Default(); }
void CWnd::OnSysCommand(UINT, LPARAM) { Default(); }
HCURSOR CWnd::OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(Default()); }
void CWnd::OnContextMenu(CWnd*, CPoint) { Default(); }
BOOL CWnd::OnSetCursor(CWnd*, UINT, UINT) { return static_cast<BOOL>(Default()); }

void CWnd::OnDrawItem(int, LPDRAWITEMSTRUCT lpDrawItemStruct) {
  // Owner drawing goes back to the control that asked for it.
  if (lpDrawItemStruct)
    if (CWnd* child = FromHandlePermanent(lpDrawItemStruct->hwndItem);
        child && child->OnChildNotify(WM_DRAWITEM, 0, reinterpret_cast<LPARAM>(lpDrawItemStruct), nullptr))
      return;
  // Reached when the sender has no permanent object or declines to draw; OnWndMsg answers TRUE all
  // the same.
  Default();
}

namespace afx::detail {

void contextMenu(CCmdTarget* t, AFX_MSG_CALL& c, void (CWnd::*f)(CWnd*, CPoint)) {
  (static_cast<CWnd*>(t)->*f)(CWnd::FromHandle(reinterpret_cast<HWND>(c.wParam)), CPoint(c.lParam));
}

// The low word of lParam is the hit test and the high word the mouse message: 0x02000001 gives 1
// (HTCLIENT) and 0x0200 (WM_MOUSEMOVE).
BOOL setCursor(CCmdTarget* t, AFX_MSG_CALL& c, BOOL (CWnd::*f)(CWnd*, UINT, UINT)) {
  return (static_cast<CWnd*>(t)->*f)(CWnd::FromHandle(reinterpret_cast<HWND>(c.wParam)), LOWORD(c.lParam),
                                      HIWORD(c.lParam));
}

}  // namespace afx::detail

// The map owns the object and gives the same one for the same handle while the entry exists.
CMenu* CMenu::FromHandle(HMENU hMenu) {
  if (!hMenu) return nullptr;
  auto& slot = afx::handleMaps().menus[hMenu];
  if (!slot) {
    slot = std::make_unique<CMenu>();
    slot->m_hMenu = hMenu;
  }
  return slot.get();
}

CDC* CDC::FromHandle(HDC hDC) {
  if (!hDC) return nullptr;
  auto& slot = afx::handleMaps().dcs[hDC];
  if (!slot) {
    slot = std::make_unique<CDC>();
    slot->m_hDC = hDC;
  }
  return slot.get();
}

// BeginPaint and EndPaint must pair on the same window and m_ps, so the object should live no
// longer than the WM_PAINT handler.
CPaintDC::CPaintDC(CWnd* pWnd) : m_hWnd(pWnd->m_hWnd) { m_hDC = ::BeginPaint(m_hWnd, &m_ps); }
CPaintDC::~CPaintDC() { ::EndPaint(m_hWnd, &m_ps); }
