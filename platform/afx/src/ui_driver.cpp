/*
 * Operates dialogs from a test as a user would: it finds a window by title, posts clicks, keys and
 * selections to it, and waits for the owning thread to go idle. Control ids refer to current_,
 * which waitWindow or use must set beforehand. Waits for a condition run through waitUntil, with
 * limits in the machine's time, and failures go to fail, which throws UiError with a drawing of
 * the screen. Message boxes are collected by waitMessageBox and closed through answer.
 */
#include "afx/ui_driver.h"

#include <algorithm>
#include <cctype>

#include "platform/machine/machine.h"

namespace afx::test {

namespace {

using win32::user::windowState;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string kindOf(HWND h) {
  auto s = windowState(h);
  return s ? lower(s->className) : "";
}

}  // namespace

UiDriver::UiDriver() : UiDriver(Options{}) {}

UiDriver::UiDriver(Options options) : options_(options) {
  // The hook gives no answer of its own, which leaves the boxes for waitMessageBox and answer.
  win32::user::setMessageBoxHook([](const MessageBoxSeen&) -> std::optional<int> { return std::nullopt; });
}

UiDriver::~UiDriver() {
  // The driver may outlive its machine; the hook is cleared only while there is a current machine
  // that is not being torn down.
  if (machine::Machine::currentOrNull() && !machine::Machine::current().tearingDown())
    win32::user::clearMessageBoxHook();
}

// This must not return: callers go on to use iterators and handles that they have just found to be
// missing, and control has no return value after it.
void UiDriver::fail(const std::string& what) const {
  std::string report = what + "\n";
  if (current_) report += renderWindow(current_);
  report += "screen:\n" + renderScreen();
  report += machine::Machine::current().describeThreads();
  throw UiError(report);
}

HWND UiDriver::findWindow(const std::string& title) const {
  for (HWND h : win32::user::topLevelWindows()) {
    auto s = windowState(h);
    // The title must match exactly and the window must be visible; among several matches the first
    // in the system's list is taken.
    if (s && s->text == title && (s->style & WS_VISIBLE)) return h;
  }
  return nullptr;
}

HWND UiDriver::waitWindow(const std::string& title, std::optional<machine::Time> limit) {
  HWND found = nullptr;
  waitUntil([&] { return (found = findWindow(title)) != nullptr; }, "a window \"" + title + "\"", limit);
  // Reached only when the window was found. After a timeout the exception leaves current_ as it
  // was.
  current_ = found;
  return found;
}

void UiDriver::waitGone(HWND hwnd, std::optional<machine::Time> limit) {
  waitUntil([&] { return !IsWindow(hwnd); }, "the window to close", limit);
}

UiDriver& UiDriver::use(HWND window) {
  current_ = window;
  return *this;
}

void UiDriver::waitUntil(const std::function<bool()>& done, const std::string& what,
                         std::optional<machine::Time> limit) {
  auto& m = machine::Machine::current();
  machine::Time deadline = m.now() + limit.value_or(options_.limit);
  for (;;) {
    // The count is taken before the test. A change that arrives between the test and the wait then
    // differs from it and is not slept through.
    std::uint64_t seen = win32::user::changeCount();
    if (done()) return;
    // The deadline is checked after the condition, so even a limit of zero tests it once, and a
    // condition met at the last moment still counts.
    if (m.now() >= deadline) fail("timed out after " + std::to_string(machine::toMilliseconds(limit.value_or(options_.limit))) +
                                  " ms of machine time waiting for " + what);
    win32::user::waitForChange(seen, deadline - m.now(), "UiDriver");
  }
}

void UiDriver::settleThread(DWORD threadId, std::optional<machine::Time> limit) {
  waitUntil([&] { return win32::user::threadIdle(threadId); }, "the window's thread to take the input", limit);
}

void UiDriver::settle(std::optional<machine::Time> limit) {
  // A window that has closed in the meantime leaves nothing to wait for and is no failure here.
  if (!current_ || !IsWindow(current_)) return;
  settleThread(windowState(current_)->threadId, limit);
}

HWND UiDriver::control(int id) const {
  if (!current_ || !IsWindow(current_)) fail("no current window for control " + std::to_string(id));
  // Controls of property pages sit one level down.
  if (HWND h = GetDlgItem(current_, id)) return h;
  // Two pages may use the same control id, so visible children are searched before hidden ones.
  // The hidden ones still count, which lets a test read a control on a page that is not in front.
  for (HWND child : win32::user::childWindows(current_))
    if (IsWindowVisible(child))
      if (HWND h = GetDlgItem(child, id)) return h;
  for (HWND child : win32::user::childWindows(current_))
    if (HWND h = GetDlgItem(child, id)) return h;
  fail("no control " + std::to_string(id) + " in \"" + title() + "\"");
}

HWND UiDriver::reachableControl(int id, const char* action) const {
  // An unknown id has already failed in control; what is tested here is whether a user could get
  // at the control now.
  HWND h = control(id);
  if (!win32::user::reachable(h)) {
    auto s = windowState(h);
    bool hidden = !IsWindowVisible(h);
    fail(std::string("cannot ") + action + " control " + std::to_string(id) + " \"" + s->text + "\" in \"" + title() +
         "\": it is " + (hidden ? "hidden" : "disabled"));
  }
  return h;
}

void UiDriver::click(int id) {
  HWND h = reachableControl(id, "click");
  if (kindOf(h) != "button") fail("control " + std::to_string(id) + " in \"" + title() + "\" is not a button");
  // The thread is noted before the click, because the click may close the window and its state
  // could not be read afterwards.
  DWORD thread = windowState(h)->threadId;
  // The click is posted: a sent one would not return while a modal dialog opened by it is running.
  PostMessageA(h, BM_CLICK, 0, 0);
  settleThread(thread, std::nullopt);
}

void UiDriver::pick(int id, const std::string& item) {
  HWND h = reachableControl(id, "pick in");
  auto s = windowState(h);
  if (lower(s->className) != "combobox") fail("control " + std::to_string(id) + " in \"" + title() + "\" is not a combo box");
  auto it = std::find(s->items.begin(), s->items.end(), item);
  if (it == s->items.end()) {
    std::string list;
    for (const auto& i : s->items) list += (list.empty() ? "" : ", ") + i;
    fail("combo box " + std::to_string(id) + " in \"" + title() + "\" has no item \"" + item + "\" (items: " + list + ")");
  }
  // As the list does for a person: the selection, then the notification.
  PostMessageA(h, CB_SETCURSEL, static_cast<WPARAM>(it - s->items.begin()), 0);
  // CB_SETCURSEL does not notify the parent by itself, so the message is added here. Posted
  // second, it finds the new selection in place when the parent reads it.
  PostMessageA(s->parent, WM_COMMAND, MAKEWPARAM(s->id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(h));
  settleThread(s->threadId, std::nullopt);
}

void UiDriver::type(int id, const std::string& text) {
  HWND h = reachableControl(id, "type into");
  auto s = windowState(h);
  if (lower(s->className) != "edit") fail("control " + std::to_string(id) + " in \"" + title() + "\" is not an edit");
  if (s->style & ES_READONLY) fail("edit " + std::to_string(id) + " in \"" + title() + "\" is read-only");
  // The range 0 to -1 selects the whole text, so typing replaces the old contents and does not
  // append to them. The messages are sent with a time limit, so that a thread that has stopped
  // responding ends in a failure and not in a hang.
  DWORD_PTR ignored = 0;
  UINT limitMs = static_cast<UINT>(machine::toMilliseconds(options_.limit));
  if (!SendMessageTimeoutA(h, EM_SETSEL, 0, -1, SMTO_NORMAL, limitMs, &ignored) ||
      !SendMessageTimeoutA(h, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(text.c_str()), SMTO_NORMAL, limitMs,
                           &ignored))
    fail("the thread of \"" + title() + "\" did not take the typing");
  settleThread(s->threadId, std::nullopt);
}

void UiDriver::check(int id, bool on) {
  // The click toggles, so it is made only when the state differs. The second look catches a dialog
  // that refused or reverted the change.
  if (checked(id) != on) click(id);
  if (checked(id) != on) fail("check box " + std::to_string(id) + " in \"" + title() + "\" did not change");
}

void UiDriver::key(UINT vk, const std::vector<int>& modifiers, int id) {
  // Id 0 sends the key to the current window itself and not to a control.
  HWND target = id ? reachableControl(id, "press a key at") : current_;
  if (!win32::user::reachable(target)) fail("\"" + title() + "\" takes no input now");
  win32::user::postKey(target, vk, modifiers);
  settleThread(windowState(target)->threadId, std::nullopt);
}

void UiDriver::pressEnter() { key(VK_RETURN); }
void UiDriver::pressEsc() { key(VK_ESCAPE); }

void UiDriver::closeBox() { systemCommand(SC_CLOSE); }

void UiDriver::systemCommand(UINT command) {
  if (!current_ || !win32::user::reachable(current_)) fail("\"" + title() + "\" takes no input now");
  auto s = windowState(current_);
  auto items = win32::user::menuItems(GetSystemMenu(current_, FALSE));
  // The command must be present and enabled in the window's system menu, as it must be for a user.
  // closeBox comes this way too and fails on a window whose Close item is greyed.
  auto it = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.id == command; });
  if (it == items.end()) fail("the system menu of \"" + title() + "\" has no command " + std::to_string(command));
  if (it->flags & (MF_GRAYED | MF_DISABLED)) fail("\"" + it->text + "\" is greyed in the system menu of \"" + title() + "\"");
  PostMessageA(current_, WM_SYSCOMMAND, command, 0);
  settleThread(s->threadId, std::nullopt);
}

