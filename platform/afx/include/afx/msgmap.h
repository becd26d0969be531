// Message maps: each class keeps a table of entries that the dispatcher
// walks from the most derived class to its bases. The entries are made by
// the platform's macros (ON_BN_CLICKED(id, OnStart), ON_WM_TIMER(), ...);
// a handler is named as a member of the class (OnStart) or of a base
// (CWinApp::OnHelp), and its signature is checked at compile time.
#pragma once

#include <type_traits>

#include <windows.h>

// Turns lists of macros into static tables that tie a message, code and id range to a handler. The
// ON_ macros go through AFX_ENTRY, which stores the address of an adapter template compiled for
// that one handler. When the dispatcher calls the adapter with a target and an AFX_MSG_CALL, it
// casts the target to the handler's class, unpacks the parameters and, where the handler has an
// answer, stores it in result. BEGIN_MESSAGE_MAP must come first and END_MESSAGE_MAP last, because
// the entries rely on names declared by the former and the latter closes its braces.
class CCmdTarget;
class CWnd;
struct CPoint;

// The message being dispatched and the handler's result.
struct AFX_MSG_CALL {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  LRESULT result;
};
using AFX_HANDLER = void (*)(CCmdTarget* self, AFX_MSG_CALL& call);

// Plain data, so entries for handlers of different classes and signatures fit in one table; pfn
// hides the difference.
struct AFX_MSGMAP_ENTRY {
  UINT nMessage;  // WM_COMMAND, WM_NOTIFY, a message, or a reflected one
  UINT nCode;     // notification code for WM_COMMAND and WM_NOTIFY
  UINT nID;       // control id range for WM_COMMAND and WM_NOTIFY
  UINT nLastID;
  AFX_HANDLER pfn;
};

struct AFX_MSGMAP {
  // A function rather than a pointer to the base's map, so the base's table is built when first
  // asked for and start-up order between source files does not matter.
  const AFX_MSGMAP* (*pfnGetBaseMap)();
  const AFX_MSGMAP_ENTRY* lpEntries;
};

// Reflected messages come back to the control that sent them.
#define WM_REFLECT_BASE 0xBC00

namespace afx::detail {

template <class T>
struct MemberOf;
// Takes the class out of a member function pointer's type. For a handler inherited from a base
// this is the base, even when the derived class is named.
template <class C, class R, class... A>
struct MemberOf<R (C::*)(A...)> {
  using Class = C;
};
template <auto F>
using ClassOf = typename MemberOf<decltype(F)>::Class;
// The cast is unchecked: the target must really be an object of the handler's class, which holds
// when its own map chain supplied the entry.
template <auto F>
ClassOf<F>* self(CCmdTarget* target) {
  return static_cast<ClassOf<F>*>(target);
}

template <auto F, class Sig>
void vv(CCmdTarget* t, AFX_MSG_CALL&) {
  // A pointer to a base's member converts to one of the derived class, so inherited handlers pass
  // while a wrong parameter or return type stops the build.
  static_assert(std::is_convertible_v<decltype(F), Sig>, "the handler has the wrong signature");
  (self<F>(t)->*F)();
}
template <auto F, class Sig>
void timer(CCmdTarget* t, AFX_MSG_CALL& c) {
  static_assert(std::is_convertible_v<decltype(F), Sig>, "the handler has the wrong signature");
  (self<F>(t)->*F)(static_cast<UINT_PTR>(c.wParam));
}
template <auto F, class Sig>
void sysCommand(CCmdTarget* t, AFX_MSG_CALL& c) {
  static_assert(std::is_convertible_v<decltype(F), Sig>, "the handler has the wrong signature");
  (self<F>(t)->*F)(static_cast<UINT>(c.wParam), c.lParam);
}
template <auto F, class Sig>
void lwl(CCmdTarget* t, AFX_MSG_CALL& c) {
  static_assert(std::is_convertible_v<decltype(F), Sig>, "the handler has the wrong signature");
  c.result = (self<F>(t)->*F)(c.wParam, c.lParam);
}
// The handler returns nothing and answers through the second pointer; if it does not write there,
// result keeps the value it had before the call.
template <auto F, class Sig>
void notify(CCmdTarget* t, AFX_MSG_CALL& c) {
  static_assert(std::is_convertible_v<decltype(F), Sig>, "the handler has the wrong signature");
  (self<F>(t)->*F)(reinterpret_cast<NMHDR*>(c.lParam), &c.result);
}
template <auto F, class Sig>
void drawItem(CCmdTarget* t, AFX_MSG_CALL& c) {
  static_assert(std::is_convertible_v<decltype(F), Sig>, "the handler has the wrong signature");
  (self<F>(t)->*F)(static_cast<int>(c.wParam), reinterpret_cast<LPDRAWITEMSTRUCT>(c.lParam));
}
template <auto F, class Sig>
void queryIcon(CCmdTarget* t, AFX_MSG_CALL& c) {
  static_assert(std::is_convertible_v<decltype(F), Sig>, "the handler has the wrong signature");
  c.result = reinterpret_cast<LRESULT>((self<F>(t)->*F)());
}
// CPoint is only declared at this point, so this overload, defined elsewhere, does the unpacking.
// The template below differs in its parameters and forwards to it.
void contextMenu(CCmdTarget* t, AFX_MSG_CALL& c, void (CWnd::*f)(CWnd*, CPoint));
template <auto F, class Sig>
void contextMenu(CCmdTarget* t, AFX_MSG_CALL& c) {
  static_assert(std::is_convertible_v<decltype(F), Sig>, "the handler has the wrong signature");
  // Casting down to a CWnd member pointer lets one plain function serve all handler classes; the
  // call is valid only because the object is of the handler's class.
  contextMenu(t, c, static_cast<void (CWnd::*)(CWnd*, CPoint)>(F));
}
BOOL setCursor(CCmdTarget* t, AFX_MSG_CALL& c, BOOL (CWnd::*f)(CWnd*, UINT, UINT));
template <auto F, class Sig>
void setCursor(CCmdTarget* t, AFX_MSG_CALL& c) {
  static_assert(std::is_convertible_v<decltype(F), Sig>, "the handler has the wrong signature");
  c.result = setCursor(t, c, static_cast<BOOL (CWnd::*)(CWnd*, UINT, UINT)>(F));
}

}  // namespace afx::detail

