// The program side of the forms run time: the App object, start-up with the
// start-up form, the End statement, and registration as a machine program.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "forms/form.h"

namespace forms {

// The project's version settings as the App object gives them.
struct AppVersion {
  int major = 1;
  int minor = 0;
  int revision = 0;
  std::string productName;
  std::string internalName;
  std::string fileDescription;
  std::string fileVersion;     // the version texts
  std::string productVersion;
};

namespace App {
// The folder of the program's file, without a closing backslash but for a
// drive's root ("D:\"), which keeps it.
std::string Path();
std::string EXEName();
HINSTANCE hInstance();
const AppVersion& version();
}  // namespace App

// Ends the program at once: every form goes without its unload events and
// the run time's loop ends; the caller returns without doing more.
void End();

struct Program {
  AppVersion version;
  // Makes the start-up form; the run time owns it.
  std::function<std::unique_ptr<Form>()> startupForm;
};

// Registers `fileName` ("Launcher.exe") as a program: each run loads and
// shows the start-up form and serves it until the last form is unloaded or
// End runs. The exit code is 0.
void registerProgram(const std::string& fileName, Program program);

// The forms of the running program that are loaded.
std::vector<Form*> loadedForms();

}  // namespace forms