void UiDriver::clickTab(int id, int index) {
  HWND h = reachableControl(id, "click a tab of");
  // The rectangle starts out empty, and a width of zero afterwards is taken to mean that there is
  // no such tab.
  RECT r{};
  if (!SendMessageTimeoutA(h, TCM_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&r), SMTO_NORMAL,
                           static_cast<UINT>(machine::toMilliseconds(options_.limit)), nullptr) ||
      r.right == r.left)
    fail("tab control " + std::to_string(id) + " in \"" + title() + "\" has no tab " + std::to_string(index));
  POINT at{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  SetCursorPos(at.x, at.y);
  PostMessageA(h, WM_LBUTTONDOWN, 0, MAKELPARAM(at.x, at.y));
  settleThread(windowState(h)->threadId, std::nullopt);
}

std::string UiDriver::title() const {
  auto s = windowState(current_);
  return s ? s->text : "";
}

// These readers report the state at the moment of the call and do not wait. After input that
// another thread handles later, use waitText or waitUntil first. An unknown id fails in control
// before any state is read.
std::string UiDriver::text(int id) const { return windowState(control(id))->text; }
bool UiDriver::enabled(int id) const { return IsWindowEnabled(control(id)) != FALSE; }
bool UiDriver::visible(int id) const { return IsWindowVisible(control(id)) != FALSE; }
bool UiDriver::checked(int id) const { return windowState(control(id))->check == BST_CHECKED; }
std::vector<std::string> UiDriver::items(int id) const { return windowState(control(id))->items; }
int UiDriver::position(int id) const { return windowState(control(id))->pos; }
std::vector<int> UiDriver::positions(int id) const { return windowState(control(id))->positions; }
int UiDriver::tabSelection(int id) const { return windowState(control(id))->curSel; }
bool UiDriver::waitCursor() const { return win32::user::waitCursorShown(); }

