// Message boxes through the machine's UI hook, beeps, icons, cursors,
// menus, and the device contexts of owner drawing.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>
#include <utility>

#include "platform/machine/machine.h"
#include "win32/sysinfo.h"
#include "win32/user.h"

namespace win32::user {

namespace {

// State of one device context, keyed by its HDC in UiState. DrawTextA copies textColor into each
// entry of drawn, so a later color change leaves earlier text as it was.
struct DeviceContext {
  HWND hwnd = nullptr;
  COLORREF textColor = 0;
  int bkMode = OPAQUE;
  std::vector<DrawnText> drawn;
};

// What describeIcon reads back about a handle. A size of 0 means no size was recorded, as for
// cursors.
struct IconInfo {
  UINT id;
  int size;
  bool cursor;
};

// Handles for icons, menus and device contexts are plain counters cast to pointers, stepping by 4
// from separate bases. They point at no memory, so use them only as map keys.
class UiState {
 public:
  explicit UiState(machine::Machine&) {}

  MessageBoxHook hook;
  // Grows only at the end, so an index stays valid while a box is up. A reference does not, since
  // a nested box may reallocate the vector.
  std::vector<MessageBoxRecord> boxes;
  unsigned beeps = 0;
  // Keyed by instance, number, size and whether it is a cursor. Loading the same thing twice
  // yields the same handle.
  std::map<std::tuple<HINSTANCE, UINT, int, bool>, HANDLE> loaded;
  std::map<HANDLE, IconInfo> icons;
  std::uintptr_t nextIcon = 0x30000;
  HCURSOR cursor = nullptr;
  POINT cursorPos{0, 0};
  std::map<HMENU, std::vector<MenuItem>> menus;
  std::uintptr_t nextMenu = 0x40000;
  // Templates for LoadMenuA, which copies them into menus.
  std::map<std::pair<HINSTANCE, UINT>, std::vector<MenuItem>> menuResources;
  std::map<HDC, DeviceContext> dcs;
  std::uintptr_t nextDc = 0x50000;
};

UiState& ui() { return machine::Machine::current().service<UiState>(); }

void trace(const std::string& line) { OutputDebugStringA(("win32: " + line + "\n").c_str()); }

// Gives 0 for a string name, the same as for a null one, so callers must test IS_INTRESOURCE
// themselves to tell these cases apart.
UINT resourceId(LPCSTR name) {
  return IS_INTRESOURCE(name) ? static_cast<UINT>(reinterpret_cast<ULONG_PTR>(name)) : 0;
}

// Hands out one handle per distinct request. If icon 101 at size 32 is the first load it gets
// 0x30000, and again on every repeat; the same icon at size 16 then gets 0x30004.
HANDLE loadHandle(HINSTANCE instance, LPCSTR name, int size, bool cursor) {
  auto& s = ui();
  UINT id = resourceId(name);
  auto key = std::make_tuple(instance, id, size, cursor);
  auto it = s.loaded.find(key);
  if (it != s.loaded.end()) return it->second;
  HANDLE h = reinterpret_cast<HANDLE>(s.nextIcon);
  s.nextIcon += 4;
  s.loaded[key] = h;
  s.icons[h] = IconInfo{id, size, cursor};
  return h;
}

HMENU newMenu() {
  auto& s = ui();
  HMENU h = reinterpret_cast<HMENU>(s.nextMenu);
  s.nextMenu += 4;
  // Indexing creates the empty entry. Without it menuOf would reject the new handle.
  s.menus[h];
  return h;
}

// Sets the last error for an unknown handle, so callers need only return their failure value. The
// pointer stays good while other menus come and go, until this menu itself is erased.
std::vector<MenuItem>* menuOf(HMENU h) {
  auto it = ui().menus.find(h);
  if (it == ui().menus.end()) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return nullptr;
  }
  return &it->second;
}

// With MF_BYPOSITION, item is a zero-based index that counts separators; otherwise it is an id.
// The result points into the menu's vector, so an insert or erase makes it stale. A missing item
// sets no last error here, unlike a missing menu.
MenuItem* findItem(HMENU h, UINT item, UINT flags) {
  auto* items = menuOf(h);
  if (!items) return nullptr;
  if (flags & MF_BYPOSITION) return item < items->size() ? &(*items)[item] : nullptr;
  // Separators are passed over so that a search for id 0 does not stop at one. With duplicate ids
  // the first wins.
  for (auto& i : *items)
    if (!(i.flags & MF_SEPARATOR) && i.id == item) return &i;
  return nullptr;
}

// The order is both the left-to-right order on screen and the numbering that the default-button
// bits refer to. An empty list marks an unknown type, which MessageBoxA turns down.
std::vector<int> buttonsOf(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_OK: return {IDOK};
    case MB_OKCANCEL: return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE: return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL: return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO: return {IDYES, IDNO};
    case MB_RETRYCANCEL: return {IDRETRY, IDCANCEL};
  }
  return {};
}

