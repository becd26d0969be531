// The window table and the message queues. One table serves every simulated
// process; each window belongs to the thread that made it, and only that
// thread runs its procedure. A send to another thread's window waits until
// the owner's message loop (or its own waiting send) serves it.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>

#include "platform/machine/machine.h"
#include "platform/win32/objects.h"
#include "win32/sysinfo.h"
#include "win32/user.h"

namespace win32::user {

namespace {

// Simulates windows and their messages with one shared window table and a queue for each thread
// that needs one. Sends go through sendTo, which calls the procedure directly or queues the send
// for the owner; retrieve serves those sends before it hands out posted messages, quit, paints and
// timers. State changes call changed(), which lets a driver wait for the user interface to move. A
// window procedure may destroy windows, so code that runs after one should look the handle up
// again instead of keeping a Window pointer.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A waitable whose state is a question about the queue.
class QueueSignal : public machine::Waitable {
 public:
  explicit QueueSignal(std::function<bool()> test) : test_(std::move(test)) {}
  // Asks the queue afresh on each test instead of storing a state, so the signal stays on until
  // the queue has been emptied.
  bool signaledFor(const machine::Thread&) const override { return test_(); }
  bool satisfy(machine::Thread&) override { return false; }

 private:
  std::function<bool()> test_;
};

// One send to another thread. Sender and owner share it through a shared_ptr, so it outlives a
// sender that gave up waiting while the owner was still running it.
struct Sent {
  HWND hwnd = nullptr;
  UINT msg = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  std::function<LRESULT()> action;  // runs on the owner instead of the procedure
  LRESULT result = 0;
  bool done = false;
  machine::EventObject doneEvent{true, false};
};

struct Posted {
  MSG msg{};
  // The keys held when the message was posted; retrieve makes them the thread's key state when the
  // message is removed.
  std::vector<int> keys;
};

struct Timer {
  HWND hwnd = nullptr;
  UINT_PTR id = 0;
  machine::Time period = 0;
  machine::Time due = 0;
  TIMERPROC proc = nullptr;
};

// The message state of one thread. The two signals capture this, so a Queue must not be copied or
// moved; the table holds it behind a unique_ptr for that reason.
struct Queue {
  machine::Thread* thread = nullptr;
  std::deque<std::shared_ptr<Sent>> sent;
  std::deque<Posted> posted;
  bool quit = false;
  int quitCode = 0;
  std::vector<Timer> timers;
  std::vector<int> keysDown;
  // True while the thread sleeps inside retrieve with nothing to hand out; threadIdle reads it.
  bool waiting = false;
  int serving = 0;  // depth of sends from other threads being served
  // Wakes a thread that is itself waiting in a send, which may serve sends but must not take
  // posted messages.
  QueueSignal sentSignal{[this] { return !sent.empty(); }};
  QueueSignal inputSignal{[this] { return !sent.empty() || !posted.empty() || quit; }};
};

struct Window {
  WindowState s;
  WNDPROC proc = nullptr;
  LONG_PTR userData = 0;
  LONG_PTR msgResult = 0;
  machine::Thread* thread = nullptr;
  bool invalid = false;
  std::vector<HWND> children;
};

struct WindowClass {
  WNDPROC proc = nullptr;
  HICON icon = nullptr;
  HCURSOR cursor = nullptr;
};

class WindowTable {
 public:
  explicit WindowTable(machine::Machine& m) {
    // Cleans up after a thread that ends without destroying its windows.
    m.addThreadEndHook([this](machine::Thread& t) { threadEnded(t); });
    addClass("Button", buttonProc);
    addClass("Edit", editProc);
    addClass("Static", staticProc);
    addClass("ComboBox", comboBoxProc);
    addClass(PROGRESS_CLASSA, progressProc);
    addClass(WC_TABCONTROLA, tabControlProc);
    addClass(TOOLTIPS_CLASSA, toolTipProc);
    addClass(WC_DIALOG, dialogClassProc);
  }

  // Names are stored in lower case, which makes class lookup independent of case. Adding a name
  // again replaces its entry.
  void addClass(const std::string& name, WNDPROC proc) { classes[lower(name)] = WindowClass{proc}; }

