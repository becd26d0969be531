/*
 * Plays Explorer's part towards drive menu extensions: a process with its own window and message
 * loop loads the registered handlers, lets them fill a context menu and runs the item picked.
 * State belongs to that process's thread. The Explorer methods that change the menu or call a
 * handler wrap the work in a Request, post it to the window and wait for its event, while the
 * plain getters read State directly from the caller's thread. A menu has to be opened before its
 * items can be asked for help text or clicked, and a clicked command's result is collected with
 * waitCommand.
 */
#include "shell/explorer.h"

#include <shellapi.h>

#include <cstdio>
#include <map>
#include <optional>

#include "shell/selection.h"
#include "shell/shell32.h"

namespace shell {

namespace {

// The message's lParam is a bare Request pointer, so it may be posted only while something keeps
// that request alive.
constexpr UINT kRunRequest = WM_APP + 1;
constexpr const char* kWindowClass = "ExploreWClass";
constexpr const char* kWindowTitle = "Exploring - My Computer";
constexpr const char* kImage = "C:\\WINDOWS\\EXPLORER.EXE";

void trace(const std::string& text) { machine::Machine::current().trace().write("explorer: " + text + "\n"); }

bool ntFamily() { return machine::isNtFamily(machine::Machine::current().os()); }

// Accepts just the braced form of 38 characters: 36 for the digits and dashes plus two braces. The
// scan has to fill 12 fields, which are three numbers, eight bytes and the closing character; that
// last one proves the text did not stop short of the brace.
std::optional<GUID> parseGuid(const std::string& text) {
  unsigned d1, d2, d3, b[8];
  char close = 0;
  if (text.size() != 38 ||
      std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                  &b[4], &b[5], &b[6], &b[7], &close) != 12 ||
      close != '}')
    return std::nullopt;
  GUID g{d1, static_cast<WORD>(d2), static_cast<WORD>(d3), {}};
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<BYTE>(b[i]);
  return g;
}

// The default value of `sub` below `root`, when it is a string.
std::optional<std::string> defaultValue(HKEY root, const std::string& sub) {
  HKEY key;
  if (RegOpenKeyExA(root, sub.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return std::nullopt;
  char text[MAX_PATH] = {};
  // One byte less than the zeroed buffer, so data stored without a terminator still ends in a
  // zero. A value over 259 bytes fails the query and counts as none.
  DWORD size = sizeof text - 1;
  DWORD type = 0;
  const LONG status = RegQueryValueExA(key, "", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  return std::string(text);
}

// Only the presence of a value named after the class counts; its type and data are not read.
bool approved(const std::string& clsid) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kApprovedKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  const bool found = RegQueryValueExA(key, clsid.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  RegCloseKey(key);
  return found;
}

// The class identifiers of the registered drive menu handlers, in key order.
std::vector<std::string> driveMenuHandlers() {
  std::vector<std::string> classes;
  HKEY key;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, kDriveMenuHandlersKey, 0, KEY_ENUMERATE_SUB_KEYS, &key) != ERROR_SUCCESS)
    return classes;
  char name[MAX_PATH];
  // Stops at the first failure, which is normally the end of the list.
  for (DWORD i = 0; RegEnumKeyA(key, i, name, sizeof name) == ERROR_SUCCESS; ++i) {
    // The handler's name holds its class in its default value, or is the class itself.
    auto value = defaultValue(key, name);
    // A key "Foo" whose default value is a class gives that value; a key named by the class itself
    // gives its name. A name that is neither is passed on too, and addHandler turns it away with a
    // trace line.
    classes.push_back(value && parseGuid(*value) ? *value : std::string(name));
  }
  RegCloseKey(key);
  return classes;
}

}  // namespace

// Gives the same 38-character form that parseGuid reads, with upper-case digits; the buffer has
// room for those and the terminator.
std::string guidText(REFGUID g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

struct Explorer::State {
  struct Request {
    std::function<void()> work;
    // Waited on more than once for a clicked command: click polls it, then waitCommand or the
    // destructor waits again. One wait must not use it up.
    machine::EventObject done{true, false};
  };
  struct Handler {
    IContextMenu* menu = nullptr;
    // The handler owns command ids from first up to, but not including, first + count. With first
    // 100 and count 3 these are 100 to 102.
    UINT first = 0;
    UINT count = 0;
    // What QueryContextMenu returned, kept even when it failed so that handlerResults can report
    // it.
    HRESULT result = S_OK;
  };

  machine::Process* process = nullptr;
  DWORD threadId = 0;
  HWND window = nullptr;
  machine::EventObject ready{true, false};

  HMENU menu = nullptr;
  std::vector<Handler> handlers;
  std::map<std::string, HMODULE> servers;  // by the path they were loaded from
  // Holds the clicked request beyond the end of click, since the posted message does not own it;
  // waitCommand lets go of it.
  std::shared_ptr<Request> command;
  HRESULT commandResult = S_OK;

  // --- on Explorer's thread
  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
      case kRunRequest: {
        auto* request = reinterpret_cast<Request*>(lParam);
        request->work();
        // Comes after the work, so whoever wakes sees its results. The waiter may drop the request
        // from here on, so nothing below may touch it.
        request->done.set();
        return 0;
      }
      case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
  }

  std::uint32_t main() {
    WNDCLASSA wc{};
    wc.lpfnWndProc = &State::windowProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = kWindowClass;
    RegisterClassA(&wc);
    window = CreateWindowExA(0, kWindowClass, kWindowTitle, WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 0, 0,
                             640, 480, nullptr, nullptr, wc.hInstance, nullptr);
    threadId = GetCurrentThreadId();
    // Window and thread id are both set before this, because the constructor waits here and its
    // callers then post to the window.
    ready.set();
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
    // Extensions still held are released on the thread that created them, before the process ends.
    closeMenu();
    return 0;
  }

  // Loads each path once and keeps that one module reference until closeMenu frees it. A failed
  // load is not remembered, so the next menu tries again.
  HMODULE loadServer(const std::string& path) {
    auto it = servers.find(path);
    if (it != servers.end()) return it->second;
    HMODULE module = LoadLibraryA(path.c_str());
    if (!module) {
      trace("cannot load " + path + ", error " + std::to_string(GetLastError()));
      return nullptr;
    }
    servers[path] = module;
    return module;
  }

  // One handler's turn at the menu; the next free command id after it.
  UINT addHandler(const std::string& clsidText, IDataObject* selection, UINT next, UINT flags) {
    const auto clsid = parseGuid(clsidText);
    if (!clsid) {
      trace("handler " + clsidText + " names no class");
      return next;
    }
    // Only the NT family asks for approval; elsewhere a registered class is enough.
    if (ntFamily() && !approved(clsidText)) {
      trace("handler " + clsidText + " is not approved");
      return next;
    }
    const auto path = defaultValue(HKEY_CLASSES_ROOT, "CLSID\\" + clsidText + "\\InprocServer32");
    if (!path) {
      trace("class " + clsidText + " has no InprocServer32");
      return next;
    }
    HMODULE module = loadServer(*path);
    if (!module) return next;
    auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
    if (!getClassObject) {
      trace(*path + " exports no DllGetClassObject");
      return next;
    }
    IClassFactory* factory = nullptr;
    HRESULT hr = getClassObject(*clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr) || !factory) {
      trace("no class factory for " + clsidText);
      return next;
    }
    IShellExtInit* init = nullptr;
    hr = factory->CreateInstance(nullptr, IID_IShellExtInit, reinterpret_cast<void**>(&init));
    factory->Release();
    if (FAILED(hr) || !init) {
      trace("no extension object of " + clsidText);
      return next;
    }
    HKEY progId = nullptr;
    RegOpenKeyExA(HKEY_CLASSES_ROOT, "Drive", 0, KEY_READ, &progId);
    hr = init->Initialize(nullptr, selection, progId);
    if (progId) RegCloseKey(progId);
    IContextMenu* contextMenu = nullptr;
    // Skipped when Initialize fails, so a null contextMenu covers both a refusal and a missing
    // interface. The menu pointer carries its own reference, which is why init can be released
    // straight after.
    if (SUCCEEDED(hr)) init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&contextMenu));
    init->Release();
    if (!contextMenu) {
      trace("extension " + clsidText + " refused the selection or has no menu");
      return next;
    }
    Handler h{contextMenu, next, 0, S_OK};
    // The whole range is offered; the menu is scanned from its top.
    h.result = contextMenu->QueryContextMenu(menu, 0, next, kLastHandlerCommand, flags);
    // On success the code part of the result is the highest id offset used plus one. If next is
    // 100 and the code is 3, the following handler starts at 103. A failure leaves the count at 0
    // and takes no ids.
    if (SUCCEEDED(h.result)) h.count = HRESULT_CODE(h.result);
    // From here closeMenu owes the handler its Release, even when its query failed.
    handlers.push_back(h);
    return next + h.count;
  }

  void openDriveMenu(char letter, UINT flags) {
    // Drops the previous menu's handlers first, as ids are handed out afresh from
    // kFirstHandlerCommand.
    closeMenu();
    menu = CreatePopupMenu();
    const char root[] = {letter, ':', '\\', 0};
    const UINT type = GetDriveTypeA(root);
    AppendMenuA(menu, MF_STRING, 1, "Open");
    AppendMenuA(menu, MF_STRING, 2, "Explore");
    AppendMenuA(menu, MF_STRING, 3, "Find...");
    AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(menu, MF_STRING, kFormatCommand, kFormatText);
    if (type == DRIVE_REMOVABLE || type == DRIVE_CDROM) AppendMenuA(menu, MF_STRING, kEjectCommand, kEjectText);
    AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(menu, MF_STRING, 12, "Properties");

    auto* selection = new SelectionDataObject({root});
    UINT next = kFirstHandlerCommand;
    // Each handler is told to insert at index 0, so one that does so lands above the handlers
    // before it.
    for (const std::string& clsid : driveMenuHandlers()) next = addHandler(clsid, selection, next, flags);
    // Gives up this function's reference; an extension that needs the selection later must hold
    // its own.
    selection->Release();
  }

  // The pointer leads into handlers, so it is good only until the list changes or closeMenu clears
  // it.
  const Handler* handlerOf(UINT id) const {
    for (const Handler& h : handlers)
      if (id >= h.first && id < h.first + h.count) return &h;
    return nullptr;
  }

  std::string helpText(int position) {
    const UINT id = GetMenuItemID(menu, position);
    const Handler* h = handlerOf(id);
    if (!h) return "";
    if (ntFamily()) {
      // Zeroed, so a handler that writes nothing yields an empty text. The size passed below
      // counts characters, not bytes.
      WCHAR wide[MAX_PATH] = {};
      h->menu->GetCommandString(id - h->first, GCS_HELPTEXTW, nullptr, reinterpret_cast<LPSTR>(wide), MAX_PATH);
      std::string text;
      // Keeps the low byte of each character, and the bound ends the loop even when no terminator
      // was written.
      for (int i = 0; i < MAX_PATH && wide[i]; ++i) text.push_back(static_cast<char>(wide[i] & 0xFF));
      return text;
    }
    char text[MAX_PATH] = {};
    h->menu->GetCommandString(id - h->first, GCS_HELPTEXTA, nullptr, text, MAX_PATH);
    text[MAX_PATH - 1] = 0;
    return text;
  }

  HRESULT invoke(int position) {
    const UINT id = GetMenuItemID(menu, position);
    HRESULT hr = E_NOTIMPL;
    if (const Handler* h = handlerOf(id)) {
      CMINVOKECOMMANDINFO info{};
      info.cbSize = sizeof info;
      info.hwnd = window;
      // A number in place of a string pointer tells the handler to take it as an offset into its
      // own ids: id 101 with first 100 is verb 1.
      info.lpVerb = MAKEINTRESOURCEA(id - h->first);
      info.nShow = SW_SHOWNORMAL;
      hr = h->menu->InvokeCommand(&info);
    } else {
      char text[64] = {};
      GetMenuStringA(menu, static_cast<UINT>(position), text, sizeof text, MF_BYPOSITION);
      trace(std::string("the shell's own command \"") + text + "\" is not part of the stand-in");
    }
    // Has to follow the call, since it releases the handler and empties the list that h points
    // into. Any click, even on one of the shell's own items, therefore ends the menu.
    closeMenu();
    return hr;
  }

  // Can be called with no menu open. The handlers go first because a server normally refuses to
  // unload while its objects live; one that refuses, or exports no DllCanUnloadNow, stays in the
  // map and is asked again next time.
  void closeMenu() {
    for (Handler& h : handlers) h.menu->Release();
    handlers.clear();
    if (menu) DestroyMenu(menu);
    menu = nullptr;
    // As the shell frees unused libraries: each server decides.
    for (auto it = servers.begin(); it != servers.end();) {
      auto canUnload = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(it->second, "DllCanUnloadNow"));
      if (canUnload && canUnload() == S_OK) {
        FreeLibrary(it->second);
        it = servers.erase(it);
      } else {
        ++it;
      }
    }
  }
};