#define afx_msg
#define PASCAL

// Leaves the access level at protected, so members declared after it need their own access label.
#define DECLARE_MESSAGE_MAP()                      \
 protected:                                        \
  static const AFX_MSGMAP* GetThisMessageMap();    \
  const AFX_MSGMAP* GetMessageMap() const override;

// Opens a function body and an array that END_MESSAGE_MAP closes. ThisClass and TheBaseClass let
// the macros between them work without being told the class.
#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                     \
  const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
  const AFX_MSGMAP* theClass::GetThisMessageMap() {                                \
    using ThisClass [[maybe_unused]] = theClass;                                   \
    using TheBaseClass = baseClass;                                                \
    static const AFX_MSGMAP_ENTRY _messageEntries[] = {
#define END_MESSAGE_MAP()                                                           \
  {0, 0, 0, 0, nullptr}                                                             \
  }                                                                                 \
  ;                                                                                 \
  static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &_messageEntries[0]}; \
  return &messageMap;                                                               \
  }

// The kind argument picks the adapter by name. ON_BN_CLICKED(5, OnStart) becomes WM_COMMAND,
// BN_CLICKED, 5, 5 and the vv adapter for OnStart. The trailing comma lets entries follow each
// other without punctuation.
#define AFX_ENTRY(msg, code, id, last, kind, sig, fn) \
  {msg, static_cast<UINT>(code), static_cast<UINT>(id), static_cast<UINT>(last), \
   &::afx::detail::kind<&ThisClass::fn, sig>},

#define ON_COMMAND(id, memberFxn) AFX_ENTRY(WM_COMMAND, 0, id, id, vv, void (ThisClass::*)(), memberFxn)
#define ON_CONTROL(code, id, memberFxn) AFX_ENTRY(WM_COMMAND, code, id, id, vv, void (ThisClass::*)(), memberFxn)
#define ON_BN_CLICKED(id, memberFxn) ON_CONTROL(BN_CLICKED, id, memberFxn)
#define ON_CBN_SELCHANGE(id, memberFxn) ON_CONTROL(CBN_SELCHANGE, id, memberFxn)
#define ON_EN_CHANGE(id, memberFxn) ON_CONTROL(EN_CHANGE, id, memberFxn)
#define ON_NOTIFY(code, id, memberFxn) \
  AFX_ENTRY(WM_NOTIFY, code, id, id, notify, void (ThisClass::*)(NMHDR*, LRESULT*), memberFxn)
// The offset keeps a control's own entries apart from its parent's: WM_NOTIFY, 0x004E, is stored
// as 0xBC4E. The id is 0 because the control is handling its own notification.
#define ON_NOTIFY_REFLECT(code, memberFxn) \
  AFX_ENTRY(WM_REFLECT_BASE + WM_NOTIFY, code, 0, 0, notify, void (ThisClass::*)(NMHDR*, LRESULT*), memberFxn)
#define ON_CONTROL_REFLECT(code, memberFxn) \
  AFX_ENTRY(WM_REFLECT_BASE + WM_COMMAND, code, 0, 0, vv, void (ThisClass::*)(), memberFxn)
#define ON_MESSAGE(msgId, memberFxn) \
  AFX_ENTRY(msgId, 0, 0, 0, lwl, LRESULT (ThisClass::*)(WPARAM, LPARAM), memberFxn)
#define ON_WM_TIMER() AFX_ENTRY(WM_TIMER, 0, 0, 0, timer, void (ThisClass::*)(UINT_PTR), OnTimer)
#define ON_WM_CLOSE() AFX_ENTRY(WM_CLOSE, 0, 0, 0, vv, void (ThisClass::*)(), OnClose)
#define ON_WM_DESTROY() AFX_ENTRY(WM_DESTROY, 0, 0, 0, vv, void (ThisClass::*)(), OnDestroy)
#define ON_WM_PAINT() AFX_ENTRY(WM_PAINT, 0, 0, 0, vv, void (ThisClass::*)(), OnPaint)
#define ON_WM_SYSCOMMAND() \
  AFX_ENTRY(WM_SYSCOMMAND, 0, 0, 0, sysCommand, void (ThisClass::*)(UINT, LPARAM), OnSysCommand)
#define ON_WM_QUERYDRAGICON() \
  AFX_ENTRY(WM_QUERYDRAGICON, 0, 0, 0, queryIcon, HCURSOR (ThisClass::*)(), OnQueryDragIcon)
#define ON_WM_DRAWITEM() \
  AFX_ENTRY(WM_DRAWITEM, 0, 0, 0, drawItem, void (ThisClass::*)(int, LPDRAWITEMSTRUCT), OnDrawItem)
#define ON_WM_CONTEXTMENU() \
  AFX_ENTRY(WM_CONTEXTMENU, 0, 0, 0, contextMenu, void (ThisClass::*)(CWnd*, CPoint), OnContextMenu)
#define ON_WM_SETCURSOR() \
  AFX_ENTRY(WM_SETCURSOR, 0, 0, 0, setCursor, BOOL (ThisClass::*)(CWnd*, UINT, UINT), OnSetCursor)
