// A small dialog program for the class library's tests: a drive combo, a
// Start button whose worker thread moves a progress bar and ends with a
// message box, a 100 ms timer, an About box from the system menu, the
// single-instance hand-off, and a property sheet with two pages.
#pragma once

#include <string>
#include <vector>

namespace sample {

// Registers "sample.exe" (the dialog) and "sheet.exe" (the property sheet).
void registerPrograms();

// What the sheet's pages heard, in order ("0 setactive", "1 apply", ...).
std::vector<std::string>& sheetLog();
// When false, page 1 refuses to be left and the sheet refuses to cancel.
extern bool pageOneLets;

constexpr int kDrive = 1004, kLabel = 1006, kQuick = 1008, kPhaseBar = 1011, kStart = 1012, kPhase = 1013,
              kTicks = 1015, kPageCheck = 2001, kAboutCommand = 16;

}  // namespace sample
