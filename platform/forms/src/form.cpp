/*
 * Gives forms, labels, images and timers their windows and turns window messages into event
 * handlers. Properties set before loading are only stored; Form::load creates the windows from
 * them, and later setters update both the field and the window. Each window carries a pointer to
 * its object, which the window procedures use to reach handle. Form::destroyWindow cuts those
 * pointers before the windows go and then reports the form as unloaded.
 */
#include "forms/form.h"

#include "runtime.h"

#ifndef MK_LBUTTON
#define MK_LBUTTON 0x0001
#define MK_SHIFT 0x0004
#define MK_CONTROL 0x0008
#endif

namespace forms {
namespace {

// Converts the edges, not the size, so controls that touch in twips also touch in pixels. Left 10
// and width 20 give edges 0 and 2, two pixels wide, although 20 / 15 alone is 1.
RECT pixels(int left, int top, int width, int height) {
  return RECT{left / kTwipsPerPixel, top / kTwipsPerPixel, (left + width) / kTwipsPerPixel,
              (top + height) / kTwipsPerPixel};
}

MouseEvent mouseEvent(int button, WPARAM wp, LPARAM lp) {
  // The mouse message carries shift and ctrl in wp but not alt, so alt is asked of the keyboard
  // state.
  int shift = ((wp & MK_SHIFT) ? 1 : 0) | ((wp & MK_CONTROL) ? 2 : 0) | (GetKeyState(VK_MENU) < 0 ? 4 : 0);
  // The casts to short keep the sign: a place left of or above the control arrives as 0xFFFF for
  // -1 and becomes -15 twips, not a huge positive number.
  return MouseEvent{button, shift, static_cast<short>(LOWORD(lp)) * kTwipsPerPixel,
                    static_cast<short>(HIWORD(lp)) * kTwipsPerPixel};
}

template <class T>
T* objectOf(HWND h) {
  return reinterpret_cast<T*>(GetWindowLongPtrA(h, GWLP_USERDATA));
}

LRESULT CALLBACK formProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  // Messages sent while the window is being created or destroyed find no object and get the
  // default treatment.
  if (Form* f = objectOf<Form>(h)) return f->handle(msg, wp, lp);
  return DefWindowProcA(h, msg, wp, lp);
}

LRESULT CALLBACK controlProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (Control* c = objectOf<Control>(h)) return c->handle(msg, wp, lp);
  return DefWindowProcA(h, msg, wp, lp);
}

}  // namespace

namespace detail {

void registerClasses() {
  for (const char* name : {"Form", "Label", "Image"}) {
    WNDCLASSA cls{};
    cls.lpfnWndProc = std::string(name) == "Form" ? formProc : controlProc;
    cls.lpszClassName = name;
    // Already there from an earlier run on this machine: that one serves.
    RegisterClassA(&cls);
  }
}

}  // namespace detail

// --- controls

Control::Control(Form& form, Kind kind, std::string name, int index, int id)
    : form_(form), kind_(kind), name_(std::move(name)), index_(index), id_(id) {}

Control::~Control() = default;

