// The launcher's module: the folder check, opening a choice, the loading
// text.
#pragma once

#include <string>

namespace launcher {

class Main;

inline constexpr const char* kLoadingText = "Loading...";
inline constexpr const char* kReaderHint = "If the manual did not load, you need to download Acrobat Reader.";
inline constexpr const char* kSetupFailedText = "The update utility could not be started.";

// The module's variables, one set per run.
struct CodeState {
  Main* main = nullptr;
  std::string folderCheck;  // "Yep" or "Nope"
  std::string target;       // of the last open request
  std::string kind;         // "Manual", "Exe" or empty
  std::string readerDownloadPage;
};
CodeState& code();

// Paths on the CD, from the launcher's own folder.
std::string manualPath();
std::string utilitiesFolder();
std::string setupProgramPath();

void CheckUtilitiesFolder(const std::string& path);
void OpenSelectedItem(int index);
void ShowLoading();
// The reader's download page, opened like a choice.
void OpenReaderDownloadPage();

}  // namespace launcher