const char* buttonText(int id) {
  switch (id) {
    case IDOK: return "OK";
    case IDCANCEL: return "Cancel";
    case IDABORT: return "&Abort";
    case IDRETRY: return "&Retry";
    case IDIGNORE: return "&Ignore";
    case IDYES: return "&Yes";
    case IDNO: return "&No";
  }
  return "";
}

// The box's window: a button press (or Enter, Esc, the close box) ends it.
LRESULT CALLBACK messageBoxProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  WindowState* w = liveWindow(h);
  if (!w) return 0;
  // The first answer stands: a second press before runBox sees the result does not overwrite it.
  auto end = [&](int id) {
    if (!w->dialogEnded) {
      w->dialogEnded = true;
      w->dialogResult = id;
    }
    noteChange();
  };
  // Works because runBox gives each button its answer code as control id.
  auto hasButton = [&](int id) { return GetDlgItem(h, id) != nullptr; };
  if (msg == WM_COMMAND) {
    // A count of two children below means the text plus a single button.
    int id = LOWORD(wp);
    if (hasButton(id)) end(id);
    // Esc and the close box end an OK-only box with OK.
    else if (id == IDCANCEL && hasButton(IDOK) && childWindows(h).size() == 2)
      end(IDOK);
    return 0;
  }
  if (msg == WM_CLOSE) {
    // A box without Cancel, such as Yes/No, only beeps here and stays up, because closing it would
    // pick no clear answer.
    if (hasButton(IDCANCEL)) end(IDCANCEL);
    else if (hasButton(IDOK) && childWindows(h).size() == 2) end(IDOK);
    else MessageBeep(0);
    return 0;
  }
  return DefDlgProcA(h, msg, wp, lp);
}

// Ends the process instead of inventing an answer. The list of threads goes to stderr only, to
// show what was running at that point.
[[noreturn]] void nobodyToAnswer(const MessageBoxRecord& box) {
  std::string line = "MessageBoxA: no UI hook installed to answer \"" + box.caption + "\": \"" + box.text +
                     "\" (type 0x" + std::to_string(box.type) + ")";
  trace(line);
  std::fprintf(stderr, "%s\n%s", line.c_str(), machine::Machine::current().describeThreads().c_str());
  std::abort();
}