// The form's window must exist first, as it is the parent. Caption, place and visibility come from
// the stored fields.
void Control::create() {
  DWORD style = WS_CHILD | (visible_ ? WS_VISIBLE : 0);
  hwnd_ = win32::user::createWindow(0, kind_ == Kind::Label ? "Label" : "Image", caption_, style,
                                    pixels(left_, top_, width_, height_), form_.hwnd(), id_, controlProc);
  if (hwnd_) SetWindowLongPtrA(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

void Control::changed() {
  // Before loading there is nothing to redraw; create reads the fields later.
  if (!hwnd_) return;
  win32::user::invalidate(hwnd_);
  win32::user::noteChange();
}

void Control::setCaption(const std::string& caption) {
  caption_ = caption;
  if (hwnd_) SetWindowTextA(hwnd_, caption_.c_str());
  changed();
}

void Control::setVisible(bool visible) {
  visible_ = visible;
  if (hwnd_) ShowWindow(hwnd_, visible ? SW_SHOW : SW_HIDE);
  changed();
}

void Control::setForeColor(COLORREF color) {
  foreColor_ = color;
  changed();
}

void Control::move(int left, int top, int width, int height) {
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
  if (hwnd_) {
    RECT r = pixels(left, top, width, height);
    // The size comes from the converted edges, so a moved control rounds just as one placed by
    // create.
    MoveWindow(hwnd_, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
  }
  changed();
}

void Control::paint() {
  PAINTSTRUCT ps;
  // Images go through BeginPaint and EndPaint too, although they draw nothing: without that the
  // window stays marked for painting and WM_PAINT keeps coming.
  HDC dc = BeginPaint(hwnd_, &ps);
  if (!dc) return;
  if (kind_ == Kind::Label && !caption_.empty()) {
    SetTextColor(dc, foreColor_);
    SetBkMode(dc, transparent ? TRANSPARENT : OPAQUE);
    RECT r{0, 0, width_ / kTwipsPerPixel, height_ / kTwipsPerPixel};
    DrawTextA(dc, caption_.c_str(), -1, &r, DT_LEFT);
  }
  EndPaint(hwnd_, &ps);
}

LRESULT Control::handle(UINT msg, WPARAM wp, LPARAM lp) {
  // A handler may run End; nothing after it runs.
  auto fire = [](const MouseHandler& handler, const MouseEvent& e) {
    if (handler && !detail::ending()) handler(e);
  };
  switch (msg) {
    case WM_PAINT: paint(); return 0;
    case WM_LBUTTONDOWN: fire(onMouseDown, mouseEvent(1, wp, lp)); return 0;
    // A move with the left button held reports button 1, so a handler can tell a drag from mere
    // pointing.
    case WM_MOUSEMOVE: fire(onMouseMove, mouseEvent((wp & MK_LBUTTON) ? 1 : 0, wp, lp)); return 0;
    case WM_LBUTTONUP:
      fire(onMouseUp, mouseEvent(1, wp, lp));
      // Click comes after MouseUp, and the check is made again because MouseUp may have run End.
      if (onClick && !detail::ending()) onClick();
      return 0;
  }
  return DefWindowProcA(hwnd_, msg, wp, lp);
}

// --- timers

void Timer::setEnabled(bool enabled) {
  enabled_ = enabled;
  // Setting a timer with an id already in use replaces it, which is what restarts the interval of
  // a running timer.
  if (enabled) attach();
  else if (form_.hwnd()) KillTimer(form_.hwnd(), id_);
}

void Timer::setInterval(UINT milliseconds) {
  interval_ = milliseconds;
  if (enabled_) attach();
}

void Timer::attach() {
  // Without a window the settings just wait in the fields; Form::load attaches the timers once the
  // window exists.
  if (!form_.hwnd()) return;
  // An interval of 0 stops the timer while it stays enabled.
  if (enabled_ && interval_ > 0) SetTimer(form_.hwnd(), id_, interval_, nullptr);
  else KillTimer(form_.hwnd(), id_);
}

void Timer::detach() {
  if (form_.hwnd()) KillTimer(form_.hwnd(), id_);
}

// --- forms

Form::Form(std::string name) : name_(std::move(name)) {}

Form::~Form() {
  if (hwnd_ && IsWindow(hwnd_)) destroyWindow();
}

Control& Form::add(Control::Kind kind, const std::string& name, int index) {
  // Ids count up from 1 in the order of adding and stay unique because controls are not removed.
  // The objects are held by pointer, so references handed out stay good when the vector grows.
  controls_.push_back(std::make_unique<Control>(*this, kind, name, index, static_cast<int>(controls_.size()) + 1));
  return *controls_.back();
}

Control& Form::addLabel(const std::string& name, int index) { return add(Control::Kind::Label, name, index); }
Control& Form::addImage(const std::string& name, int index) { return add(Control::Kind::Image, name, index); }

Timer& Form::addTimer(const std::string& name, UINT interval, bool enabled) {
  timers_.push_back(std::make_unique<Timer>(*this, name, timers_.size() + 1));
  Timer& t = *timers_.back();
  // The interval is set while the timer is still disabled, so on a loaded form the timer starts
  // just once, in setEnabled.
  t.setInterval(interval);
  t.setEnabled(enabled);
  return t;
}

// Name and index must both match exactly, case included; with duplicates the first one added is
// found.
Control* Form::control(const std::string& name, int index) const {
  for (const auto& c : controls_)
    if (c->name() == name && c->index() == index) return c.get();
  return nullptr;
}

Control* Form::controlById(int id) const {
  for (const auto& c : controls_)
    if (c->id() == id) return c.get();
  return nullptr;
}

Timer* Form::timer(const std::string& name) const {
  for (const auto& t : timers_)
    if (t->name() == name) return t.get();
  return nullptr;
}

// The order matters: the controls need the form's window as parent, the timers need it to run on,
// and the Load handler may use all of them. The window is made without WS_VISIBLE and stays hidden
// until show. Loading a loaded form does nothing, so Load does not fire twice.
void Form::load() {
  if (hwnd_) return;
  detail::registerClasses();
  DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
  if (borderStyle == 2) style |= WS_THICKFRAME;
  if (borderStyle == 3) style |= DS_MODALFRAME;
  if (minButton) style |= WS_MINIMIZEBOX;
  if (maxButton) style |= WS_MAXIMIZEBOX;
  hwnd_ = win32::user::createWindow(0, "Form", caption, style, pixels(left, top, width, height), nullptr, 0, formProc);
  if (!hwnd_) return;
  SetWindowLongPtrA(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  // The system menu that its border and buttons call for.
  GetSystemMenu(hwnd_, FALSE);
  if (icon)
    if (HICON i = LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(icon)))
      SendMessageA(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(i));
  for (auto& c : controls_) c->create();
  for (auto& t : timers_) t->attach();
  if (onLoad) onLoad();
}

void Form::show() {
  load();
  // The Load handler may have unloaded the form or run End, so the window is checked again.
  if (hwnd_ && !detail::ending()) ShowWindow(hwnd_, SW_SHOW);
}

void Form::unload() {
  if (!hwnd_) return;
  if (onQueryUnload && onQueryUnload()) return;
  if (onUnload) onUnload();
  destroyWindow();
}

void Form::destroyWindow() {
  if (!hwnd_) return;
  // Timers are stopped first, as detach needs the window handle.
  for (auto& t : timers_) t->detach();
  HWND h = hwnd_;
  // With the pointers cleared, messages sent during DestroyWindow no longer reach the form or its
  // controls.
  SetWindowLongPtrA(h, GWLP_USERDATA, 0);
  for (auto& c : controls_)
    if (c->hwnd()) SetWindowLongPtrA(c->hwnd(), GWLP_USERDATA, 0);
  DestroyWindow(h);
  hwnd_ = nullptr;
  // The child windows went with their parent, so their handles are dropped too; a later load
  // creates new ones.
  for (auto& c : controls_) c->hwnd_ = nullptr;
  // Must follow the reset of hwnd_, because the count of loaded forms goes by it.
  detail::formUnloaded();
}

LRESULT Form::handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_TIMER:
      for (auto& t : timers_)
        if (t->id() == wp && t->enabled() && t->onTimer && !detail::ending()) t->onTimer();
      return 0;
    // Closing goes through unload instead of the default procedure, which would destroy the window
    // without asking QueryUnload.
    case WM_CLOSE: unload(); return 0;
  }
  return DefWindowProcA(hwnd_, msg, wp, lp);
}

}  // namespace forms