  Window* find(HWND h) {
    auto it = windows.find(h);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // Creates the queue on first use, so a thread can receive messages before it has made a call
  // that needs one.
  Queue& queueOf(machine::Thread& t) {
    auto& q = queues[&t];
    if (!q) {
      q = std::make_unique<Queue>();
      q->thread = &t;
    }
    return *q;
  }
  Queue& myQueue() { return queueOf(*machine::Thread::current()); }

  // The counter is raised before the pulse. A waiter compares counts, so a change that falls
  // between its look and its wait is still noticed.
  void changed() {
    ++changes;
    changeEvent.pulse();
  }

  std::map<HWND, std::unique_ptr<Window>> windows;
  // activate() moves a window to the front and makeWindow inserts new ones there; FindWindowA and
  // GetWindow depend on this order.
  std::vector<HWND> zOrder;  // top-level windows, topmost first
  std::map<machine::Thread*, std::unique_ptr<Queue>> queues;
  std::map<std::string, WindowClass> classes;
  // Grows by 4 for each window and is not reset, so a destroyed window's handle is not handed out
  // again soon.
  std::uintptr_t nextHandle = 0x10010;
  UINT_PTR nextTimerId = 1;
  HWND foreground = nullptr;
  HWND focus = nullptr;
  std::uint64_t changes = 0;
  machine::EventObject changeEvent{true, false};

 private:
  void threadEnded(machine::Thread& t) {
    // Handles are gathered first because forget() erases from the map this loop walks.
    std::vector<HWND> gone;
    for (auto& [h, w] : windows)
      if (w->thread == &t) gone.push_back(h);
    for (HWND h : gone) forget(h);
    auto it = queues.find(&t);
    if (it == queues.end()) return;
    // Senders waiting on this thread get 0, as on the platform.
    for (auto& s : it->second->sent) {
      // The result keeps its initial 0. The waiting sender shares ownership of the entry, so
      // erasing the queue below does not pull it away.
      s->done = true;
      s->doneEvent.set();
    }
    queues.erase(it);
    changed();
  }

 public:
  // Takes a window out of the table without any message.
  void forget(HWND h) {
    Window* w = find(h);
    if (!w) return;
    if (w->s.parent)
      if (Window* p = find(w->s.parent)) std::erase(p->children, h);
    for (auto& [other, ow] : windows)
      if (ow->s.lastActivePopup == h) ow->s.lastActivePopup = nullptr;
    std::erase(zOrder, h);
    if (foreground == h) foreground = nullptr;
    if (focus == h) focus = nullptr;
    for (auto& [t, q] : queues) {
      std::erase_if(q->timers, [h](const Timer& x) { return x.hwnd == h; });
      std::erase_if(q->posted, [h](const Posted& p) { return p.msg.hwnd == h; });
    }
    windows.erase(h);
  }
};

WindowTable& table() { return machine::Machine::current().service<WindowTable>(); }

// Climbs the parent links to the window without a parent. An unknown handle, or a chain with a
// missing ancestor, gives null.
HWND topLevelOf(HWND h) {
  auto& t = table();
  Window* w = t.find(h);
  while (w && w->s.parent) {
    h = w->s.parent;
    w = t.find(h);
  }
  return w ? h : nullptr;
}

LRESULT callProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Window* w = table().find(h);
  if (!w) return 0;
  // Copied before the call, because the procedure may destroy the window and w with it.
  WNDPROC proc = w->proc;
  return proc ? proc(h, msg, wp, lp) : DefWindowProcA(h, msg, wp, lp);
}

void serveSent(Queue& q) {
  while (!q.sent.empty()) {
    auto s = q.sent.front();
    // Taken off the queue before it runs. The procedure may send messages itself and so enter this
    // function again, and the entry must not be served twice.
    q.sent.pop_front();
    ++q.serving;
    LRESULT r = 0;
    if (s->action)
      r = s->action();
    else if (table().find(s->hwnd))
      r = callProc(s->hwnd, s->msg, s->wParam, s->lParam);
    --q.serving;
    s->result = r;
    // Result and flag are set before the event, so a sender that wakes finds both ready.
    s->done = true;
    s->doneEvent.set();
  }
}

// Sends to the owner of `h`: a direct call on the same thread, else a queued
// send served by the owner while the sender serves sends made to it.
std::optional<LRESULT> sendTo(HWND h, UINT msg, WPARAM wp, LPARAM lp, std::function<LRESULT()> action,
                              std::optional<machine::Time> limit) {
  auto& t = table();
  Window* w = t.find(h);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return std::nullopt;
  }
  machine::Thread* self = machine::Thread::current();
  machine::Thread* owner = w->thread;
  // A call on the same thread runs at once and ignores the limit, since nothing is waited for.
  if (owner == self) return action ? action() : callProc(h, msg, wp, lp);
  auto s = std::make_shared<Sent>();
  s->hwnd = h;
  s->msg = msg;
  s->wParam = wp;
  s->lParam = lp;
  s->action = std::move(action);
  Queue& target = t.queueOf(*owner);
  target.sent.push_back(s);
  // The owner may be sleeping in its message loop or inside a send of its own, so both signals are
  // notified.
  target.sentSignal.notify();
  target.inputSignal.notify();
  auto& m = machine::Machine::current();
  std::optional<machine::Time> deadline;
  if (limit) deadline = m.now() + *limit;
  while (!s->done) {
    Queue& mine = table().myQueue();
    // Waiting on the thread's own sends as well prevents a deadlock: if A sends to B and B's
    // procedure sends back to A, A wakes, serves B's message, and then waits on for its own
    // answer.
    machine::Waitable* objects[] = {&s->doneEvent, &mine.sentSignal};
    std::optional<machine::Time> left;
    // The time left is worked out again on each turn, so serving other sends does not extend the
    // limit. A deadline already passed gives 0 instead of wrapping.
    if (deadline) left = *deadline > m.now() ? *deadline - m.now() : 0;
    auto r = m.wait(objects, false, left, false, "SendMessage");
    if (r.kind == machine::WaitResult::Kind::Timeout && !s->done) {
      // Takes the send back if the owner has not started it. The owner's queue is looked up again
      // because the thread may have ended. A send already being served is no longer queued; it
      // runs to its end and its result is dropped.
      auto qit = table().queues.find(owner);
      if (qit != table().queues.end()) std::erase(qit->second->sent, s);
      SetLastError(ERROR_TIMEOUT);
      return std::nullopt;
    }
    serveSent(table().myQueue());
  }
  return s->result;
}

// Brings a top-level window to the front and makes it the foreground window. A child, null or
// unknown handle is ignored, so callers pass the result of topLevelOf() unchecked.
void activate(HWND h) {
  auto& t = table();
  Window* w = t.find(h);
  if (!w || w->s.parent) return;
  std::erase(t.zOrder, h);
  t.zOrder.insert(t.zOrder.begin(), h);
  t.foreground = h;
  // The top owner remembers its last active pop-up.
  HWND root = h;
  // Walks up the owners. If A owns B and B owns C, activating C makes A remember C. Activating A
  // makes A remember itself, which replaces the old pop-up.
  for (Window* o = w; o && o->s.owner; o = t.find(o->s.owner)) root = o->s.owner;
  if (Window* r = t.find(root)) r->s.lastActivePopup = h;
  t.changed();
}

bool matches(const MSG& msg, HWND filter, UINT low, UINT high) {
  // A window filter also admits messages for its descendants. Thread messages have no window, so a
  // window filter leaves them out.
  if (filter && msg.hwnd != filter && !IsChild(filter, msg.hwnd)) return false;
  // 0 and 0 mean no range; otherwise both ends are included.
  if (low == 0 && high == 0) return true;
  return msg.message >= low && msg.message <= high;
}

// The heart of GetMessage and PeekMessage: sent messages first, then posted
// ones, WM_QUIT, paints, and timers last, as on the platform.
BOOL retrieve(LPMSG out, HWND filter, UINT low, UINT high, bool remove, bool wait) {
  auto& m = machine::Machine::current();
  for (;;) {
    Queue& q = table().myQueue();
    // Sends are served on each turn, even when the caller only peeks or filters. This is what lets
    // other threads' sends finish.
    serveSent(q);
    auto& t = table();
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
      if (!matches(it->msg, filter, low, high)) continue;
      *out = it->msg;
      if (remove) {
        // Read before the erase below destroys the entry. A message posted without keys clears the
        // key state.
        q.keysDown = it->keys;
        q.posted.erase(it);
      }
      return TRUE;
    }
    // WM_QUIT comes after matching posted messages, so those posted before PostQuitMessage are
    // still delivered. The filters do not apply to it.
    if (q.quit) {
      *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0, GetTickCount(), {0, 0}};
      if (remove) q.quit = false;
      return TRUE;
    }
    for (auto& [h, w] : t.windows) {
      if (w->thread != q.thread || !w->invalid) continue;
      MSG paint{h, WM_PAINT, 0, 0, GetTickCount(), {0, 0}};
      if (!matches(paint, filter, low, high)) continue;
      *out = paint;
      // The flag is cleared here, not when the window paints. If it stayed set, each retrieval
      // would return the same paint and timers would not get their turn.
      if (remove) w->invalid = false;
      return TRUE;
    }
    machine::Time now = m.now();
    std::optional<machine::Time> next;
    for (auto& timer : q.timers) {
      MSG tick{timer.hwnd, WM_TIMER, timer.id, reinterpret_cast<LPARAM>(timer.proc), GetTickCount(), {0, 0}};
      if (!matches(tick, filter, low, high)) continue;
      if (timer.due <= now) {
        *out = tick;
        // Counted from now, not from the old due time, so missed ticks do not pile up. A timer
        // with period 10 that was due at 100 and is taken at 135 fires next at 145.
        if (remove) timer.due = now + timer.period;
        return TRUE;
      }
      // The earliest due time among the timers that match the filter bounds the sleep below;
      // without one the sleep has no time limit.
      if (!next || timer.due < *next) next = timer.due;
    }
    if (!wait) return FALSE;
    // Set before changed(), so a driver woken by the change already sees this thread as idle.
    q.waiting = true;
    t.changed();
    std::optional<machine::Time> timeout;
    if (next) timeout = *next - now;
    m.waitOne(q.inputSignal, timeout, "GetMessage");
    // The wait may end through a message or a due timer. Nothing is assumed about which; the loop
    // starts over and checks in the usual order.
    table().myQueue().waiting = false;
  }
}