// Runs the box modally on the calling thread until someone answers it.
int runBox(std::size_t index) {
  // A copy, because messages dispatched below may open another box and move the vector's storage.
  MessageBoxRecord rec = ui().boxes[index];
  // A child window cannot own the box, so the loop climbs to the first window that is not a child:
  // a button's handle leads to its dialog. The record keeps the handle the caller gave.
  HWND owner = rec.owner;
  while (owner && (GetWindowLongA(owner, GWL_STYLE) & WS_CHILD)) owner = GetParent(owner);
  std::vector<int> buttons = buttonsOf(rec.type);
  HWND box = createWindow(0, WC_DIALOG, rec.caption, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_VISIBLE,
                          RECT{100, 100, 400, 220}, owner, 0, messageBoxProc);
  // answerMessageBox refuses windows without this mark.
  liveWindow(box)->messageBox = true;
  // The id 0xFFFF matches none of the button codes, so looking up an answer never finds the text.
  createWindow(0, "Static", rec.text, WS_CHILD | WS_VISIBLE, RECT{10, 10, 290, 60}, box, 0xFFFF, nullptr);
  // MB_DEFBUTTON2 is 0x100, which shifts down to 1: in a Yes/No box that makes No the default. An
  // index past the last button leaves no default.
  int defIndex = static_cast<int>((rec.type & MB_DEFMASK) >> 8);
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    DWORD style = WS_CHILD | WS_VISIBLE | WS_TABSTOP |
                  (static_cast<int>(i) == defIndex ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
    // Each button is 75 wide with a gap of 5, so they span 10 to 85, 90 to 165 and 170 to 245.
    createWindow(0, "Button", buttonText(buttons[i]), style,
                 RECT{static_cast<LONG>(10 + 80 * i), 80, static_cast<LONG>(85 + 80 * i), 100}, box, buttons[i],
                 nullptr);
  }
  // The owner takes no input while its box is up.
  bool ownerWasEnabled = owner && IsWindowEnabled(owner);
  // Done only if the owner was enabled, so that the end of this box does not enable a window that
  // something else had disabled.
  if (ownerWasEnabled) liveWindow(owner)->style |= WS_DISABLED;
  // Setting hwnd is what lists the box in openMessageBoxes. It comes after the buttons are
  // created, so whoever finds the box can answer it at once.
  ui().boxes[index].hwnd = box;
  noteChange();

  int answer = 0;
  for (;;) {
    // Checked before each wait, so an answer given while handling the last message ends the loop
    // without needing another one.
    if (auto result = dialogEndResult(box)) {
      answer = static_cast<int>(*result);
      break;
    }
    MSG msg;
    // WM_QUIT was taken from the queue here, so it is posted again for the caller's own message
    // loop. The box then ends with answer 0.
    if (!GetMessageA(&msg, nullptr, 0, 0)) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    // Gives the box its keyboard handling first. Messages for the thread's other windows are
    // fetched too, and go through the normal dispatch.
    if (!IsDialogMessageA(box, &msg)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
  // The owner is looked up afresh, since it may have been destroyed while the box was up.
  if (ownerWasEnabled)
    if (WindowState* o = liveWindow(owner)) o->style &= ~static_cast<DWORD>(WS_DISABLED);
  DestroyWindow(box);
  // Indexed again instead of through a kept reference, for boxes opened meanwhile. Clearing hwnd
  // takes this one off the open list, while its record stays in the history.
  ui().boxes[index].hwnd = nullptr;
  ui().boxes[index].answer = answer;
  if (owner && IsWindow(owner)) SetActiveWindow(owner);
  noteChange();
  return answer;
}

}  // namespace

void setMessageBoxHook(MessageBoxHook hook) { ui().hook = std::move(hook); }
void clearMessageBoxHook() { ui().hook = nullptr; }
std::vector<MessageBoxRecord> messageBoxes() { return ui().boxes; }

std::vector<MessageBoxRecord> openMessageBoxes() {
  std::vector<MessageBoxRecord> open;
  for (const auto& b : ui().boxes)
    if (b.hwnd) open.push_back(b);
  return open;
}

// Posts the button press instead of ending the box directly, so true means the answer is queued;
// the box closes when its own thread's loop handles it. Only codes with a real button are
// accepted: IDCANCEL on an OK-only box returns false.
bool answerMessageBox(HWND box, int answer) {
  WindowState* w = liveWindow(box);
  if (!w || !w->messageBox) return false;
  HWND button = GetDlgItem(box, answer);
  if (!button) return false;
  return PostMessageA(box, WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED), reinterpret_cast<LPARAM>(button)) != FALSE;
}

unsigned beepCount() { return ui().beeps; }

// Comparing handles works because loadHandle returns the same one for each load of the wait
// cursor.
bool waitCursorShown() { return ui().cursor && ui().cursor == LoadCursorA(nullptr, IDC_WAIT); }

// Replaces an earlier registration under the same number. Menus already loaded keep their own
// items.
void registerMenuResource(HINSTANCE instance, UINT id, const std::vector<MenuItem>& items) {
  ui().menuResources[{instance, id}] = items;
}

std::vector<MenuItem> menuItems(HMENU menu) {
  auto* items = menuOf(menu);
  return items ? *items : std::vector<MenuItem>{};
}

// Empty once the context is released; what EndPaint saved in the window's painted outlives it.
std::vector<DrawnText> drawnOn(HDC dc) {
  auto it = ui().dcs.find(dc);
  return it == ui().dcs.end() ? std::vector<DrawnText>{} : it->second.drawn;
}

