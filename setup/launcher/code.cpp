/*
 * Carries out the launcher's menu choices and keeps their outcome in one CodeState per process.
 * Paths are built from the program's own folder, then passed to the shell by open, which records
 * the target before trying it. When a choice fails to open, the main form's loading label shows a
 * message instead.
 */
#include "code.h"

#include <shellapi.h>

#include "forms/app.h"
#include "forms/objects.h"
#include "main_form.h"
#include "platform/machine/machine.h"

namespace launcher {
namespace {

machine::ProcessLocal<CodeState> codeState;

void trace(const std::string& text) { OutputDebugStringA(("Launcher: " + text + "\n").c_str()); }

// The run time gives a drive's root with its backslash ("D:\"), any other
// folder without: join without doubling it.
std::string fromAppPath(const std::string& rest) {
  std::string path = forms::App::Path();
  if (!path.empty() && path.back() == '\\') path.pop_back();
  return path + "\\" + rest;
}

bool open(const std::string& target) {
  code().target = target;
  HWND owner = code().main ? code().main->hwnd() : nullptr;
  auto result = reinterpret_cast<INT_PTR>(ShellExecuteA(owner, "open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteA reports success by a value above 32; smaller values are error codes, such as 2
  // for a file not found.
  if (result > 32) return true;
  trace("cannot open " + target + ": " + std::to_string(result));
  return false;
}

}  // namespace

CodeState& code() { return *codeState; }

std::string manualPath() { return fromAppPath("user manual\\Tamrick RQM.PDF"); }
std::string utilitiesFolder() { return fromAppPath("utilities\\"); }
std::string setupProgramPath() { return fromAppPath("utilities\\setup.exe"); }

void CheckUtilitiesFolder(const std::string& path) {
  // Set first, so that a missing object, a failed call or a result that is not a bool all leave
  // "Nope".
  code().folderCheck = "Nope";
  std::shared_ptr<forms::Object> fso;
  if (HRESULT hr = forms::CreateObject("Scripting.FileSystemObject", &fso); FAILED(hr)) {
    trace("no file system object: " + std::to_string(hr));
    return;
  }
  forms::Variant exists;
  if (SUCCEEDED(fso->invoke("FolderExists", {path}, &exists)) && std::get_if<bool>(&exists) && std::get<bool>(exists))
    code().folderCheck = "Yep";
}

void ShowLoading() {
  // code().main must already point to the form, as it is used here without a test.
  Main& main = *code().main;
  main.LoadingLabel().setCaption(kLoadingText);
  main.LoadingLabel().setVisible(true);
  main.Timer1().setEnabled(true);
}

void OpenSelectedItem(int index) {
  std::string target;
  if (index == 1) {
    target = manualPath();
    code().kind = "Manual";
  } else if (index == 2) {
    target = setupProgramPath();
    code().kind = "Exe";
  } else if (index == 3) {
    forms::End();
    return;
  } else {
    return;
  }
  if (open(target)) return;
  // Nothing opened: say so now rather than after the loading wait.
  Main& main = *code().main;
  // Stops the timer ShowLoading may have started before the message replaces the loading text.
  main.Timer1().setEnabled(false);
  main.LoadingLabel().setCaption(index == 1 ? kReaderHint : kSetupFailedText);
  main.LoadingLabel().setVisible(true);
}

void OpenReaderDownloadPage() { open(code().readerDownloadPage); }

}  // namespace launcher
