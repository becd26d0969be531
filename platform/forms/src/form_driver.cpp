/*
 * Plays a person's mouse on the current form and describes the form as text. A control is looked
 * up by name and index among the form's child windows, through the object pointer that
 * Control::create stored in the window. Mouse actions post a message to that window and let the UI
 * driver settle before returning. Failures throw UiError, with a drawing of the form where there
 * is one.
 */
#include "forms/form_driver.h"

#include <cstdio>
#include <sstream>

namespace forms::test {
namespace {

// The cast holds only for windows made by Control::create; during teardown the pointer is null,
// which callers check.
Control* objectOf(HWND h) { return reinterpret_cast<Control*>(GetWindowLongPtrA(h, GWLP_USERDATA)); }

std::string fullName(const std::string& name, int index) {
  // Index 0 gets no suffix: "Label1", but "Label1(2)" for index 2.
  return index ? name + "(" + std::to_string(index) + ")" : name;
}

HWND find(afx::test::UiDriver& ui, const std::string& name, int index) {
  HWND form = ui.current();
  for (HWND h : win32::user::childWindows(form))
    if (Control* c = objectOf(h); c && c->name() == name && c->index() == index) return h;
  throw afx::test::UiError("no control " + fullName(name, index) + " on \"" + ui.title() + "\"\n" +
                           (IsWindow(form) ? renderForm(form) : std::string("(the form is gone)\n")));
}

// Posts a person's mouse input at the middle of the control.
void mouse(afx::test::UiDriver& ui, const std::string& name, int index, UINT msg, WPARAM keys, const char* action) {
  HWND h = find(ui, name, index);
  // A posted message would reach a hidden control as well, so what a person could not click is
  // refused here.
  if (!win32::user::reachable(h))
    throw afx::test::UiError(std::string("cannot ") + action + " " + fullName(name, index) + " on \"" + ui.title() +
                             "\": it is hidden\n" + renderForm(ui.current()));
  RECT r{};
  GetClientRect(h, &r);
  // The client area starts at 0,0, so half its right and bottom edges is the middle: 50,10 for a
  // control of 100 by 20 pixels.
  PostMessageA(h, msg, keys, MAKELPARAM(r.right / 2, r.bottom / 2));
  ui.settle();
}

std::string colour(COLORREF c) {
  char text[16];
  // Eight digits, blue first: pure red prints as &H000000FF&. With its end mark the text takes 12
  // of the 16 bytes.
  std::snprintf(text, sizeof text, "&H%08X&", static_cast<unsigned>(c));
  return text;
}

}  // namespace

ControlView view(afx::test::UiDriver& ui, const std::string& name, int index) {
  const Control& c = *objectOf(find(ui, name, index));
  // Visibility is asked of the window, so a visible control on a hidden form counts as not
  // visible; the rest comes from the control's own fields.
  return ControlView{c.name(),  c.index(), c.kind(),   c.caption(),         c.foreColor(), c.left(),
                     c.top(),   c.width(), c.height(), IsWindowVisible(c.hwnd()) != FALSE, c.picture};
}

void pointAt(afx::test::UiDriver& ui, const std::string& name, int index) {
  mouse(ui, name, index, WM_MOUSEMOVE, 0, "point at");
}
void press(afx::test::UiDriver& ui, const std::string& name, int index) {
  // 0x0001 says that the left button is down; a release passes 0, as the button is up by then.
  mouse(ui, name, index, WM_LBUTTONDOWN, 0x0001, "press on");
}
void release(afx::test::UiDriver& ui, const std::string& name, int index) {
  mouse(ui, name, index, WM_LBUTTONUP, 0, "release over");
}
void click(afx::test::UiDriver& ui, const std::string& name, int index) {
  // Each step looks the control up anew, so if a handler hides it or closes the form, the next
  // step throws.
  pointAt(ui, name, index);
  press(ui, name, index);
  release(ui, name, index);
}

std::string renderForm(HWND form) {
  std::ostringstream out;
  auto s = win32::user::windowState(form);
  if (!s) return "(no form)\n";
  out << "form \"" << s->text << "\"" << (IsWindowVisible(form) ? "" : " hidden") << "\n";
  for (HWND h : win32::user::childWindows(form)) {
    const Control* c = objectOf(h);
    if (!c || !IsWindowVisible(h)) continue;
    out << "  " << fullName(c->name(), c->index()) << " at " << c->left() << "," << c->top();
    if (c->kind() == Control::Kind::Image) {
      out << " image " << c->picture << "\n";
      continue;
    }
    // The colour its last paint used, as a person sees it.
    COLORREF shownColour = c->foreColor();
    // The newest paint is the last entry; a control not painted yet shows its property instead.
    if (auto state = win32::user::windowState(h); state && !state->painted.empty()) shownColour = state->painted.back().color;
    out << " \"" << c->caption() << "\" " << colour(shownColour);
    if (c->font.underline) out << " underlined";
    out << "\n";
  }
  return out.str();
}

}  // namespace forms::test
