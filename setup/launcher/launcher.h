// The CD launcher: one window with three choices (the manual, the update
// utility's setup, close) and the PDF reader's download link.
#pragma once

#include <string>

namespace launcher {

inline constexpr const char* kProgramFile = "Launcher.exe";

// What the product fills in.
struct LauncherSettings {
  std::string readerDownloadPage = "http://www.adobe.com/products/acrobat/readstep2.html";
};

}  // namespace launcher

// Makes "Launcher.exe" a program of the machine.
void RegisterLauncher(const launcher::LauncherSettings& settings = {});
