// The steps a script gives, as a person would act on the screen:
//   window TITLE       make the window with this title the one acted on
//   pick ID TEXT       choose TEXT in combo box ID
//   click ID           press button ID
//   check ID [on|off]  set check box ID
//   type ID TEXT       replace the text of edit ID ("" for none)
//   enter | esc        press Enter or Esc
//   close              the window's close box
//   wait [SECONDS]     let SECONDS of machine time pass; without a number,
//                      until the window takes input again (its OK/Close
//                      button enabled), a message box opens or it goes
//   wait-for TEXT      until TEXT shows anywhere on the screen
//   answer BUTTON      press BUTTON (OK, Cancel, Yes, No, Abort, Retry,
//                      Ignore) on the next message box
// Steps are separated by ";" or new lines.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace rqm {

struct Step {
  std::string verb;
  int id = 0;
  std::string text;   // the rest of the step, quotes taken off
  std::string source; // the step as written, for messages
};

// The steps of `script`; `error` names the first step that cannot be read.
std::optional<std::vector<Step>> parseScript(const std::string& script, std::string& error);

// The button identifier for a name, 0 when unknown.
int buttonId(const std::string& name);

}  // namespace rqm