std::string UiDriver::tabTooltip(int id, int index) const {
  auto tab = windowState(control(id));
  RECT r{index * 100, 0, index * 100 + 100, 20};  // the tab control's item rectangles
  // The middle of the tab stands in for the mouse: index 2 covers 200 to 300, so the point is
  // (250, 10). The text comes from the first tool that belongs to this tab control and contains
  // that point.
  POINT at{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  auto tips = windowState(tab->toolTips);
  // Without a tooltip window, or while it is switched off, a user would see nothing, so the text
  // is empty.
  if (!tips || !tips->tipsActive) return "";
  for (const auto& tool : tips->tools)
    if (tool.owner == tab->handle && PtInRect(&tool.rect, at)) return tool.text;
  return "";
}

std::vector<win32::user::DrawnText> UiDriver::tabDrawing(int id, int index) const {
  auto tab = windowState(control(id));
  if (index < 0 || static_cast<std::size_t>(index) >= tab->tabs.size())
    fail("tab control " + std::to_string(id) + " has no tab " + std::to_string(index));
  return tab->tabs[static_cast<std::size_t>(index)].drawn;
}

std::vector<std::string> UiDriver::systemMenu() const {
  std::vector<std::string> out;
  for (const auto& i : win32::user::menuItems(windowState(current_)->systemMenu))
    out.push_back(i.flags & MF_SEPARATOR ? "-" : i.text);
  return out;
}

MessageBoxSeen UiDriver::waitMessageBox(std::optional<machine::Time> limit) {
  MessageBoxSeen found;
  waitUntil(
      [&] {
        for (const auto& b : win32::user::openMessageBoxes())
          if (!handedOut_.count(b.hwnd)) {
            found = b;
            return true;
          }
        return false;
      },
      "a message box", limit);
  handedOut_.insert(found.hwnd);
  return found;
}

void UiDriver::answer(const MessageBoxSeen& box, int button) {
  if (!IsWindow(box.hwnd)) fail("the message box \"" + box.text + "\" is no longer open");
  if (!win32::user::answerMessageBox(box.hwnd, button))
    fail("the message box \"" + box.text + "\" has no button " + std::to_string(button) + "\n" + renderWindow(box.hwnd));
  // Waiting for the box to go keeps later steps from running while it is still on the screen.
  waitGone(box.hwnd);
}

MessageBoxSeen UiDriver::answerNext(int button, std::optional<machine::Time> limit) {
  MessageBoxSeen box = waitMessageBox(limit);
  answer(box, button);
  return box;
}

void UiDriver::waitText(int id, const std::string& text, std::optional<machine::Time> limit) {
  // The control is looked up once and must exist already. If it is destroyed during the wait the
  // condition stays false, and the call ends at the time limit.
  HWND h = control(id);
  waitUntil([&] { return IsWindow(h) && windowState(h)->text == text; },
            "control " + std::to_string(id) + " to read \"" + text + "\"", limit);
}

}  // namespace afx::test
