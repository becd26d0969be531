// Default window and dialog handling, dialog keys, and the built-in
// controls: buttons, edits, statics, combo boxes, progress bars, tab
// controls and tooltips. Each keeps its state in the window table, where the
// UI driver reads what a person would see.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/machine/machine.h"
#include "win32/sysinfo.h"
#include "win32/user.h"

namespace win32::user {

namespace {

// Going through unsigned char matters because std::tolower is undefined for negative values, and a
// plain char above 127 may be negative.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The capacity counts the terminator, so at most capacity - 1 characters are copied and the result
// is always terminated. With capacity 5 and "abcdefg", four characters and a NUL are written and 4
// is returned. A null buffer or zero capacity writes nothing and returns 0.
LRESULT copyText(const std::string& text, WPARAM capacity, LPARAM buffer) {
  auto* out = reinterpret_cast<char*>(buffer);
  if (!out || capacity == 0) return 0;
  std::size_t n = std::min<std::size_t>(text.size(), capacity - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return static_cast<LRESULT>(n);
}

// The send is synchronous, so the parent's handler runs before this returns and may destroy h. The
// control procedures therefore call it as their last step and don't touch their WindowState
// pointer afterwards. A control without a parent notifies nobody.
void notifyParent(HWND h, UINT code) {
  WindowState* w = liveWindow(h);
  if (!w || !w->parent) return;
  SendMessageA(w->parent, WM_COMMAND, MAKEWPARAM(w->id, code), reinterpret_cast<LPARAM>(h));
}

void changedLook(HWND h) {
  invalidate(h);
  noteChange();
}

// The rectangle of tab i: every tab is 100 pixels wide and 20 high.
RECT tabRect(int i) { return RECT{i * 100, 0, i * 100 + 100, 20}; }

// With notify set, the parent is asked first through TCN_SELCHANGING, and a nonzero answer keeps
// the old tab. Only then does curSel move, and TCN_SELCHANGE follows, so a handler for that
// message already reads the new selection. An index out of range fails before anything is sent.
bool selectTab(HWND h, int index, bool notify) {
  WindowState* w = liveWindow(h);
  if (!w || index < 0 || index >= static_cast<int>(w->tabs.size())) return false;
  HWND parent = w->parent;
  NMHDR hdr{h, static_cast<UINT_PTR>(w->id), TCN_SELCHANGING};
  if (notify && parent && SendMessageA(parent, WM_NOTIFY, hdr.idFrom, reinterpret_cast<LPARAM>(&hdr)) != 0)
    return false;
  // The parent's handler may have destroyed the control, so the pointer from before the send can't
  // be reused and has to be looked up again.
  if (!(w = liveWindow(h))) return false;
  w->curSel = index;
  changedLook(h);
  if (notify && parent) {
    hdr.code = TCN_SELCHANGE;
    SendMessageA(parent, WM_NOTIFY, hdr.idFrom, reinterpret_cast<LPARAM>(&hdr));
  }
  return true;
}

// Rebuilds the record of drawn text for each tab. Ordinary tabs get one centred text entry.
// Owner-drawn tabs with a parent are painted by that parent through WM_DRAWITEM, and whatever it
// drew on the DC becomes the record.
void paintTabs(HWND h) {
  WindowState* w = liveWindow(h);
  if (!w) return;
  bool ownerDraw = (w->style & TCS_OWNERDRAWFIXED) != 0;
  std::size_t count = w->tabs.size();
  for (std::size_t i = 0; i < count; ++i) {
    // The WM_DRAWITEM handler of the previous round may have destroyed the control or removed
    // tabs, so both the window and the index are checked again on each pass. The count taken
    // before the loop is only an upper bound.
    if (!(w = liveWindow(h)) || i >= w->tabs.size()) return;
    RECT rect = tabRect(static_cast<int>(i));
    if (!ownerDraw || !w->parent) {
      w->tabs[i].drawn = {DrawnText{w->tabs[i].text, rect, GetSysColor(COLOR_BTNTEXT), DT_CENTER}};
      continue;
    }
    HDC dc = GetDC(h);
    DRAWITEMSTRUCT dis{ODT_TAB,
                       static_cast<UINT>(w->id),
                       static_cast<UINT>(i),
                       ODA_DRAWENTIRE,
                       static_cast<int>(i) == w->curSel ? UINT{ODS_SELECTED} : 0u,
                       h,
                       dc,
                       rect,
                       static_cast<ULONG_PTR>(w->tabs[i].param)};
    SendMessageA(w->parent, WM_DRAWITEM, dis.CtlID, reinterpret_cast<LPARAM>(&dis));
    // What the parent drew is collected while the DC is still held, then stored only if the window
    // and this tab outlived the handler.
    std::vector<DrawnText> drawn = drawnOn(dc);
    ReleaseDC(h, dc);
    if ((w = liveWindow(h)) && i < w->tabs.size()) w->tabs[i].drawn = std::move(drawn);
  }
  noteChange();
}

}  // namespace

/* buttonProc (win32) */
LRESULT CALLBACK buttonProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  WindowState* w = liveWindow(h);
  if (!w) return 0;
  // The type is a value within the masked bits, not a set of flags, so it is compared with ==
  // throughout. It is read once here, before any message changes the style.
  DWORD type = w->style & BS_TYPEMASK;
  switch (msg) {
    case BM_GETCHECK: return w->check;
    case BM_SETCHECK:
      w->check = static_cast<int>(wp);
      changedLook(h);
      return 0;
    case BM_GETSTATE: return w->check;
    case BM_SETSTATE: return 0;
    case BM_SETSTYLE:
      // Only the low 16 bits, which hold the button styles, are replaced. The high word with the
      // general window styles, such as WS_DISABLED, stays as it was.
      w->style = (w->style & ~static_cast<DWORD>(0xFFFF)) | LOWORD(wp);
      changedLook(h);
      return 0;
    case BM_CLICK:
      // A person's click: disabled buttons take none.
      if (w->style & WS_DISABLED) return 0;
      if (type == BS_AUTOCHECKBOX) w->check = w->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
      // Cycles unchecked, checked, indeterminate and back: 0, 1, 2, 0.
      if (type == BS_AUTO3STATE) w->check = (w->check + 1) % 3;
      // Every auto radio button under the same parent is cleared first, this one included, and
      // then this one is checked. That order leaves exactly one checked, even when the clicked
      // button was already on.
      if (type == BS_AUTORADIOBUTTON) {
        for (HWND sibling : childWindows(w->parent))
          if (WindowState* s = liveWindow(sibling);
              s && lower(s->className) == "button" && (s->style & BS_TYPEMASK) == BS_AUTORADIOBUTTON)
            s->check = BST_UNCHECKED;
        if (!(w = liveWindow(h))) return 0;
        w->check = BST_CHECKED;
      }
      // A group box takes no clicks, so it leaves before the repaint and before the parent hears
      // BN_CLICKED.
      if (type == BS_GROUPBOX) return 0;
      changedLook(h);
      // The check state is already updated when the parent is told, so its handler can read the
      // new value with BM_GETCHECK.
      notifyParent(h, BN_CLICKED);
      return 0;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

/* editProc (win32) */
LRESULT CALLBACK editProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  WindowState* w = liveWindow(h);
  if (!w) return 0;
  auto length = static_cast<DWORD>(w->text.size());
  switch (msg) {
    case WM_SETTEXT:
      // The default procedure stores the text. The window is then looked up again, and the
      // selection returns to 0 because the old offsets belonged to the previous text.
      DefWindowProcA(h, msg, wp, lp);
      if ((w = liveWindow(h))) w->selStart = w->selEnd = 0;
      notifyParent(h, EN_CHANGE);
      return TRUE;
    // Zero means no practical limit and is stored as the largest allowed value. The limit is
    // applied in EM_REPLACESEL; WM_SETTEXT can store longer text.
    case EM_LIMITTEXT: w->limitText = wp ? static_cast<UINT>(wp) : 0x7FFFFFFEu; return 0;
    case EM_GETLIMITTEXT: return w->limitText;
    case EM_SETSEL: {
      auto start = static_cast<LONG>(wp);
      auto end = static_cast<LONG>(lp);
      // A negative start drops the selection and leaves the caret at its old end, whatever the end
      // argument says. This must be tested before the clamping below.
      if (start < 0) {
        w->selStart = w->selEnd;
        return 0;
      }
      // A negative end means the end of the text, so 0 and -1 select everything. Both ends are
      // then clamped to the length and put in order: 7 and 3 in a ten-character text are stored as
      // 3 and 7, which keeps selStart <= selEnd.
      if (end < 0 || static_cast<DWORD>(end) > length) end = static_cast<LONG>(length);
      if (static_cast<DWORD>(start) > length) start = static_cast<LONG>(length);
      w->selStart = static_cast<DWORD>(std::min(start, end));
      w->selEnd = static_cast<DWORD>(std::max(start, end));
      return 0;
    }
    case EM_GETSEL:
      if (wp) *reinterpret_cast<DWORD*>(wp) = w->selStart;
      if (lp) *reinterpret_cast<DWORD*>(lp) = w->selEnd;
      return MAKELONG(w->selStart, w->selEnd);
    case EM_REPLACESEL: {
      std::string insert = lp ? reinterpret_cast<const char*>(lp) : "";
      // Both offsets are clamped to the current length because substr throws when its start lies
      // past the end of the string.
      DWORD start = std::min(w->selStart, length);
      DWORD end = std::min(std::max(w->selEnd, start), length);
      // Room is the limit less what remains once the selection is removed. With limit 10, length 8
      // and selection 2 to 5, five characters remain and five may be inserted. Comparing before
      // subtracting keeps the unsigned result from wrapping when the text already exceeds the
      // limit.
      std::size_t room = w->limitText > length - (end - start) ? w->limitText - (length - (end - start)) : 0;
      // Text that is too long is cut to fit and not refused; the beep tells the person that
      // something was dropped.
      if (insert.size() > room) {
        insert.resize(room);
        MessageBeep(0);
      }
      w->text = w->text.substr(0, start) + insert + w->text.substr(end);
      // The selection collapses to a caret just after the inserted text, so repeated replacements
      // append one after another.
      w->selStart = w->selEnd = start + static_cast<DWORD>(insert.size());
      changedLook(h);
      notifyParent(h, EN_CHANGE);
      return 0;
    }
    case EM_SETREADONLY:
      if (wp)
        w->style |= ES_READONLY;
      else
        w->style &= ~static_cast<DWORD>(ES_READONLY);
      changedLook(h);
      return TRUE;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

/* staticProc (win32) */
LRESULT CALLBACK staticProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  WindowState* w = liveWindow(h);
  if (!w) return 0;
  switch (msg) {
    case STM_SETICON: {
      // The icon shares the bigIcon slot with WM_SETICON and ICON_BIG in the default procedure.
      // The previous handle goes back to the caller.
      HICON old = w->bigIcon;
      w->bigIcon = reinterpret_cast<HICON>(wp);
      changedLook(h);
      return reinterpret_cast<LRESULT>(old);
    }
    case STM_GETICON: return reinterpret_cast<LRESULT>(w->bigIcon);
  }
  return DefWindowProcA(h, msg, wp, lp);
}

/* comboBoxProc (win32) */
LRESULT CALLBACK comboBoxProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  WindowState* w = liveWindow(h);
  if (!w) return 0;
  auto count = static_cast<int>(w->items.size());
  // Keeps curSel and the window text in step, so WM_GETTEXT, answered by the default procedure,
  // returns the selected item. The index must be valid or negative; a negative one clears the
  // text. The parent isn't notified.
  auto select = [&](int index) {
    w->curSel = index;
    w->text = index >= 0 ? w->items[static_cast<std::size_t>(index)] : "";
    changedLook(h);
  };
  // Searches from the item after `start`, wrapping, without regard to case.
  auto search = [&](WPARAM start, const char* text, bool exact) -> int {
    if (!text || count == 0) return CB_ERR;
    std::string wanted = lower(text);
    int first = static_cast<int>(static_cast<LONG>(start));
    for (int k = 1; k <= count; ++k) {
      // With three items and start 2, the order is 0, 1, 2, so the start item itself is tried
      // last. A start of -1 begins at item 0.
      int i = ((first < 0 ? -1 : first) + k) % count;
      std::string item = lower(w->items[static_cast<std::size_t>(i)]);
      // The inexact search matches a prefix: "ap" finds "Apple". An item shorter than the wanted
      // text can't match.
      if (exact ? item == wanted : item.compare(0, wanted.size(), wanted) == 0) return i;
    }
    return CB_ERR;
  };
  switch (msg) {
    case CB_ADDSTRING: {
      std::string item = lp ? reinterpret_cast<const char*>(lp) : "";
      // Unsorted lists append. Sorted ones insert before the first item that is greater without
      // regard to case, so equal items keep their order of arrival. Adding "Banana" to "Apple",
      // "cherry" gives index 1.
      auto at = w->items.end();
      if (w->style & CBS_SORT)
        at = std::find_if(w->items.begin(), w->items.end(), [&](const std::string& x) { return lower(x) > lower(item); });
      // The index is taken before the insert, which invalidates the iterator.
      auto index = static_cast<int>(at - w->items.begin());
      w->items.insert(at, item);
      // Keeps the selection on the same item when something is inserted at or before it: selection
      // 2 becomes 3 after an insert at 1. With no selection, curSel is -1 and never passes the
      // test.
      if (w->curSel >= index) ++w->curSel;
      changedLook(h);
      return index;
    }
    case CB_INSERTSTRING: {
      int index = static_cast<int>(static_cast<LONG>(wp));
      if (index > count) return CB_ERR;
      // A negative index appends, and unlike CB_ADDSTRING this ignores CBS_SORT. An index equal to
      // the count is also a valid append.
      if (index < 0) index = count;
      w->items.insert(w->items.begin() + index, lp ? reinterpret_cast<const char*>(lp) : "");
      if (w->curSel >= index) ++w->curSel;
      changedLook(h);
      return index;
    }
    case CB_DELETESTRING: {
      int index = static_cast<int>(wp);
      if (index < 0 || index >= count) return CB_ERR;
      w->items.erase(w->items.begin() + index);
      // Deleting the selected item clears the selection and the text. Deleting an earlier one
      // shifts the index down so that it still names the same item.
      if (w->curSel == index) select(-1);
      else if (w->curSel > index) --w->curSel;
      changedLook(h);
      // The count was taken before the erase, so this is the number of items left.
      return count - 1;
    }
    case CB_RESETCONTENT:
      w->items.clear();
      select(-1);
      return CB_OKAY;
    case CB_GETCOUNT: return count;
    case CB_GETCURSEL: return w->curSel;
    case CB_SETCURSEL: {
      int index = static_cast<int>(static_cast<LONG>(wp));
      if (index < 0 || index >= count) {
        select(-1);
        return CB_ERR;
      }
      select(index);
      return index;
    }
    case CB_GETLBTEXT: {
      int index = static_cast<int>(wp);
      if (index < 0 || index >= count || !lp) return CB_ERR;
      const std::string& item = w->items[static_cast<std::size_t>(index)];
      // No capacity comes with this message, so the caller's buffer must hold the item and its
      // terminator: the CB_GETLBTEXTLEN result plus one.
      std::memcpy(reinterpret_cast<char*>(lp), item.c_str(), item.size() + 1);
      return static_cast<LRESULT>(item.size());
    }
    case CB_GETLBTEXTLEN: {
      int index = static_cast<int>(wp);
      if (index < 0 || index >= count) return CB_ERR;
      return static_cast<LRESULT>(w->items[static_cast<std::size_t>(index)].size());
    }
    case CB_FINDSTRING: return search(wp, reinterpret_cast<const char*>(lp), false);
    case CB_FINDSTRINGEXACT: return search(wp, reinterpret_cast<const char*>(lp), true);
    case CB_SELECTSTRING: {
      int index = search(wp, reinterpret_cast<const char*>(lp), false);
      // A failed search leaves the current selection and text untouched, unlike CB_SETCURSEL with
      // a bad index, which clears them.
      if (index != CB_ERR) select(index);
      return index;
    }
    case CB_SHOWDROPDOWN: return TRUE;
    case CB_LIMITTEXT: w->limitText = static_cast<UINT>(wp); return TRUE;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

/* progressProc (win32) */
LRESULT CALLBACK progressProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  WindowState* w = liveWindow(h);
  if (!w) return 0;
  // All position changes pass through here. The position is clamped to the range, whichever way
  // round its limits are, and only a real change is added to positions and repainted. The previous
  // position is returned, as PBM_SETPOS and PBM_DELTAPOS need.
  auto moveTo = [&](int pos) -> LRESULT {
    int old = w->pos;
    w->pos = std::clamp(pos, std::min(w->rangeLow, w->rangeHigh), std::max(w->rangeLow, w->rangeHigh));
    if (w->pos != old) {
      w->positions.push_back(w->pos);
      changedLook(h);
    }
    return old;
  };
  switch (msg) {
    case PBM_SETRANGE: {
      LRESULT old = MAKELRESULT(w->rangeLow, w->rangeHigh);
      w->rangeLow = LOWORD(lp);
      w->rangeHigh = HIWORD(lp);
      // Moving to the current position pulls it into the new range: at 80, a change from 0-100 to
      // 0-50 moves it to 50 and records that.
      moveTo(w->pos);
      return old;
    }
    case PBM_SETRANGE32: {
      // The old limits are packed into 16 bits each, so larger ones are cut here; PBM_GETRANGE
      // returns them whole.
      LRESULT old = MAKELRESULT(w->rangeLow, w->rangeHigh);
      w->rangeLow = static_cast<int>(static_cast<LONG>(wp));
      w->rangeHigh = static_cast<int>(static_cast<LONG>(lp));
      moveTo(w->pos);
      return old;
    }
    case PBM_GETRANGE:
      return static_cast<LRESULT>(wp ? std::min(w->rangeLow, w->rangeHigh) : std::max(w->rangeLow, w->rangeHigh));
    case PBM_SETPOS: return moveTo(static_cast<int>(static_cast<LONG>(wp)));
    case PBM_DELTAPOS: return moveTo(w->pos + static_cast<int>(static_cast<LONG>(wp)));
    case PBM_SETSTEP: {
      int old = w->step;
      w->step = static_cast<int>(static_cast<LONG>(wp));
      return old;
    }
    case PBM_STEPIT: {
      int next = w->pos + w->step;
      // A step past the top wraps by the overshoot: in 0-100 with step 10, 95 goes to 105 and then
      // to 5. PBM_DELTAPOS stops at the limit instead.
      if (next > w->rangeHigh) next = w->rangeLow + (next - w->rangeHigh);
      return moveTo(next);
    }
    case PBM_GETPOS: return w->pos;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

/* tabControlProc (win32) */
LRESULT CALLBACK tabControlProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  WindowState* w = liveWindow(h);
  if (!w) return 0;
  auto count = static_cast<int>(w->tabs.size());
  switch (msg) {
    case TCM_GETITEMCOUNT: return count;
    case TCM_INSERTITEMA: {
      auto* item = reinterpret_cast<const TCITEMA*>(lp);
      // An index past the end appends and a negative one inserts at the front, so no index is
      // refused.
      int index = std::clamp(static_cast<int>(wp), 0, count);
      if (!item) return -1;
      TabItem tab;
      if ((item->mask & TCIF_TEXT) && item->pszText) tab.text = item->pszText;
      if (item->mask & TCIF_PARAM) tab.param = item->lParam;
      w->tabs.insert(w->tabs.begin() + index, tab);
      // The first tab inserted becomes the selected one without notifying the parent. Later
      // inserts at or before the selection shift it, so it stays on the same tab.
      if (w->curSel < 0) w->curSel = 0;
      else if (w->curSel >= index && count > 0) ++w->curSel;
      changedLook(h);
      return index;
    }
    case TCM_GETITEMA:
    case TCM_SETITEMA: {
      auto* item = reinterpret_cast<TCITEMA*>(lp);
      int index = static_cast<int>(wp);
      if (!item || index < 0 || index >= count) return FALSE;
      TabItem& tab = w->tabs[static_cast<std::size_t>(index)];
      if (msg == TCM_GETITEMA) {
        if ((item->mask & TCIF_TEXT) && item->pszText && item->cchTextMax > 0)
          copyText(tab.text, static_cast<WPARAM>(item->cchTextMax), reinterpret_cast<LPARAM>(item->pszText));
        if (item->mask & TCIF_PARAM) item->lParam = tab.param;
        return TRUE;
      }
      if ((item->mask & TCIF_TEXT) && item->pszText) tab.text = item->pszText;
      if (item->mask & TCIF_PARAM) tab.param = item->lParam;
      changedLook(h);
      return TRUE;
    }
    case TCM_DELETEITEM: {
      int index = static_cast<int>(wp);
      if (index < 0 || index >= count) return FALSE;
      w->tabs.erase(w->tabs.begin() + index);
      if (w->curSel >= static_cast<int>(w->tabs.size())) w->curSel = static_cast<int>(w->tabs.size()) - 1;
      changedLook(h);
      return TRUE;
    }
    case TCM_DELETEALLITEMS:
      w->tabs.clear();
      w->curSel = -1;
      changedLook(h);
      return TRUE;
    case TCM_GETITEMRECT: {
      int index = static_cast<int>(wp);
      if (index < 0 || index >= count || !lp) return FALSE;
      *reinterpret_cast<RECT*>(lp) = tabRect(index);
      return TRUE;
    }
    case TCM_GETCURSEL:
    case TCM_GETCURFOCUS: return w->curSel;
    case TCM_SETCURSEL:
    case TCM_SETCURFOCUS: {
      int old = w->curSel;
      int index = static_cast<int>(wp);
      if (index < 0 || index >= count) return -1;
      // Setting the selection by message changes it without asking or telling the parent. Only
      // clicks and arrow keys go through selectTab with its notifications.
      w->curSel = index;
      changedLook(h);
      return old;
    }
    case TCM_HITTEST: {
      auto* info = reinterpret_cast<TCHITTESTINFO*>(lp);
      if (!info) return -1;
      for (int i = 0; i < count; ++i) {
        RECT r = tabRect(i);
        // PtInRect leaves out the right and bottom edges, so neighbouring tabs never both match: x
        // = 99 is tab 0 and x = 100 is tab 1.
        if (PtInRect(&r, info->pt)) {
          info->flags = TCHT_ONITEM;
          return i;
        }
      }
      info->flags = TCHT_NOWHERE;
      return -1;
    }
    case TCM_SETTOOLTIPS: w->toolTips = reinterpret_cast<HWND>(wp); return 0;
    case TCM_GETTOOLTIPS: return reinterpret_cast<LRESULT>(w->toolTips);
    case WM_LBUTTONDOWN: {
      if (w->style & WS_DISABLED) return 0;
      // The casts to SHORT keep the sign, so a point left of or above the control stays negative
      // and hits no tab.
      TCHITTESTINFO info{{static_cast<SHORT>(LOWORD(lp)), static_cast<SHORT>(HIWORD(lp))}, 0};
      int hit = static_cast<int>(tabControlProc(h, TCM_HITTEST, 0, reinterpret_cast<LPARAM>(&info)));
      // A click on the tab already selected sends no notifications.
      if (hit >= 0 && hit != w->curSel) selectTab(h, hit, true);
      return 0;
    }
    case WM_KEYDOWN:
      // selectTab may let the parent destroy the control. The next test then stops at wp, which
      // can't be both keys, before it reads w again.
      if (wp == VK_LEFT && w->curSel > 0) selectTab(h, w->curSel - 1, true);
      if (wp == VK_RIGHT && w->curSel + 1 < count) selectTab(h, w->curSel + 1, true);
      return 0;
    case WM_PAINT: paintTabs(h); return 0;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

/* toolTipProc (win32) */
LRESULT CALLBACK toolTipProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  WindowState* w = liveWindow(h);
  if (!w) return 0;
  auto* info = reinterpret_cast<TOOLINFOA*>(lp);
  // A tool is identified by its owner window and id together. A null info matches nothing, so the
  // messages that use this need no null check of their own. If a pair was added twice, the first
  // entry is found.
  auto findTool = [&]() {
    return std::find_if(w->tools.begin(), w->tools.end(),
                        [&](const ToolTip& t) { return info && t.owner == info->hwnd && t.id == info->uId; });
  };
  switch (msg) {
    case TTM_ADDTOOLA: {
      if (!info) return FALSE;
      ToolTip tool{info->hwnd, info->uId, info->rect, ""};
      // With LPSTR_TEXTCALLBACKA there is no text to copy yet, so the stored text stays empty.
      if (info->lpszText && info->lpszText != LPSTR_TEXTCALLBACKA) {
        // A pointer value that fits in 16 bits is a string resource id, not an address, and must
        // be loaded from hinst; reading it as text would fault.
        if (IS_INTRESOURCE(info->lpszText)) {
          char text[1024];
          LoadStringA(info->hinst, static_cast<UINT>(reinterpret_cast<ULONG_PTR>(info->lpszText)), text, sizeof text);
          tool.text = text;
        } else {
          tool.text = info->lpszText;
        }
      }
      // With this flag the id is a window handle, and that window's rectangle, in screen
      // coordinates, replaces the one supplied. It is measured once, so later moves of the window
      // don't update it.
      if (info->uFlags & TTF_IDISHWND) GetWindowRect(reinterpret_cast<HWND>(info->uId), &tool.rect);
      w->tools.push_back(tool);
      noteChange();
      return TRUE;
    }
    case TTM_DELTOOLA:
      if (auto it = findTool(); it != w->tools.end()) w->tools.erase(it);
      return 0;
    case TTM_NEWTOOLRECTA:
      if (auto it = findTool(); it != w->tools.end()) it->rect = info->rect;
      return 0;
    case TTM_GETTOOLINFOA: {
      auto it = findTool();
      if (it == w->tools.end()) return FALSE;
      info->rect = it->rect;
      if (info->lpszText && info->lpszText != LPSTR_TEXTCALLBACKA && !IS_INTRESOURCE(info->lpszText))
        std::strcpy(info->lpszText, it->text.c_str());
      return TRUE;
    }
    case TTM_SETMAXTIPWIDTH: {
      int old = w->maxTipWidth;
      w->maxTipWidth = static_cast<int>(static_cast<LONG>(lp));
      return old;
    }
    case TTM_GETMAXTIPWIDTH: return w->maxTipWidth;
    case TTM_SETDELAYTIME:
      // Keeps the index into delays within range. WPARAM is unsigned, so a negative value arrives
      // as a huge one and is turned away too.
      if (wp > TTDT_INITIAL) return 0;
      w->delays[wp] = static_cast<SHORT>(LOWORD(lp));
      return 0;
    case TTM_ACTIVATE: w->tipsActive = wp != 0; return 0;
    case TTM_RELAYEVENT: ++w->relayed; return 0;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

/* dialogClassProc (win32) */
LRESULT CALLBACK dialogClassProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) { return DefDlgProcA(h, msg, wp, lp); }

}  // namespace win32::user

using namespace win32::user;

/* DefWindowProcA (win32) */
LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  // The control procedures end here for messages they don't handle, so text, icons and closing
  // work alike for all of them. An unknown or dead window answers 0.
  WindowState* w = liveWindow(hWnd);
  if (!w) return 0;
  switch (Msg) {
    case WM_SETTEXT:
      w->text = lParam ? reinterpret_cast<const char*>(lParam) : "";
      changedLook(hWnd);
      return TRUE;
    case WM_GETTEXT: return copyText(w->text, wParam, lParam);
    case WM_GETTEXTLENGTH: return static_cast<LRESULT>(w->text.size());
    case WM_CLOSE: DestroyWindow(hWnd); return 0;
    case WM_SYSCOMMAND:
      // The platform uses the low four bits of the command itself, so they are masked off before
      // comparing.
      switch (wParam & 0xFFF0) {
        case SC_CLOSE: SendMessageA(hWnd, WM_CLOSE, 0, 0); return 0;
        case SC_MINIMIZE: ShowWindow(hWnd, SW_MINIMIZE); return 0;
        case SC_RESTORE: ShowWindow(hWnd, SW_RESTORE); return 0;
        case SC_MAXIMIZE: ShowWindow(hWnd, SW_MAXIMIZE); return 0;
      }
      return 0;
    case WM_SYSKEYDOWN:
      if (wParam == VK_F4) {
        // Alt+F4 in a control has to close its top-level window, so this climbs past every
        // WS_CHILD window. The close then goes through WM_SYSCOMMAND and WM_CLOSE, where the
        // window's own procedure can step in.
        HWND top = hWnd;
        while (GetWindowLongA(top, GWL_STYLE) & WS_CHILD) top = GetParent(top);
        SendMessageA(top, WM_SYSCOMMAND, SC_CLOSE, 0);
      }
      return 0;
    case WM_SETICON: {
      // The reference picks the slot once, so the old handle can be read and the new one stored in
      // the same place. Any value other than ICON_BIG means the small icon.
      HICON& slot = wParam == ICON_BIG ? w->bigIcon : w->smallIcon;
      HICON old = slot;
      slot = reinterpret_cast<HICON>(lParam);
      noteChange();
      return reinterpret_cast<LRESULT>(old);
    }
    case WM_GETICON: return reinterpret_cast<LRESULT>(wParam == ICON_BIG ? w->bigIcon : w->smallIcon);
    case WM_ERASEBKGND:
    case WM_ICONERASEBKGND: return 1;
    case WM_SETCURSOR:
      // The question climbs from parent to parent for as long as each one leaves it to the
      // default, and a window without a parent answers 0.
      if (w->parent) return SendMessageA(w->parent, WM_SETCURSOR, wParam, lParam);
      return 0;
    case WM_CONTEXTMENU:
      if (w->parent) return SendMessageA(w->parent, WM_CONTEXTMENU, wParam, lParam);
      return 0;
  }
  return 0;
}

/* DefDlgProcA (win32) */
LRESULT WINAPI DefDlgProcA(HWND hDlg, UINT Msg, WPARAM wParam, LPARAM lParam) {
  WindowState* w = liveWindow(hDlg);
  if (!w) return 0;
  switch (Msg) {
    case WM_CLOSE: {
      // The close box is the Cancel button, unless that one is greyed.
      HWND cancel = GetDlgItem(hDlg, IDCANCEL);
      if (cancel && !IsWindowEnabled(cancel))
        MessageBeep(0);
      else
        PostMessageA(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
      return 0;
    }
    case DM_GETDEFID: {
      // An id set through DM_SETDEFID wins over the button styles; only without one is the first
      // BS_DEFPUSHBUTTON child used. DC_HASDEFID in the high word tells a found id from the plain
      // 0 for none.
      if (w->defId) return MAKELRESULT(w->defId, DC_HASDEFID);
      for (HWND c : childWindows(hDlg))
        if (WindowState* cw = liveWindow(c);
            cw && lower(cw->className) == "button" && (cw->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
          return MAKELRESULT(cw->id, DC_HASDEFID);
      return 0;
    }
    case DM_SETDEFID: {
      UINT old = w->defId;
      w->defId = static_cast<UINT>(wParam);
      for (HWND c : childWindows(hDlg)) {
        WindowState* cw = liveWindow(c);
        if (!cw || lower(cw->className) != "button") continue;
        DWORD type = cw->style & BS_TYPEMASK;
        // BS_PUSHBUTTON is 0, so OR-ing in the default style is enough to promote a plain button,
        // and clearing the type bits below demotes the old one. Other button types are left alone.
        if (static_cast<UINT>(cw->id) == wParam && type == BS_PUSHBUTTON) cw->style |= BS_DEFPUSHBUTTON;
        if (static_cast<UINT>(cw->id) == old && static_cast<UINT>(cw->id) != wParam && type == BS_DEFPUSHBUTTON)
          cw->style &= ~static_cast<DWORD>(BS_TYPEMASK);
      }
      noteChange();
      return TRUE;
    }
  }
  return DefWindowProcA(hDlg, Msg, wParam, lParam);
}

/* IsDialogMessageA (win32) */
BOOL WINAPI IsDialogMessageA(HWND hDlg, LPMSG lpMsg) {
  // TRUE tells the message loop that the message has been dealt with and must not be dispatched
  // again. FALSE, for a message outside this dialog, leaves it to the loop.
  if (!lpMsg || !IsWindow(hDlg)) return FALSE;
  if (lpMsg->hwnd != hDlg && !IsChild(hDlg, lpMsg->hwnd)) return FALSE;
  if (lpMsg->message == WM_KEYDOWN) {
    switch (lpMsg->wParam) {
      case VK_RETURN: {
        // Enter presses the default button even when it is greyed, as on
        // the platform.
        LRESULT def = SendMessageA(hDlg, DM_GETDEFID, 0, 0);
        // When the dialog reports no default button, Enter counts as IDOK, even if no such control
        // exists; the handle sent is then null.
        int id = HIWORD(def) == DC_HASDEFID ? LOWORD(def) : IDOK;
        SendMessageA(hDlg, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(hDlg, id)));
        return TRUE;
      }
      case VK_ESCAPE:
        SendMessageA(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(hDlg, IDCANCEL)));
        return TRUE;
      case VK_TAB: return TRUE;
    }
  }
  // Everything else is translated and dispatched here on the caller's behalf, which is why the
  // result is still TRUE.
  TranslateMessage(lpMsg);
  DispatchMessageA(lpMsg);
  return TRUE;
}
