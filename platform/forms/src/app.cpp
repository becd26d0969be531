/*
 * Runs a forms program from start to exit and keeps its state per process. registerProgram stores
 * a start function that calls run, which builds the startup form, shows it and pumps messages
 * until a quit message comes. That message is posted when the last loaded form's window goes or by
 * End; both paths finish in run, which frees the forms.
 */
#include "forms/app.h"

#include "platform/machine/machine.h"
#include "runtime.h"

namespace forms {
namespace {

struct ProgramState {
  HINSTANCE instance = nullptr;
  std::string imagePath;
  AppVersion version;
  std::vector<std::unique_ptr<Form>> forms;
  bool ending = false;
};
machine::ProcessLocal<ProgramState> programState;

int run(const Program& program, HINSTANCE instance) {
  ProgramState& s = *programState;
  s.instance = instance;
  s.version = program.version;
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  // A result that fills the buffer means a cut-off path, so the image path is then left empty.
  s.imagePath.assign(path, n < sizeof path ? n : 0);
  Form* startup = nullptr;
  if (program.startupForm) {
    s.forms.push_back(program.startupForm());
    startup = s.forms.back().get();
  }
  if (startup) startup->show();
  // The Load handler may already have run End or unloaded the form, and then there is nothing to
  // pump for.
  if (!s.ending && !loadedForms().empty()) {
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
  s.ending = true;
  for (auto& f : s.forms) f->destroyWindow();
  s.forms.clear();
  return 0;
}

}  // namespace

namespace detail {

void formUnloaded() {
  if (loadedForms().empty()) PostQuitMessage(0);
}

bool ending() { return programState->ending; }

}  // namespace detail

namespace App {

std::string Path() {
  const std::string& image = programState->imagePath;
  auto slash = image.find_last_of('\\');
  if (slash == std::string::npos) return "";
  std::string folder = image.substr(0, slash);
  // A program in the root keeps its backslash: "C:\prog.exe" gives "C:\", while "C:\apps\prog.exe"
  // gives "C:\apps".
  if (folder.size() == 2 && folder[1] == ':') folder += '\\';
  return folder;
}

std::string EXEName() {
  const std::string& image = programState->imagePath;
  std::string name = image.substr(image.find_last_of('\\') + 1);
  if (auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  return name;
}

HINSTANCE hInstance() { return programState->instance; }
const AppVersion& version() { return programState->version; }

}  // namespace App

/* End (forms) */
void End() {
  ProgramState& s = *programState;
  s.ending = true;
  // Only the windows go here. The Form objects stay until run clears them, as End may be called
  // from a handler that one of them owns.
  for (auto& f : s.forms) f->destroyWindow();
  PostQuitMessage(0);
}

std::vector<Form*> loadedForms() {
  std::vector<Form*> out;
  for (auto& f : programState->forms)
    if (f->loaded()) out.push_back(f.get());
  return out;
}

void registerProgram(const std::string& fileName, Program program) {
  win32::registerProgram(fileName, [program](HINSTANCE instance, const std::string&) { return run(program, instance); });
}

}  // namespace forms