namespace {

using Request = Explorer::State::Request;

// Runs `work` on Explorer's thread; the request to wait on.
std::shared_ptr<Request> post(Explorer::State& s, std::function<void()> work) {
  auto request = std::make_shared<Request>();
  request->work = std::move(work);
  if (!PostMessageA(s.window, kRunRequest, 0, reinterpret_cast<LPARAM>(request.get())))
    throw std::runtime_error("explorer: its window is gone");
  return request;
}

// Throws on any outcome other than the event being set, a timeout included.
void wait(machine::Machine& m, Request& r, machine::Time limit, const char* what) {
  if (m.waitOne(r.done, limit, what).kind != machine::WaitResult::Kind::Object)
    throw std::runtime_error(std::string("explorer: ") + what + " did not return in time");
}

}  // namespace

Explorer::Explorer(machine::Machine& machine) : machine_(machine), state_(std::make_shared<State>()) {
  registerShell32();
  // The process gets its own share of the state, so the state lasts as long as main runs, even if
  // this object goes first.
  auto state = state_;
  state_->process = &machine_.startProcess(kImage, kImage, [state](const std::string&) { return state->main(); });
  machine_.waitOne(state_->ready, machine::seconds(10), "explorer start");
}

Explorer::~Explorer() {
  if (!machine::Machine::currentOrNull() || !state_->process || state_->process->ended()) return;
  // A command still running occupies the thread that must handle WM_CLOSE, so it gets time to
  // finish first. These waits use waitOne directly because wait throws, which a destructor must
  // not do.
  if (state_->command) machine_.waitOne(state_->command->done, machine::seconds(10), "explorer command");
  PostMessageA(state_->window, WM_CLOSE, 0, 0);
  machine_.waitOne(*state_->process, machine::seconds(10), "explorer end");
}

