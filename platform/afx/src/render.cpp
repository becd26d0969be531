// Dialogs drawn as text, for the front end and for failing tests.
#include <algorithm>
#include <cctype>
#include <sstream>

#include "afx/ui_driver.h"

namespace afx::test {

namespace {

using win32::user::WindowState;

// The conversion to unsigned char matters: tolower is undefined for negative values, which a plain
// char can hold.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A text in quotes with its line breaks as "\n". (Not named quoted: for a
// non-const string std::quoted is the better match and escapes nothing.)
std::string shown(const std::string& text) {
  std::string out = "\"";
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

std::string kind(const WindowState& s) {
  std::string cls = lower(s.className);
  // The button type is one number in the low style bits, not a set of flags, so it is masked out
  // and compared whole.
  DWORD type = s.style & BS_TYPEMASK;
  if (cls == "button") {
    if (type == BS_GROUPBOX) return "group";
    if (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE) return "check";
    if (type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON) return "radio";
    return type == BS_DEFPUSHBUTTON ? "default button" : "button";
  }
  if (cls == "edit") return "edit";
  if (cls == "static") return "static";
  if (cls == "combobox") return "combo";
  if (cls == PROGRESS_CLASSA) return "progress";
  if (cls == "systabcontrol32") return "tab";
  if (cls == WC_DIALOG) return "page";
  return cls;
}

// Writes one line for the window, then its children two spaces further in. Depth 0 gets the title
// line, deeper levels lines such as [1] default button "OK" disabled. A handle without a window
// state prints nothing.
void renderInto(std::ostringstream& out, HWND h, int depth) {
  auto s = win32::user::windowState(h);
  if (!s) return;
  std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  if (depth == 0) {
    out << (s->messageBox ? "message box " : "window ") << shown(s->text);
    if (s->style & WS_DISABLED) out << " disabled";
    if (s->style & WS_MINIMIZE) out << " minimized";
    if (GetForegroundWindow() == h) out << " foreground";
    out << "\n";
  } else {
    std::string k = kind(*s);
    out << indent << "[" << s->id << "] " << k;
    if (k == "check" || k == "radio") out << (s->check == BST_CHECKED ? " [x]" : " [ ]");
    if (k == "progress") {
      out << " " << s->pos << " (" << s->rangeLow << ".." << s->rangeHigh << ")";
    } else if (k == "tab") {
      for (std::size_t i = 0; i < s->tabs.size(); ++i) {
        // The selected tab is starred: three tabs with the second selected give "tab General |
        // Users* | Log".
        out << (i ? " |" : "") << " " << s->tabs[i].text << (static_cast<int>(i) == s->curSel ? "*" : "");
        const auto& drawn = s->tabs[i].drawn;
        // The text drawn last decides whether a tab counts as grey; a tab with no recorded drawing
        // gets no mark.
        if (!drawn.empty() && drawn.back().color == GetSysColor(COLOR_GRAYTEXT)) out << " (grey)";
      }
    } else if (k != "page") {
      out << " " << shown(s->text);
    }
    if (k == "combo" && !s->items.empty()) {
      out << " of";
      for (const auto& i : s->items) out << " " << shown(i);
    }
    if (s->style & WS_DISABLED) out << " disabled";
    // This is the control's own flag. On a hidden page the page is marked hidden, while its
    // controls are marked only if they are hidden themselves.
    if (!(s->style & WS_VISIBLE)) out << " hidden";
    if ((s->style & ES_READONLY) && k == "edit") out << " read-only";
    out << "\n";
  }
  for (HWND c : win32::user::childWindows(h)) renderInto(out, c, depth + 1);
}

}  // namespace

std::string renderWindow(HWND hwnd) {
  std::ostringstream out;
  renderInto(out, hwnd, 0);
  return out.str();
}

std::string renderScreen() {
  std::string out;
  // Hidden top-level windows are left out here, though renderWindow will draw one when asked for
  // it.
  for (HWND h : win32::user::topLevelWindows())
    if (IsWindowVisible(h)) out += renderWindow(h);
  return out;
}

}  // namespace afx::test
