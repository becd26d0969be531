// A person's mouse on a form, for tests and the front end, next to the UI
// driver of the dialog library: point at, press and release a form's
// control by name, and the form drawn as text with what the dialog renderer
// leaves out (colours, places in twips, pictures).
#pragma once

#include <optional>
#include <string>

#include "afx/ui_driver.h"
#include "forms/form.h"

namespace forms::test {

// What a person sees of one control.
struct ControlView {
  std::string name;
  int index = 0;
  Control::Kind kind = Control::Kind::Label;
  std::string caption;
  COLORREF foreColor = 0;
  int left = 0, top = 0, width = 0, height = 0;
  bool visible = false;
  std::string picture;
};

// Control `name` (`index` in an array) of the UI driver's current form.
ControlView view(afx::test::UiDriver& ui, const std::string& name, int index = 0);
// The mouse moves over, presses on or is released over the control; each
// waits until the form's thread has dealt with it.
void pointAt(afx::test::UiDriver& ui, const std::string& name, int index = 0);
void press(afx::test::UiDriver& ui, const std::string& name, int index = 0);
void release(afx::test::UiDriver& ui, const std::string& name, int index = 0);
// Point, press and release.
void click(afx::test::UiDriver& ui, const std::string& name, int index = 0);

// The form as a person sees it: its caption and every visible control.
std::string renderForm(HWND form);

}  // namespace forms::test