// Creates the window record on the calling thread without sending it any message. A procedure
// passed in overrides the class's own.
HWND makeWindow(DWORD exStyle, const std::string& className, const std::string& text, DWORD style, RECT rect,
                HWND parentOrOwner, int id, WNDPROC proc) {
  auto& t = table();
  auto cls = t.classes.find(lower(className));
  if (cls == t.classes.end()) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  // A child needs a living parent. A top-level window may have no owner, but a given owner must
  // exist.
  if ((style & WS_CHILD) && !t.find(parentOrOwner)) {
    SetLastError(parentOrOwner ? ERROR_INVALID_WINDOW_HANDLE : ERROR_NOT_CHILD_WINDOW);
    return nullptr;
  }
  if (!(style & WS_CHILD) && parentOrOwner && !t.find(parentOrOwner)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  auto w = std::make_unique<Window>();
  HWND h = reinterpret_cast<HWND>(t.nextHandle);
  t.nextHandle += 4;
  machine::Thread* self = machine::Thread::current();
  // Called for its side effect: from here on the thread has a queue, so PostThreadMessageA can
  // reach it.
  t.queueOf(*self);
  w->thread = self;
  w->proc = proc ? proc : cls->second.proc;
  w->s.handle = h;
  w->s.className = className;
  w->s.text = text;
  w->s.style = style;
  w->s.exStyle = exStyle;
  w->s.rect = rect;
  w->s.threadId = self->id();
  w->s.processId = self->process().id();
  // The button type is a number inside the masked bits, not a set of flags, so the masked value is
  // compared as a whole.
  if (lower(className) == "button" && (style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) w->s.defId = id;
  if (style & WS_CHILD) {
    w->s.parent = parentOrOwner;
    w->s.id = id;
    t.find(parentOrOwner)->children.push_back(h);
  } else {
    // A child given as owner is replaced by its top-level window, so an owner is a top-level
    // window at the time of creation.
    w->s.owner = parentOrOwner ? topLevelOf(parentOrOwner) : nullptr;
    t.zOrder.insert(t.zOrder.begin(), h);
  }
  // A visible window starts out in need of painting.
  w->invalid = (style & WS_VISIBLE) != 0;
  // The window must be in the table before activate(), which finds it by handle. After the move w
  // is empty.
  t.windows[h] = std::move(w);
  if ((style & WS_VISIBLE) && !(style & WS_CHILD)) activate(h);
  t.changed();
  return h;
}

// Destroys in a fixed order: owned pop-ups, WM_DESTROY to the window, then its children, and last
// WM_NCDESTROY. Each step can run a procedure that destroys more windows, so handles are collected
// beforehand and looked up again at each step.
void destroyTree(HWND h) {
  auto& t = table();
  // Owned pop-ups go first, then the window and its children.
  std::vector<HWND> owned;
  for (auto& [other, w] : t.windows)
    if (w->s.owner == h) owned.push_back(other);
  for (HWND o : owned) DestroyWindow(o);
  // Destroying a pop-up can run code that destroys the owner as well; then nothing is left to do.
  if (!t.find(h)) return;
  callProc(h, WM_DESTROY, 0, 0);
  Window* w = table().find(h);
  std::vector<HWND> children = w ? w->children : std::vector<HWND>{};
  for (HWND c : children)
    if (table().find(c)) destroyTree(c);
  callProc(h, WM_NCDESTROY, 0, 0);
  HWND owner = nullptr;
  if (Window* gone = table().find(h)) owner = gone->s.owner;
  // Read before forget(), which clears the foreground. The owner then takes over, so closing a
  // pop-up returns to the window behind it.
  bool wasForeground = table().foreground == h;
  table().forget(h);
  if (wasForeground && owner) activate(owner);
  table().changed();
}

// Runs `action` on the owner thread of `h` (a send when it is another's).
LRESULT onOwner(HWND h, std::function<LRESULT()> action) {
  // The message is only a placeholder; the action is run in place of the procedure. A window that
  // does not exist gives 0.
  auto r = sendTo(h, WM_NULL, 0, 0, std::move(action), std::nullopt);
  return r.value_or(0);
}

}  // namespace

// --- state for the class library and the UI driver

std::optional<WindowState> windowState(HWND hwnd) {
  Window* w = table().find(hwnd);
  if (!w) return std::nullopt;
  return w->s;
}

// Gives a pointer into the table for changing the state in place. It ends with the window, so do
// not keep it across a call that may destroy windows, and call noteChange() if a waiting driver
// should see the edit.
WindowState* liveWindow(HWND hwnd) {
  Window* w = table().find(hwnd);
  return w ? &w->s : nullptr;
}

std::vector<HWND> topLevelWindows() { return table().zOrder; }

std::vector<HWND> childWindows(HWND parent) {
  Window* w = table().find(parent);
  return w ? w->children : std::vector<HWND>{};
}

// True if the window and all its ancestors are visible and enabled, so that input could reach it.
// A disabled dialog makes its buttons unreachable. A missing window or ancestor gives false.
bool reachable(HWND hwnd) {
  for (Window* w = table().find(hwnd); w; w = w->s.parent ? table().find(w->s.parent) : nullptr) {
    if (!(w->s.style & WS_VISIBLE) || (w->s.style & WS_DISABLED)) return false;
    if (!w->s.parent) return true;
  }
  return false;
}

HWND createWindow(DWORD exStyle, const std::string& className, const std::string& text, DWORD style, RECT rect,
                  HWND parentOrOwner, int id, WNDPROC proc) {
  return makeWindow(exStyle, className, text, style, rect, parentOrOwner, id, proc);
}

// Empty until EndDialog has been called, so that a dialog result of 0 can be told from a dialog
// still running.
std::optional<INT_PTR> dialogEndResult(HWND dialog) {
  Window* w = table().find(dialog);
  if (!w || !w->s.dialogEnded) return std::nullopt;
  return w->s.dialogResult;
}

// A thread is idle when it sleeps in retrieve and has no sent, posted or quit message left. A
// thread without a queue counts as idle.
bool threadIdle(DWORD threadId) {
  for (auto& [t, q] : table().queues)
    if (t->id() == threadId) return q->waiting && q->sent.empty() && q->posted.empty() && !q->quit;
  return true;
}

std::uint64_t changeCount() { return table().changes; }

// Waits until the counter differs from seen. Take changeCount() before starting the action to be
// observed: a change that happens before this call then returns true at once instead of being
// missed.
bool waitForChange(std::uint64_t seen, std::uint64_t limitTicks, const char* what) {
  auto& m = machine::Machine::current();
  machine::Time deadline = m.now() + limitTicks;
  // Loops because a wake-up alone proves nothing; only a changed counter ends the wait with
  // success.
  while (table().changes == seen) {
    if (m.now() >= deadline) return false;
    m.waitOne(table().changeEvent, deadline - m.now(), what);
  }
  return true;
}

void noteChange() { table().changed(); }

void invalidate(HWND hwnd) {
  if (Window* w = table().find(hwnd)) w->invalid = true;
}

// Posts a key press with its modifier keys. Alt among them turns it into WM_SYSKEYDOWN. The
// modifiers travel with the message, and GetKeyState reports them once the owner has removed it
// from the queue.
BOOL postKey(HWND hwnd, UINT vk, const std::vector<int>& modifiers) {
  auto& t = table();
  Window* w = t.find(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  bool alt = std::find(modifiers.begin(), modifiers.end(), VK_MENU) != modifiers.end();
  Queue& q = t.queueOf(*w->thread);
  q.posted.push_back(Posted{MSG{hwnd, alt ? UINT{WM_SYSKEYDOWN} : UINT{WM_KEYDOWN}, vk, 1, GetTickCount(), {0, 0}},
                            modifiers});
  q.inputSignal.notify();
  return TRUE;
}

}  // namespace win32::user

using namespace win32::user;

/* RegisterClassA (win32) */
ATOM WINAPI RegisterClassA(const WNDCLASSA* lpWndClass) {
  if (!lpWndClass || !lpWndClass->lpszClassName || !lpWndClass->lpfnWndProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto& t = table();
  std::string name = lower(lpWndClass->lpszClassName);
  // Built-in classes are in the same map, so their names cannot be registered again, in whatever
  // case they are written.
  if (t.classes.count(name)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  t.classes[name] = WindowClass{lpWndClass->lpfnWndProc, lpWndClass->hIcon, lpWndClass->hCursor};
  // The number follows the size of the map after insertion. The eight built-in classes come first,
  // so the first class registered gets 0xC009. Nothing here looks a class up by this value.
  return static_cast<ATOM>(0xC000 + t.classes.size());
}

/* CreateWindowExA (win32) */
HWND WINAPI CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X, int Y,
                            int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE, LPVOID) {
  // Classes are found by name, so an atom in place of a string is refused before it could be read
  // as a pointer.
  if (!lpClassName || IS_INTRESOURCE(lpClassName)) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  RECT rect{X, Y, X + nWidth, Y + nHeight};
  // The menu argument carries the control id for a child window; for a top-level window it is
  // ignored.
  int id = (dwStyle & WS_CHILD) ? static_cast<int>(reinterpret_cast<LONG_PTR>(hMenu)) : 0;
  return makeWindow(dwExStyle, lpClassName, lpWindowName ? lpWindowName : "", dwStyle, rect, hWndParent, id,
                    nullptr);
}

/* DestroyWindow (win32) */
BOOL WINAPI DestroyWindow(HWND hWnd) {
  Window* w = table().find(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // The destroy messages must run on the owning thread, so other threads are refused instead of
  // being queued.
  if (w->thread != machine::Thread::current()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  destroyTree(hWnd);
  return TRUE;
}

/* CallWindowProcA (win32) */
LRESULT WINAPI CallWindowProcA(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return lpPrevWndFunc ? lpPrevWndFunc(hWnd, Msg, wParam, lParam) : DefWindowProcA(hWnd, Msg, wParam, lParam);
}

/* GetWindowLongPtrA (win32) */
LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, int nIndex) {
  Window* w = table().find(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  switch (nIndex) {
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_ID: return w->s.id;
    // Goes through LONG, so a style with the top bit set, such as WS_POPUP, comes back negative.
    case GWL_STYLE: return static_cast<LONG>(w->s.style);
    case GWL_EXSTYLE: return static_cast<LONG>(w->s.exStyle);
    case GWLP_USERDATA: return w->userData;
    case DWLP_MSGRESULT: return w->msgResult;
  }
  SetLastError(ERROR_INVALID_INDEX);
  return 0;
}

/* SetWindowLongPtrA (win32) */
LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  Window* w = table().find(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Read before the change, since the old value is the result. An old value of 0 looks the same as
  // a failure.
  LONG_PTR old = GetWindowLongPtrA(hWnd, nIndex);
  switch (nIndex) {
    case GWLP_WNDPROC:
      // A procedure address has a meaning only inside its own process, so another process may not
      // replace it. The other values can be set from any process.
      if (w->thread->process().id() != machine::Process::current()->id()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
      }
      w->proc = reinterpret_cast<WNDPROC>(dwNewLong);
      break;
    case GWLP_ID: w->s.id = static_cast<int>(dwNewLong); break;
    case GWL_STYLE: w->s.style = static_cast<DWORD>(dwNewLong); break;
    case GWL_EXSTYLE: w->s.exStyle = static_cast<DWORD>(dwNewLong); break;
    case GWLP_USERDATA: w->userData = dwNewLong; break;
    case DWLP_MSGRESULT: w->msgResult = dwNewLong; break;
    default: SetLastError(ERROR_INVALID_INDEX); return 0;
  }
  table().changed();
  return old;
}

/* GetWindowLongA (win32) */
LONG WINAPI GetWindowLongA(HWND hWnd, int nIndex) { return static_cast<LONG>(GetWindowLongPtrA(hWnd, nIndex)); }

/* SetWindowLongA (win32) */
LONG WINAPI SetWindowLongA(HWND hWnd, int nIndex, LONG dwNewLong) {
  return static_cast<LONG>(SetWindowLongPtrA(hWnd, nIndex, dwNewLong));
}

/* GetClassNameA (win32) */
int WINAPI GetClassNameA(HWND hWnd, LPSTR lpClassName, int nMaxCount) {
  Window* w = table().find(hWnd);
  if (!w || !lpClassName || nMaxCount <= 0) {
    SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Leaves room for the terminator and returns the length without it: "Button" with room for 4
  // gives "But" and 3.
  std::size_t n = std::min<std::size_t>(w->s.className.size(), static_cast<std::size_t>(nMaxCount - 1));
  std::memcpy(lpClassName, w->s.className.data(), n);
  lpClassName[n] = '\0';
  return static_cast<int>(n);
}

/* GetWindowThreadProcessId (win32) */
DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
  Window* w = table().find(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (lpdwProcessId) *lpdwProcessId = w->s.processId;
  return w->s.threadId;
}

/* FindWindowA (win32) */
HWND WINAPI FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName) {
  auto& t = table();
  // Searches from the topmost window down, so the front one wins among equals. The class is
  // compared without case and the title exactly; a null argument matches everything.
  for (HWND h : t.zOrder) {
    Window* w = t.find(h);
    if (lpClassName && lower(w->s.className) != lower(lpClassName)) continue;
    if (lpWindowName && w->s.text != lpWindowName) continue;
    return h;
  }
  SetLastError(ERROR_SUCCESS);
  return nullptr;
}

/* GetLastActivePopup (win32) */
HWND WINAPI GetLastActivePopup(HWND hWnd) {
  Window* w = table().find(hWnd);
  if (!w) return nullptr;
  HWND popup = w->s.lastActivePopup;
  // A remembered pop-up that has since been hidden is passed over, and the window itself is the
  // answer, as it is when none is remembered.
  if (popup && IsWindowVisible(popup)) return popup;
  return hWnd;
}

/* GetParent (win32) */
HWND WINAPI GetParent(HWND hWnd) {
  Window* w = table().find(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  // A pop-up's "parent" is its owner, as on the platform.
  return w->s.parent ? w->s.parent : w->s.owner;
}

/* GetWindow (win32) */
HWND WINAPI GetWindow(HWND hWnd, UINT uCmd) {
  auto& t = table();
  Window* w = t.find(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  switch (uCmd) {
    case GW_OWNER: return w->s.owner;
    case GW_CHILD: return w->children.empty() ? nullptr : w->children.front();
    case GW_HWNDNEXT: {
      // Children are listed in creation order and top-level windows from the top down, so "next"
      // means created later for a child and lower for a top-level window.
      const std::vector<HWND>& siblings = w->s.parent ? t.find(w->s.parent)->children : t.zOrder;
      auto it = std::find(siblings.begin(), siblings.end(), hWnd);
      return (it == siblings.end() || it + 1 == siblings.end()) ? nullptr : *(it + 1);
    }
  }
  OutputDebugStringA("win32: GetWindow: relation not supported\n");
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return nullptr;
}

/* GetDesktopWindow (win32) */
HWND WINAPI GetDesktopWindow() { return nullptr; }

/* IsChild (win32) */
BOOL WINAPI IsChild(HWND hWndParent, HWND hWnd) {
  auto& t = table();
  // Climbs from the window to its ancestors, so deeper descendants count too. A window is not its
  // own child, and owners are not followed.
  for (Window* w = t.find(hWnd); w && w->s.parent; w = t.find(w->s.parent))
    if (w->s.parent == hWndParent) return TRUE;
  return FALSE;
}

/* EnumChildWindows (win32) */
BOOL WINAPI EnumChildWindows(HWND hWndParent, WNDENUMPROC lpEnumFunc, LPARAM lParam) {
  if (!lpEnumFunc) return FALSE;
  // Every descendant, depth first, as on the platform.
  std::vector<HWND> all;
  std::function<void(HWND)> collect = [&](HWND h) {
    for (HWND c : childWindows(h)) {
      all.push_back(c);
      collect(c);
    }
  };
  collect(hWndParent);
  for (HWND c : all)
    if (IsWindow(c) && !lpEnumFunc(c, lParam)) break;
  return TRUE;
}

/* IsWindow (win32) */
BOOL WINAPI IsWindow(HWND hWnd) { return table().find(hWnd) != nullptr; }

/* IsIconic (win32) */
BOOL WINAPI IsIconic(HWND hWnd) {
  Window* w = table().find(hWnd);
  return w && (w->s.style & WS_MINIMIZE) ? TRUE : FALSE;
}

/* IsWindowEnabled (win32) */
BOOL WINAPI IsWindowEnabled(HWND hWnd) {
  Window* w = table().find(hWnd);
  return w && !(w->s.style & WS_DISABLED) ? TRUE : FALSE;
}

/* EnableWindow (win32) */
BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable) {
  if (!IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Answers whether the window was disabled before.
  return static_cast<BOOL>(onOwner(hWnd, [hWnd, bEnable]() -> LRESULT {
    Window* w = table().find(hWnd);
    // The action may run later on another thread, so the window is looked up again instead of
    // captured.
    if (!w) return FALSE;
    bool wasDisabled = (w->s.style & WS_DISABLED) != 0;
    if (bEnable)
      w->s.style &= ~static_cast<DWORD>(WS_DISABLED);
    else
      w->s.style |= WS_DISABLED;
    // The window was already in the wanted state, so no WM_ENABLE is sent.
    if (wasDisabled == !bEnable) return wasDisabled;
    if (!bEnable && table().focus == hWnd) table().focus = nullptr;
    table().changed();
    callProc(hWnd, WM_ENABLE, bEnable ? TRUE : FALSE, 0);
    return wasDisabled;
  }));
}

/* IsWindowVisible (win32) */
BOOL WINAPI IsWindowVisible(HWND hWnd) {
  auto& t = table();
  // A window is visible only if its whole chain of parents is; its own style bit is not enough.
  for (Window* w = t.find(hWnd); w; w = w->s.parent ? t.find(w->s.parent) : nullptr) {
    if (!(w->s.style & WS_VISIBLE)) return FALSE;
    if (!w->s.parent) return TRUE;
  }
  return FALSE;
}

/* ShowWindow (win32) */
BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
  if (!IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Answers whether the window was visible before.
  return static_cast<BOOL>(onOwner(hWnd, [hWnd, nCmdShow]() -> LRESULT {
    Window* w = table().find(hWnd);
    if (!w) return FALSE;
    bool wasVisible = (w->s.style & WS_VISIBLE) != 0;
    DWORD& style = w->s.style;
    bool activates = false;
    switch (nCmdShow) {
      case SW_HIDE: style &= ~static_cast<DWORD>(WS_VISIBLE); break;
      case SW_MINIMIZE:
      case SW_SHOWMINIMIZED:
      case SW_SHOWMINNOACTIVE: style |= WS_VISIBLE | WS_MINIMIZE; break;
      case SW_RESTORE:
      case SW_SHOWNORMAL:
        style = (style | WS_VISIBLE) & ~static_cast<DWORD>(WS_MINIMIZE | WS_MAXIMIZE);
        activates = true;
        break;
      case SW_MAXIMIZE:
        style = (style | WS_VISIBLE | WS_MAXIMIZE) & ~static_cast<DWORD>(WS_MINIMIZE);
        activates = true;
        break;
      case SW_SHOW:
      case SW_SHOWDEFAULT: style |= WS_VISIBLE; activates = true; break;
      case SW_SHOWNA:
      case SW_SHOWNOACTIVATE: style |= WS_VISIBLE; break;
      default: SetLastError(ERROR_INVALID_PARAMETER); return wasVisible;
    }
    // Showing asks for a new paint and hiding cancels one that is waiting.
    w->invalid = (style & WS_VISIBLE) != 0;
    table().changed();
    // WM_SHOWWINDOW goes out only if visibility really changed; minimizing a visible window does
    // not send it.
    if (wasVisible != ((style & WS_VISIBLE) != 0))
      callProc(hWnd, WM_SHOWWINDOW, (style & WS_VISIBLE) ? TRUE : FALSE, 0);
    // Comes after the message, whose procedure may have destroyed the window. activate() looks the
    // handle up, so that case does nothing.
    if (activates) activate(hWnd);
    return wasVisible;
  }));
}

/* SetForegroundWindow (win32) */
BOOL WINAPI SetForegroundWindow(HWND hWnd) {
  if (!IsWindow(hWnd)) return FALSE;
  activate(topLevelOf(hWnd));
  return TRUE;
}

/* GetForegroundWindow (win32) */
HWND WINAPI GetForegroundWindow() { return table().foreground; }

/* SetActiveWindow (win32) */
HWND WINAPI SetActiveWindow(HWND hWnd) {
  HWND old = table().foreground;
  if (!IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  activate(topLevelOf(hWnd));
  return old;
}

/* GetActiveWindow (win32) */
HWND WINAPI GetActiveWindow() {
  HWND f = table().foreground;
  Window* w = table().find(f);
  // The foreground window counts as active only for the thread that owns it; other threads get
  // null.
  return w && w->thread == machine::Thread::current() ? f : nullptr;
}

/* SetFocus (win32) */
HWND WINAPI SetFocus(HWND hWnd) {
  // Focus is one value for the whole table, not one per thread. Null clears it, and no focus
  // messages are sent here.
  HWND old = table().focus;
  if (hWnd && !IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  table().focus = hWnd;
  return old;
}

/* GetFocus (win32) */
HWND WINAPI GetFocus() { return table().focus; }

/* GetWindowRect (win32) */
BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect) {
  Window* w = table().find(hWnd);
  if (!w || !lpRect) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Every window sits at its own rectangle on one screen; client and screen
  // coordinates coincide.
  *lpRect = w->s.rect;
  return TRUE;
}

/* GetClientRect (win32) */
BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect) {
  Window* w = table().find(hWnd);
  if (!w || !lpRect) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  *lpRect = RECT{0, 0, w->s.rect.right - w->s.rect.left, w->s.rect.bottom - w->s.rect.top};
  return TRUE;
}

/* MoveWindow (win32) */
BOOL WINAPI MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL) {
  Window* w = table().find(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  w->s.rect = RECT{X, Y, X + nWidth, Y + nHeight};
  table().changed();
  return TRUE;
}

/* ScreenToClient (win32) */
BOOL WINAPI ScreenToClient(HWND hWnd, LPPOINT lpPoint) { return IsWindow(hWnd) && lpPoint ? TRUE : FALSE; }

/* ClientToScreen (win32) */
BOOL WINAPI ClientToScreen(HWND hWnd, LPPOINT lpPoint) { return IsWindow(hWnd) && lpPoint ? TRUE : FALSE; }

/* InvalidateRect (win32) */
BOOL WINAPI InvalidateRect(HWND hWnd, const RECT*, BOOL) {
  Window* w = table().find(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  w->invalid = true;
  if (auto it = table().queues.find(w->thread); it != table().queues.end()) it->second->inputSignal.notify();
  return TRUE;
}

/* UpdateWindow (win32) */
BOOL WINAPI UpdateWindow(HWND hWnd) {
  Window* w = table().find(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (w->invalid && w->thread == machine::Thread::current()) {
    // Cleared before the call, so a window that invalidates itself while painting is painted
    // again. A window of another thread is left for its own message loop, and the result is still
    // TRUE.
    w->invalid = false;
    callProc(hWnd, WM_PAINT, 0, 0);
  }
  return TRUE;
}

// --- texts and dialog items

/* SetWindowTextA (win32) */
BOOL WINAPI SetWindowTextA(HWND hWnd, LPCSTR lpString) {
  if (!IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // The text is changed by the window's procedure on its own thread, so this call may wait for
  // another thread's loop. A null string becomes an empty one.
  return static_cast<BOOL>(SendMessageA(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString ? lpString : "")));
}

/* GetWindowTextA (win32) */
int WINAPI GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount) {
  Window* w = table().find(hWnd);
  if (!w || !lpString || nMaxCount <= 0) {
    SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Another process's window answers from its stored text; a window of this
  // process gets WM_GETTEXT, served by its thread.
  if (w->s.processId != machine::Process::current()->id()) {
    // The count includes the terminator: "Setup" with a count of 4 gives "Set" and returns 3.
    std::size_t n = std::min<std::size_t>(w->s.text.size(), static_cast<std::size_t>(nMaxCount - 1));
    std::memcpy(lpString, w->s.text.data(), n);
    lpString[n] = '\0';
    return static_cast<int>(n);
  }
  return static_cast<int>(SendMessageA(hWnd, WM_GETTEXT, static_cast<WPARAM>(nMaxCount),
                                       reinterpret_cast<LPARAM>(lpString)));
}

/* GetWindowTextLengthA (win32) */
int WINAPI GetWindowTextLengthA(HWND hWnd) {
  Window* w = table().find(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (w->s.processId != machine::Process::current()->id()) return static_cast<int>(w->s.text.size());
  return static_cast<int>(SendMessageA(hWnd, WM_GETTEXTLENGTH, 0, 0));
}

/* GetDlgItem (win32) */
HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem) {
  Window* w = table().find(hDlg);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  // Looks at direct children only. If several share an id, the one created first is returned.
  for (HWND c : w->children)
    if (Window* cw = table().find(c); cw && cw->s.id == nIDDlgItem) return c;
  SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
  return nullptr;
}

/* GetDlgCtrlID (win32) */
int WINAPI GetDlgCtrlID(HWND hWnd) {
  Window* w = table().find(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return w->s.parent ? w->s.id : 0;
}

/* SetDlgItemTextA (win32) */
BOOL WINAPI SetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPCSTR lpString) {
  HWND item = GetDlgItem(hDlg, nIDDlgItem);
  return item ? SetWindowTextA(item, lpString) : FALSE;
}

/* GetDlgItemTextA (win32) */
UINT WINAPI GetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPSTR lpString, int cchMax) {
  HWND item = GetDlgItem(hDlg, nIDDlgItem);
  if (!item) {
    // Leaves an empty string for callers that do not check the return value.
    if (lpString && cchMax > 0) lpString[0] = '\0';
    return 0;
  }
  return static_cast<UINT>(GetWindowTextA(item, lpString, cchMax));
}

/* SendDlgItemMessageA (win32) */
LRESULT WINAPI SendDlgItemMessageA(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam) {
  HWND item = GetDlgItem(hDlg, nIDDlgItem);
  return item ? SendMessageA(item, Msg, wParam, lParam) : 0;
}

/* CheckDlgButton (win32) */
BOOL WINAPI CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck) {
  HWND item = GetDlgItem(hDlg, nIDButton);
  if (!item) return FALSE;
  SendMessageA(item, BM_SETCHECK, uCheck, 0);
  return TRUE;
}

/* IsDlgButtonChecked (win32) */
UINT WINAPI IsDlgButtonChecked(HWND hDlg, int nIDButton) {
  HWND item = GetDlgItem(hDlg, nIDButton);
  return item ? static_cast<UINT>(SendMessageA(item, BM_GETCHECK, 0, 0)) : 0;
}

/* EndDialog (win32) */
BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult) {
  Window* w = table().find(hDlg);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Only records the end. The dialog window is not destroyed here; the end is read back through
  // dialogEndResult().
  w->s.dialogEnded = true;
  w->s.dialogResult = nResult;
  // Wakes the dialog's loop so that it sees the end.
  PostMessageA(hDlg, WM_NULL, 0, 0);
  table().changed();
  return TRUE;
}

// --- messages

/* SendMessageA (win32) */
LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return sendTo(hWnd, Msg, wParam, lParam, nullptr, std::nullopt).value_or(0);
}

/* SendMessageTimeoutA (win32) */
LRESULT WINAPI SendMessageTimeoutA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT, UINT uTimeout,
                                   PDWORD_PTR lpdwResult) {
  // The limit applies to windows of other threads. A result of 0 covers both a timeout and a bad
  // handle, which the last error tells apart; the window's own answer goes to lpdwResult.
  auto r = sendTo(hWnd, Msg, wParam, lParam, nullptr, machine::milliseconds(uTimeout));
  if (!r) return 0;
  if (lpdwResult) *lpdwResult = static_cast<DWORD_PTR>(*r);
  return 1;
}

/* PostMessageA (win32) */
BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  auto& t = table();
  // Without a window the message goes to the calling thread's own queue.
  machine::Thread* target = machine::Thread::current();
  if (hWnd) {
    Window* w = t.find(hWnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    target = w->thread;
  }
  // Pointers in system messages cannot wait in a queue.
  if (Msg == WM_SETTEXT || Msg == WM_GETTEXT || Msg == WM_NOTIFY || Msg == WM_DRAWITEM) {
    SetLastError(ERROR_MESSAGE_SYNC_ONLY);
    return FALSE;
  }
  Queue& q = t.queueOf(*target);
  q.posted.push_back(Posted{MSG{hWnd, Msg, wParam, lParam, GetTickCount(), {0, 0}}, {}});
  q.inputSignal.notify();
  return TRUE;
}

/* PostThreadMessageA (win32) */
BOOL WINAPI PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  auto& t = table();
  // Reaches only threads that already have a queue; otherwise the thread id counts as invalid.
  for (auto& [thread, q] : t.queues) {
    if (thread->id() != idThread) continue;
    q->posted.push_back(Posted{MSG{nullptr, Msg, wParam, lParam, GetTickCount(), {0, 0}}, {}});
    q->inputSignal.notify();
    return TRUE;
  }
  SetLastError(ERROR_INVALID_THREAD_ID);
  return FALSE;
}

/* PostQuitMessage (win32) */
void WINAPI PostQuitMessage(int nExitCode) {
  Queue& q = table().myQueue();
  // Sets a flag rather than adding to the posted list, which lets retrieve place the quit behind
  // waiting messages. No wake-up is needed, because the caller is the queue's own thread and
  // cannot be sleeping in it.
  q.quit = true;
  q.quitCode = nExitCode;
}

/* GetMessageA (win32) */
BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  if (!lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  // -1 is neither TRUE nor FALSE, so a loop that tests only for nonzero would take this error for
  // a message.
  if (hWnd && !IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  retrieve(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true, true);
  return lpMsg->message == WM_QUIT ? FALSE : TRUE;
}

/* PeekMessageA (win32) */
BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  if (!lpMsg) return FALSE;
  return retrieve(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0, false);
}

/* WaitMessage (win32) */
BOOL WINAPI WaitMessage() {
  MSG msg;
  // Does not remove what it finds, so the message is still there for the next GetMessageA or
  // PeekMessageA. Sends from other threads are served during the wait.
  retrieve(&msg, nullptr, 0, 0, false, true);
  return TRUE;
}

/* TranslateMessage (win32) */
BOOL WINAPI TranslateMessage(const MSG* lpMsg) {
  // Key presses come as key-down messages only; there are no characters to make.
  return lpMsg && (lpMsg->message == WM_KEYDOWN || lpMsg->message == WM_SYSKEYDOWN) ? TRUE : FALSE;
}

/* DispatchMessageA (win32) */
LRESULT WINAPI DispatchMessageA(const MSG* lpMsg) {
  if (!lpMsg) return 0;
  // A timer with a callback is called directly, so it works without a window. The window's
  // procedure does not see this WM_TIMER.
  if (lpMsg->message == WM_TIMER && lpMsg->lParam) {
    reinterpret_cast<TIMERPROC>(lpMsg->lParam)(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, lpMsg->time);
    return 0;
  }
  if (!lpMsg->hwnd) return 0;
  Window* w = table().find(lpMsg->hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (w->thread != machine::Thread::current()) {
    SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
    return 0;
  }
  return callProc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

/* InSendMessage (win32) */
BOOL WINAPI InSendMessage() { return table().myQueue().serving > 0 ? TRUE : FALSE; }

/* GetKeyState (win32) */
SHORT WINAPI GetKeyState(int nVirtKey) {
  // Reports the keys that came with the last message removed, not the keys held at this moment.
  // The high bit makes the result negative for a pressed key.
  const auto& keys = table().myQueue().keysDown;
  return std::find(keys.begin(), keys.end(), nVirtKey) != keys.end() ? static_cast<SHORT>(0x8000 | 1) : 0;
}

/* SetTimer (win32) */
UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
  auto& t = table();
  machine::Thread* owner = machine::Thread::current();
  if (hWnd) {
    Window* w = t.find(hWnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    if (w->thread != owner) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
  } else {
    // A timer without a window gets a new id and the caller's id is ignored, so such timers do not
    // replace each other.
    nIDEvent = t.nextTimerId++;
  }
  // The platform's shortest period is 10 ms.
  machine::Time period = machine::milliseconds(std::max<UINT>(uElapse, 10));
  Queue& q = t.queueOf(*owner);
  // Setting the same window and id again replaces the timer and restarts its period.
  std::erase_if(q.timers, [&](const Timer& x) { return hWnd && x.hwnd == hWnd && x.id == nIDEvent; });
  q.timers.push_back(Timer{hWnd, nIDEvent, period, machine::Machine::current().now() + period, lpTimerFunc});
  q.inputSignal.notify();
  // 0 means failure, so a window timer with id 0 reports 1.
  return hWnd ? (nIDEvent ? nIDEvent : 1) : nIDEvent;
}

/* KillTimer (win32) */
BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
  auto& t = table();
  // Searches the queues of all threads and stops at the first that held the timer. Ticks are made
  // on demand in retrieve, so no WM_TIMER from the removed timer is left waiting in a queue.
  for (auto& [thread, q] : t.queues) {
    auto before = q->timers.size();
    std::erase_if(q->timers, [&](const Timer& x) { return x.hwnd == hWnd && x.id == uIDEvent; });
    if (q->timers.size() != before) return TRUE;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}