// Icon 101 at size 32 reads "icon 101, 32 x 32"; cursor 5, with no size, reads "cursor 5".
std::string describeIcon(HICON icon) {
  auto it = ui().icons.find(icon);
  if (it == ui().icons.end()) return icon ? "unknown icon" : "no icon";
  std::string out = (it->second.cursor ? "cursor " : "icon ") + std::to_string(it->second.id);
  if (it->second.size) out += ", " + std::to_string(it->second.size) + " x " + std::to_string(it->second.size);
  return out;
}

}  // namespace win32::user

using namespace win32::user;

/* MessageBoxA (win32) */
int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
  if (buttonsOf(uType).empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (hWnd && !IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  MessageBoxRecord rec;
  rec.owner = hWnd;
  rec.text = lpText ? lpText : "";
  rec.caption = lpCaption ? lpCaption : "Error";
  rec.type = uType;
  rec.threadId = GetCurrentThreadId();
  auto& s = ui();
  // Recorded before the hook runs, so a hook that calls messageBoxes() already finds this box in
  // the list.
  s.boxes.push_back(rec);
  std::size_t index = s.boxes.size() - 1;
  noteChange();
  if (!s.hook) {
    // With nobody at the screen only an OK box can be dealt with.
    if ((uType & MB_TYPEMASK) != MB_OK) nobodyToAnswer(rec);
    s.boxes[index].answer = IDOK;
    return IDOK;
  }
  // Calls a copy, so a hook that sets or clears the hook does not replace the object being run.
  MessageBoxHook hook = s.hook;
  // An empty result means the hook declines to answer now, and a real box goes up to wait for one.
  if (auto answer = hook(rec)) {
    ui().boxes[index].answer = *answer;
    noteChange();
    return *answer;
  }
  return runBox(index);
}

/* MessageBeep (win32) */
BOOL WINAPI MessageBeep(UINT) {
  ++ui().beeps;
  noteChange();
  return TRUE;
}

/* LoadIconA (win32) */
HICON WINAPI LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName) {
  // The null test is needed as well, because a null pointer also passes IS_INTRESOURCE, as number
  // 0.
  if (!lpIconName || !IS_INTRESOURCE(lpIconName)) {
    trace("LoadIconA: icons are named by number only");
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  // The fixed size 32 matches LoadImageA's default for icons, so both calls share one handle.
  return static_cast<HICON>(loadHandle(hInstance, lpIconName, 32, false));
}

/* LoadCursorA (win32) */
HCURSOR WINAPI LoadCursorA(HINSTANCE hInstance, LPCSTR lpCursorName) {
  if (!lpCursorName || !IS_INTRESOURCE(lpCursorName)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  return static_cast<HCURSOR>(loadHandle(hInstance, lpCursorName, 0, true));
}

/* LoadImageA (win32) */
HANDLE WINAPI LoadImageA(HINSTANCE hInst, LPCSTR name, UINT type, int cx, int, UINT) {
  if (type != IMAGE_ICON && type != IMAGE_CURSOR) {
    trace("LoadImageA: only icons and cursors are supported");
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
  }
  if (!name || !IS_INTRESOURCE(name)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  // Only the width counts: an icon asked for with cx 16 is stored as 16, and with cx 0 as 32.
  // Cursors get 0 whatever cx is, which gives them the same handle as LoadCursorA.
  return loadHandle(hInst, name, type == IMAGE_ICON ? (cx ? cx : 32) : 0, type == IMAGE_CURSOR);
}

/* DestroyIcon (win32) */
BOOL WINAPI DestroyIcon(HICON hIcon) { return ui().icons.count(hIcon) ? TRUE : FALSE; }

/* SetCursor (win32) */
HCURSOR WINAPI SetCursor(HCURSOR hCursor) {
  HCURSOR old = ui().cursor;
  ui().cursor = hCursor;
  // Setting the same cursor again is not reported as a change.
  if (old != hCursor) noteChange();
  return old;
}

/* GetCursor (win32) */
HCURSOR WINAPI GetCursor() { return ui().cursor; }

/* GetCursorPos (win32) */
BOOL WINAPI GetCursorPos(LPPOINT lpPoint) {
  if (!lpPoint) return FALSE;
  *lpPoint = ui().cursorPos;
  return TRUE;
}

/* SetCursorPos (win32) */
BOOL WINAPI SetCursorPos(int X, int Y) {
  ui().cursorPos = POINT{X, Y};
  return TRUE;
}

/* GetSystemMenu (win32) */
HMENU WINAPI GetSystemMenu(HWND hWnd, BOOL bRevert) {
  WindowState* w = liveWindow(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  // Reverting throws away the window's copy with its edits; the next call without bRevert builds a
  // new default menu.
  if (bRevert) {
    if (w->systemMenu) ui().menus.erase(w->systemMenu);
    w->systemMenu = nullptr;
    return nullptr;
  }
  // Built on first request and then kept with the window, so items the program adds or grays are
  // still there on the next call.
  if (!w->systemMenu) {
    DWORD style = w->style;
    HMENU menu = newMenu();
    w->systemMenu = menu;
    auto& items = ui().menus[menu];
    // With a minimize box the menu has five items; without one only Move, the separator and Close.
    if (style & WS_MINIMIZEBOX) items.push_back(MenuItem{MF_STRING, SC_RESTORE, "&Restore"});
    items.push_back(MenuItem{MF_STRING, SC_MOVE, "&Move"});
    if (style & WS_MINIMIZEBOX) items.push_back(MenuItem{MF_STRING, SC_MINIMIZE, "Mi&nimize"});
    items.push_back(MenuItem{MF_SEPARATOR, 0, ""});
    items.push_back(MenuItem{MF_STRING, SC_CLOSE, "&Close\tAlt+F4"});
  }
  return w->systemMenu;
}

/* AppendMenuA (win32) */
BOOL WINAPI AppendMenuA(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, LPCSTR lpNewItem) {
  auto* items = menuOf(hMenu);
  if (!items) return FALSE;
  items->push_back(MenuItem{uFlags, uIDNewItem, (uFlags & MF_SEPARATOR) || !lpNewItem ? "" : lpNewItem});
  noteChange();
  return TRUE;
}

/* EnableMenuItem (win32) */
BOOL WINAPI EnableMenuItem(HMENU hMenu, UINT uIDEnableItem, UINT uEnable) {
  // uEnable does two jobs: its MF_BYPOSITION bit tells how to find the item, and its gray and
  // disable bits are the new state.
  MenuItem* item = findItem(hMenu, uIDEnableItem, uEnable);
  if (!item) return -1;  // the platform's "no such item"
  UINT old = item->flags & (MF_GRAYED | MF_DISABLED);
  // Both bits are cleared first. MF_ENABLED is 0, so passing it leaves the item enabled while its
  // other flags survive.
  item->flags = (item->flags & ~static_cast<UINT>(MF_GRAYED | MF_DISABLED)) | (uEnable & (MF_GRAYED | MF_DISABLED));
  noteChange();
  return static_cast<BOOL>(old);
}

/* GetMenuItemCount (win32) */
int WINAPI GetMenuItemCount(HMENU hMenu) {
  auto* items = menuOf(hMenu);
  // -1 tells a bad handle from a menu with no items, which gives 0.
  return items ? static_cast<int>(items->size()) : -1;
}

/* GetMenuItemID (win32) */
UINT WINAPI GetMenuItemID(HMENU hMenu, int nPos) {
  auto* items = menuOf(hMenu);
  if (!items || nPos < 0 || static_cast<std::size_t>(nPos) >= items->size()) return static_cast<UINT>(-1);
  const MenuItem& item = (*items)[static_cast<std::size_t>(nPos)];
  // A separator reports 0, while a bad menu or position reports 0xFFFFFFFF.
  return item.flags & MF_SEPARATOR ? 0 : static_cast<UINT>(item.id);
}

/* GetMenuStringA (win32) */
int WINAPI GetMenuStringA(HMENU hMenu, UINT uIDItem, LPSTR lpString, int cchMax, UINT flags) {
  MenuItem* item = findItem(hMenu, uIDItem, flags);
  if (!item) return 0;
  // Without a buffer the result is the full text length, not counting the terminator.
  if (!lpString || cchMax <= 0) return static_cast<int>(item->text.size());
  // One place is kept for the terminator: "&Close" with cchMax 4 gives "&Cl" and returns 3.
  std::size_t n = std::min<std::size_t>(item->text.size(), static_cast<std::size_t>(cchMax - 1));
  std::memcpy(lpString, item->text.data(), n);
  lpString[n] = '\0';
  return static_cast<int>(n);
}

/* CreatePopupMenu (win32) */
HMENU WINAPI CreatePopupMenu() { return newMenu(); }

/* DestroyMenu (win32) */
BOOL WINAPI DestroyMenu(HMENU hMenu) {
  if (!menuOf(hMenu)) return FALSE;
  ui().menus.erase(hMenu);
  return TRUE;
}

/* InsertMenuA (win32): before the item named; by position, past the end appends */
BOOL WINAPI InsertMenuA(HMENU hMenu, UINT uPosition, UINT uFlags, UINT_PTR uIDNewItem, LPCSTR lpNewItem) {
  auto* items = menuOf(hMenu);
  if (!items) return FALSE;
  std::size_t at = items->size();
  if (uFlags & MF_BYPOSITION) {
    // Clamping makes a position such as 0xFFFFFFFF append.
    at = std::min<std::size_t>(uPosition, items->size());
  } else {
    MenuItem* before = findItem(hMenu, uPosition, uFlags);
    if (!before) {
      SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
      return FALSE;
    }
    // findItem's pointer lies in this same vector, so the difference is the item's index. It is
    // taken before the insert, which may move the storage.
    at = static_cast<std::size_t>(before - items->data());
  }
  // MF_BYPOSITION only says how to read uPosition, so it is not stored with the item.
  const UINT flags = uFlags & ~static_cast<UINT>(MF_BYPOSITION);
  items->insert(items->begin() + static_cast<std::ptrdiff_t>(at),
                MenuItem{flags, uIDNewItem, (flags & MF_SEPARATOR) || !lpNewItem ? "" : lpNewItem});
  noteChange();
  return TRUE;
}

/* DeleteMenu (win32) */
BOOL WINAPI DeleteMenu(HMENU hMenu, UINT uPosition, UINT uFlags) {
  auto* items = menuOf(hMenu);
  if (!items) return FALSE;
  MenuItem* item = findItem(hMenu, uPosition, uFlags);
  if (!item) {
    SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
    return FALSE;
  }
  items->erase(items->begin() + (item - items->data()));
  noteChange();
  return TRUE;
}

/* LoadMenuA (win32): menus by number only */
HMENU WINAPI LoadMenuA(HINSTANCE hInstance, LPCSTR lpMenuName) {
  auto& s = ui();
  auto it = s.menuResources.find({hInstance, resourceId(lpMenuName)});
  // A string name turns into number 0 in the lookup above; this test keeps it from matching a menu
  // registered as 0.
  if (!IS_INTRESOURCE(lpMenuName) || it == s.menuResources.end()) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  // Copied so that changes to the loaded menu do not reach the template.
  std::vector<MenuItem> items = it->second;
  HMENU menu = newMenu();
  s.menus[menu] = std::move(items);
  return menu;
}

/* GetSystemMetrics (win32) */
int WINAPI GetSystemMetrics(int nIndex) {
  // Fixed values keep layouts the same whatever the real screen is. An index not listed gives 0.
  switch (nIndex) {
    case SM_CXSCREEN: return 800;
    case SM_CYSCREEN: return 600;
    case SM_CXICON:
    case SM_CYICON: return 32;
    case SM_CXSMICON:
    case SM_CYSMICON: return 16;
  }
  return 0;
}

/* GetSysColor (win32) */
DWORD WINAPI GetSysColor(int nIndex) {
  switch (nIndex) {
    case COLOR_WINDOW: return RGB(255, 255, 255);
    case COLOR_WINDOWTEXT: return RGB(0, 0, 0);
    case COLOR_BTNFACE: return RGB(192, 192, 192);
    case COLOR_GRAYTEXT: return RGB(128, 128, 128);
    case COLOR_BTNTEXT: return RGB(0, 0, 0);
    case COLOR_BTNHIGHLIGHT: return RGB(255, 255, 255);
  }
  return 0;
}

/* GetDC (win32) */
HDC WINAPI GetDC(HWND hWnd) {
  auto& s = ui();
  // Each call makes a new context with nothing drawn on it, even for the same window.
  HDC dc = reinterpret_cast<HDC>(s.nextDc);
  s.nextDc += 4;
  s.dcs[dc] = DeviceContext{hWnd, GetSysColor(COLOR_WINDOWTEXT), OPAQUE, {}};
  return dc;
}

/* ReleaseDC (win32) */
int WINAPI ReleaseDC(HWND, HDC hDC) { return ui().dcs.erase(hDC) ? 1 : 0; }

/* BeginPaint (win32) */
HDC WINAPI BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint) {
  if (!IsWindow(hWnd) || !lpPaint) return nullptr;
  std::memset(lpPaint, 0, sizeof *lpPaint);
  lpPaint->hdc = GetDC(hWnd);
  // The whole client area is reported as needing paint, not just a changed part.
  GetClientRect(hWnd, &lpPaint->rcPaint);
  return lpPaint->hdc;
}

/* EndPaint (win32) */
BOOL WINAPI EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint) {
  if (!lpPaint) return FALSE;
  // The drawing must be copied out before ReleaseDC, which erases the context and its list.
  if (WindowState* w = liveWindow(hWnd)) w->painted = drawnOn(lpPaint->hdc);
  ReleaseDC(hWnd, lpPaint->hdc);
  noteChange();
  return TRUE;
}

/* SetTextColor (win32) */
COLORREF WINAPI SetTextColor(HDC hdc, COLORREF color) {
  auto it = ui().dcs.find(hdc);
  if (it == ui().dcs.end()) return 0xFFFFFFFF;  // CLR_INVALID
  COLORREF old = it->second.textColor;
  it->second.textColor = color;
  return old;
}

/* GetTextColor (win32) */
COLORREF WINAPI GetTextColor(HDC hdc) {
  auto it = ui().dcs.find(hdc);
  return it == ui().dcs.end() ? 0xFFFFFFFF : it->second.textColor;
}

/* SetBkMode (win32) */
int WINAPI SetBkMode(HDC hdc, int mode) {
  auto it = ui().dcs.find(hdc);
  // 0 signals failure, as it is neither TRANSPARENT nor OPAQUE.
  if (it == ui().dcs.end()) return 0;
  int old = it->second.bkMode;
  it->second.bkMode = mode;
  return old;
}

/* DrawTextA (win32) */
int WINAPI DrawTextA(HDC hdc, LPCSTR lpchText, int cchText, LPRECT lprc, UINT format) {
  auto it = ui().dcs.find(hdc);
  if (it == ui().dcs.end() || !lpchText || !lprc) return 0;
  // A negative count means the text ends at its terminator; otherwise exactly that many characters
  // are read.
  std::string text = cchText < 0 ? std::string(lpchText) : std::string(lpchText, static_cast<std::size_t>(cchText));
  it->second.drawn.push_back(DrawnText{text, *lprc, it->second.textColor, format});
  return 16;  // the height of one line of the dialog font
}

/* DrawIcon (win32) */
BOOL WINAPI DrawIcon(HDC hDC, int X, int Y, HICON hIcon) {
  auto it = ui().dcs.find(hDC);
  if (it == ui().dcs.end() || !hIcon) return FALSE;
  // Icons go into the same list as text, so the drawing order is kept. Icon 101 drawn at 10, 20 is
  // recorded as "[icon 101, 32 x 32]" in the rectangle 10, 20, 42, 52.
  it->second.drawn.push_back(DrawnText{"[" + describeIcon(hIcon) + "]", RECT{X, Y, X + 32, Y + 32}, 0, 0});
  return TRUE;
}

/* OffsetRect (win32) */
BOOL WINAPI OffsetRect(LPRECT lprc, int dx, int dy) {
  if (!lprc) return FALSE;
  lprc->left += dx;
  lprc->right += dx;
  lprc->top += dy;
  lprc->bottom += dy;
  return TRUE;
}

/* PtInRect (win32) */
BOOL WINAPI PtInRect(const RECT* lprc, POINT pt) {
  // The right and bottom edges lie outside: with left 10 and right 42, x 41 is in and x 42 is not.
  // An empty rectangle therefore contains no point.
  return lprc && pt.x >= lprc->left && pt.x < lprc->right && pt.y >= lprc->top && pt.y < lprc->bottom ? TRUE
                                                                                                          : FALSE;
}