HWND Explorer::window() const { return state_->window; }
DWORD Explorer::processId() const { return state_->process->id(); }

std::vector<Explorer::Item> Explorer::openDriveMenu(char letter, UINT flags) {
  auto r = post(*state_, [s = state_.get(), letter, flags] { s->openDriveMenu(letter, flags); });
  wait(machine_, *r, machine::seconds(60), "the drive menu");
  return items();
}

// Empty when no menu is open, so also after a command has finished, because invoke closes the
// menu.
std::vector<Explorer::Item> Explorer::items() const {
  std::vector<Item> out;
  if (!state_->menu) return out;
  for (const auto& i : win32::user::menuItems(state_->menu)) {
    Item item;
    item.separator = (i.flags & MF_SEPARATOR) != 0;
    item.text = i.text;
    item.id = static_cast<UINT>(i.id);
    // Judged by the whole id range offered to handlers, not by which handler claimed the id.
    item.fromHandler = !item.separator && item.id >= kFirstHandlerCommand && item.id <= kLastHandlerCommand;
    out.push_back(item);
  }
  return out;
}

// One entry for each handler that got as far as QueryContextMenu, in the order asked; those turned
// away earlier have none, and closing the menu clears the list.
std::vector<HRESULT> Explorer::handlerResults() const {
  std::vector<HRESULT> out;
  for (const auto& h : state_->handlers) out.push_back(h.result);
  return out;
}

