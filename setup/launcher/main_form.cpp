/*
 * Builds the launcher window entirely in the constructor: controls are added, placed and given
 * their handlers there. The mouse drives the rest. Moving over an option shows its explanation and
 * highlights it, pressing calls ShowLoading and releasing opens the item. The handlers find the
 * controls again by name and index, so the names used here and in the header's accessors must
 * agree. Loading the form publishes it through code() and may hide the second option.
 */
#include "main_form.h"

#include "code.h"

namespace launcher {
namespace {

forms::Font arial(double size, bool underline = false) { return forms::Font{"Arial", size, true, underline}; }

forms::Control& label(Main& f, const char* name, int index, const char* caption, COLORREF color, int left, int top,
                      double size) {
  forms::Control& c = f.addLabel(name, index);
  c.setCaption(caption);
  c.setForeColor(color);
  c.move(left, top);
  c.font = arial(size);
  c.transparent = true;
  c.autoSize = true;
  return c;
}

// Indexed by option number, so slot 0 only fills the place before option 1. The run of blanks
// after "Click" leaves room for the separate "here" label, which lies over the text; rewording the
// sentence means moving that label.
const char* const kExplanations[kOptions + 1] = {
    "",
    "Displaying the manual requires Adobe Acrobat Reader.  Click         for a free download on the web.",
    "If necessary, install this program to format the music player or to update the player firmware.",
    "",
};

}  // namespace

Main::Main() : forms::Form("Main") {
  caption = kMainCaption;
  borderStyle = 3;
  minButton = false;
  maxButton = false;
  left = 45;
  top = 435;
  width = 8985;
  height = 5985;
  showInTaskbar = false;
  startUpPosition = 3;
  icon = 1;

  forms::Control& background = addImage("Image1");
  background.move(0, 0, 9000, 6000);
  background.picture = "background";
  label(*this, "Label1", 0, "RQM-120, RQM-220, RQM-320", kWhite, 600, 1560, 18);

  // Buttons are numbered from 1 but these arrays from 0, hence the i - 1: button 3 takes top 4320
  // and the caption "Close".
  const int buttonTops[kOptions] = {2400, 3120, 4320};
  const char* const captions[kOptions] = {"View the manual ", "Install the Update Utility ", "Close"};
  for (int i = 1; i <= kOptions; ++i) {
    forms::Control& button = addImage("BlueButton", i);
    button.move(600, buttonTops[i - 1], 3735, 615);
    button.picture = "button " + std::to_string(i);
  }
  for (int i = 1; i <= kOptions; ++i)
    label(*this, "OptionLabel", i, captions[i - 1], kWhite, 720, buttonTops[i - 1] + 120, 15.75);

  forms::Control& explanation =
      label(*this, "ExplanationText", 0,
            "Use this program only if necessary for firmware updates and to format the music player.  ", 0x00FFC0C0,
            4440, 2400, 9.75);
  // label() switches autosizing on, so the fixed box is set again here and autosizing is switched
  // off; the long texts then have a box of 4335 by 1215.
  explanation.move(4440, 2400, 4335, 1215);
  explanation.autoSize = false;
  explanation.setVisible(false);
  forms::Control& here = label(*this, "herelabel", 0, "here", 0x00FF8080, 6610, 2640, 9.75);
  here.font.underline = true;
  here.setVisible(false);
  label(*this, "LoadingLabel", 0, kLoadingText, 0x008080FF, 1200, 5400, 9.75).setVisible(false);

  addTimer("Timer1", 9000, false).onTimer = [this] { Timer1_Timer(); };
  forms::Timer& timer2 = addTimer("Timer2", 5000, false);
  // The handler switches its own timer off, so one start gives one tick.
  timer2.onTimer = [&timer2] { timer2.setEnabled(false); };

  for (const char* array : {"BlueButton", "OptionLabel"})
    for (int i = 1; i <= kOptions; ++i) {
      // Picture and caption get the same handlers, because the caption lies over the button and
      // the mouse may meet either. The number i is captured by value, as the loop variable is gone
      // when the events come.
      forms::Control& c = *control(array, i);
      c.onMouseDown = [](const forms::MouseEvent&) { ShowLoading(); };
      c.onMouseMove = [this, i](const forms::MouseEvent&) { Option_MouseMove(i); };
      c.onMouseUp = [i](const forms::MouseEvent&) { OpenSelectedItem(i); };
    }
  explanation.onClick = [this] { Explanation_Click(); };
  here.onClick = [] { OpenReaderDownloadPage(); };
  onLoad = [this] { Form_Load(); };
}

void Main::Form_Load() {
  // Set before anything else, so that code outside the class can reach the form through code().
  code().main = this;
  CheckUtilitiesFolder(utilitiesFolder());
  if (code().folderCheck == "Nope") {
    BlueButton(2).setVisible(false);
    OptionLabel(2).setVisible(false);
  }
}

void Main::Option_MouseMove(int index) {
  for (int i = 1; i <= kOptions; ++i) OptionLabel(i).setForeColor(kWhite);
  // Option 3 has an empty text, so showing the label for it displays nothing.
  ExplanationText().setCaption(kExplanations[index]);
  herelabel().setVisible(index == 1);
  // The text moves level with its button. For option 1 that is 2400, the height for which the
  // "here" label at 2640 was placed.
  ExplanationText().setTop(BlueButton(index).top());
  ExplanationText().setVisible(true);
  OptionLabel(index).setForeColor(kHighlight);
}

// Only the reader's explanation offers the download; the others say nothing
// about it.
void Main::Explanation_Click() {
  if (herelabel().visible()) OpenReaderDownloadPage();
}

void Main::Timer1_Timer() {
  if (code().kind == "Manual") LoadingLabel().setCaption(kReaderHint);
  else LoadingLabel().setVisible(false);
  Timer1().setEnabled(false);
}

}  // namespace launcher
