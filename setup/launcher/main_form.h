// The launcher's one form.
#pragma once

#include "forms/form.h"

namespace launcher {

inline constexpr const char* kMainCaption = "Tamrick 4-IN-1 RQM Player Disc";
inline constexpr COLORREF kWhite = 0x00FFFFFF;
// A COLORREF holds blue, green and red from high to low byte, so this is a light blue: blue FF,
// green C0, red C0.
inline constexpr COLORREF kHighlight = 0x00FFC0C0;
inline constexpr int kOptions = 3;

class Main : public forms::Form {
 public:
  Main();

  // The accessors dereference the lookup directly, so they hold only once the constructor has
  // added the controls, and i must run from 1 to kOptions.
  forms::Control& BlueButton(int i) { return *control("BlueButton", i); }
  forms::Control& OptionLabel(int i) { return *control("OptionLabel", i); }
  forms::Control& ExplanationText() { return *control("ExplanationText"); }
  forms::Control& herelabel() { return *control("herelabel"); }
  forms::Control& LoadingLabel() { return *control("LoadingLabel"); }
  forms::Timer& Timer1() { return *timer("Timer1"); }
  forms::Timer& Timer2() { return *timer("Timer2"); }

 private:
  void Form_Load();
  void Option_MouseMove(int index);
  void Explanation_Click();
  void Timer1_Timer();
};

}  // namespace launcher