std::string Explorer::helpText(int position) {
  std::string text;
  auto r = post(*state_, [s = state_.get(), position, &text] { text = s->helpText(position); });
  wait(machine_, *r, machine::seconds(60), "the help text");
  return text;
}

void Explorer::click(int position) {
  // The result is stored before done is set, so waitCommand reads it only once it is complete.
  state_->command = post(*state_, [s = state_.get(), position] { s->commandResult = s->invoke(position); });
  // Until the command returns or Explorer's thread waits for a person.
  Request& r = *state_->command;
  const machine::Time deadline = machine_.now() + machine::seconds(60);
  // An idle thread with the request unfinished means the command sits in a message loop of its
  // own, such as a dialog. Returning then lets the caller answer it and call waitCommand
  // afterwards.
  while (!r.done.isSet() && !win32::user::threadIdle(state_->threadId)) {
    if (machine_.now() >= deadline) throw std::runtime_error("explorer: the command neither returned nor waits");
    machine_.waitOne(r.done, machine::milliseconds(1), "explorer command");
  }
}

HRESULT Explorer::waitCommand(machine::Time limit) {
  if (!state_->command) throw std::runtime_error("explorer: no command was clicked");
  wait(machine_, *state_->command, limit, "the command");
  // Each click can be collected once; a second call without a new click throws. If the wait above
  // times out, the command is kept and can be waited for again.
  state_->command.reset();
  return state_->commandResult;
}

void Explorer::closeMenu() {
  auto r = post(*state_, [s = state_.get()] { s->closeMenu(); });
  wait(machine_, *r, machine::seconds(60), "closing the menu");
}

// The paths come sorted, and one disappears once closeMenu has freed its library.
std::vector<std::string> Explorer::loadedServers() const {
  std::vector<std::string> out;
  for (const auto& [path, module] : state_->servers) out.push_back(path);
  return out;
}

}  // namespace shell
