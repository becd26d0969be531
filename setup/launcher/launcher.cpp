/*
 * Registers the launcher as a program whose startup callback first copies the settings' download
 * page into the shared code() state and then creates the form, so the form's links find the page
 * already set.
 */
#include "launcher.h"

#include "code.h"
#include "forms/app.h"
#include "main_form.h"

/* RegisterLauncher (Launcher) */
void RegisterLauncher(const launcher::LauncherSettings& settings) {
  forms::Program program;
  // 1.1.0.0; the version texts read "1.01".
  program.version = forms::AppVersion{1, 1, 0, "Launcher", "Launcher", "Launcher", "1.01", "1.01"};
  // The settings are captured by value because a default argument is a temporary that ends with
  // the registration call.
  program.startupForm = [settings]() -> std::unique_ptr<forms::Form> {
    launcher::code().readerDownloadPage = settings.readerDownloadPage;
    return std::make_unique<launcher::Main>();
  };
  forms::registerProgram(launcher::kProgramFile, program);
}
