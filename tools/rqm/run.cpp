// rqm run: the machine of a folder boots, the player is plugged in, one of
// the system's programs starts with its command line, and a script (or the
// person at the terminal) acts on its windows while everything a person
// would see is printed.
#include <windows.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "afx/ui_driver.h"
#include "tools/rqm/commands.h"
#include "tools/rqm/programs.h"
#include "tools/rqm/screen.h"
#include "tools/rqm/script.h"
#include "tools/rqm/session.h"
#include "tools/rqm/machine_folder.h"

namespace rqm {

namespace {

using afx::test::UiDriver;
using afx::test::UiError;

// A day of machine time: scripts wait for the system, never for ever.
constexpr machine::Time kWaitLimit = machine::seconds(24 * 3600);
// Machine time that a plain "wait" lets pass before it checks the window a second time.
constexpr machine::Time kReactionTime = machine::milliseconds(250);

void listPrograms() {
  std::fprintf(stderr, "programs:\n");
  for (const Program& p : programs()) std::fprintf(stderr, "  %-18s %s\n", p.fileName, p.what);
}

// Carries out steps on the program's windows. The UiDriver remembers the current window and acts
// on it, while the Screen prints what changed, during waits and after each step. The session is
// held by reference and must outlive the runner.
class Runner {
 public:
  Runner(Session& session, std::string mainTitle)
      : session_(session), mainTitle_(std::move(mainTitle)), screen_(stdout, [&session] { return session.seconds(); }) {}

  UiDriver& ui() { return ui_; }
  Screen& screen() { return screen_; }

  // Until `done`, printing what changes on the way.
  void watch(const std::function<bool()>& done, const std::string& what, machine::Time limit = kWaitLimit) {
    // The screen is updated before `done` is asked, so the change that ends a wait is already
    // printed. A wait that reaches its limit throws UiError.
    ui_.waitUntil(
        [&] {
          screen_.update();
          return done();
        },
        what, limit);
  }

  void run(const Step& step) {
    const std::string& v = step.verb;
    // The window acted on went (a first dialog before the main one): the
    // program's main window, when it shows, takes its place.
    if (v != "window" && (!ui_.current() || !IsWindow(ui_.current())))
      if (HWND main = ui_.findWindow(mainTitle_)) ui_.use(main);
    // This verb picks its own window by title, which is why it is exempt from the fallback above.
    if (v == "window") {
      ui_.use(ui_.waitWindow(step.text, kWaitLimit));
    } else if (v == "pick") {
      ui_.pick(step.id, step.text);
    } else if (v == "click") {
      ui_.click(step.id);
    } else if (v == "check") {
      // Only "off" clears the box; other text, or none, sets it.
      ui_.check(step.id, step.text != "off");
    } else if (v == "type") {
      ui_.type(step.id, step.text);
    } else if (v == "enter") {
      ui_.pressEnter();
    } else if (v == "esc") {
      ui_.pressEsc();
    } else if (v == "close") {
      ui_.closeBox();
    } else if (v == "wait" && !step.text.empty()) {
      // Fractions count: "wait 1.5" is 1500 ms. Text that is no number reads as 0 and ends the
      // wait at once.
      machine::Time until = session_.machine().now() + machine::milliseconds(static_cast<long long>(std::strtod(step.text.c_str(), nullptr) * 1000));
      // The limit lies just past the target time, so the condition is met before the wait can time
      // out.
      watch([&] { return session_.machine().now() >= until; }, step.source, until - session_.machine().now() + 1);
    } else if (v == "wait") {
      // Kept for the whole wait, so readiness is judged by the window that was current when the
      // step began.
      HWND window = ui_.current();
      auto ready = [&] {
        // An open message box or a vanished window also ends the wait: the next step can answer
        // the box or go on in the main window.
        if (!win32::user::openMessageBoxes().empty() || !IsWindow(window)) return true;
        HWND ok = GetDlgItem(window, IDOK);
        // Otherwise the window needs an enabled OK button and an idle thread. A window without an
        // IDOK control does not become ready by this test.
        return ok && IsWindowEnabled(ok) && win32::user::threadIdle(win32::user::windowState(window)->threadId);
      };
      // A person notices the window a moment after it changed; the program's
      // threads finish what they were doing meanwhile.
      do {
        watch(ready, "the window to take input again");
        // If the window turned busy again during this pause, the loop waits once more, with a
        // fresh limit.
        session_.machine().sleep(kReactionTime);
      } while (!ready());
    } else if (v == "wait-for") {
      // Searches the text of the whole screen, not just the current window; text that is already
      // there ends the wait at once.
      watch([&] { return afx::test::renderScreen().find(step.text) != std::string::npos; },
            "\"" + step.text + "\" on the screen");
    } else if (v == "answer") {
      // Watching first gets the box printed before answerNext acts on it.
      watch([] { return !win32::user::openMessageBoxes().empty(); }, "a message box");
      ui_.answerNext(buttonId(step.text), kWaitLimit);
    }
    screen_.update();
  }

 private:
  Session& session_;
  std::string mainTitle_;
  UiDriver ui_{UiDriver::Options{kWaitLimit}};
  Screen screen_;
};

// Runs each step; false after the first that could not be done (said).
bool runSteps(Runner& runner, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    std::printf("> %s\n", step.source.c_str());
    // Shows the step before it runs, and ahead of an error message on stderr.
    std::fflush(stdout);
    try {
      runner.run(step);
    } catch (const UiError& e) {
      // The exception skipped the update at the end of Runner::run, so the last changes are
      // printed here before the error.
      runner.screen().update();
      std::fprintf(stderr, "rqm: step \"%s\" cannot be done: %s\n", step.source.c_str(), e.what());
      return false;
    }
  }
  return true;
}

// The person at the terminal types the steps, a line at a time.
bool runTerminal(Runner& runner) {
  // At a terminal a bad or failed line is reported and the next one is asked for. Piped input gets
  // no prompt and ends at the first such line, like a script.
  const bool tty = isatty(0);
  if (tty)
    std::printf("Type steps (see rqm's usage); machine time passes only in \"wait\" steps. \"quit\" ends.\n");
  std::string line;
  for (;;) {
    if (tty) {
      std::printf("rqm> ");
      std::fflush(stdout);
    }
    // The end of the input counts as "quit", not as a failure.
    if (!std::getline(std::cin, line) || line == "quit" || line == "exit") return true;
    std::string error;
    auto steps = parseScript(line, error);
    if (!steps) {
      std::fprintf(stderr, "rqm: %s\n", error.c_str());
      if (!tty) return false;
      continue;
    }
    if (!runSteps(runner, *steps) && !tty) return false;
  }
}

}  // namespace

// Checks the arguments, program name and script before the session opens, so a typing mistake
// costs no boot. Returns 2 for those mistakes, 1 when the run or the saving fails, else 0.
int runCommand(const Args& args) {
  std::string dir, programName, script;
  bool haveScript = false;
  sim::PlayerMode mode = sim::PlayerMode::Player;
  bool trace = false;
  std::vector<std::string> programArgs;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--do") {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "rqm run: --do needs a script\n");
        return 2;
      }
      script = args[++i];
      haveScript = true;
    } else if (args[i] == "--trace") {
      trace = true;
    } else if (args[i] == "--recovery") {
      mode = sim::PlayerMode::Recovery;
    } else if (dir.empty()) {
      // Of the words that are not options, the first is the folder, the second the program and the
      // rest its arguments. Options are recognized anywhere, so these three cannot be passed on to
      // the program.
      dir = args[i];
    } else if (programName.empty()) {
      programName = args[i];
    } else {
      programArgs.push_back(args[i]);
    }
  }
  if (dir.empty() || programName.empty()) {
    std::fprintf(stderr, "usage: rqm run DIR PROGRAM [ARGS] [--recovery] [--trace] [--do SCRIPT]\n");
    listPrograms();
    return 2;
  }
  const Program* program = findProgram(programName);
  if (!program) {
    std::fprintf(stderr, "rqm: no program \"%s\" on this machine\n", programName.c_str());
    listPrograms();
    return 2;
  }
  std::vector<Step> steps;
  if (haveScript) {
    std::string error;
    auto parsed = parseScript(script, error);
    if (!parsed) {
      std::fprintf(stderr, "rqm: %s\n", error.c_str());
      return 2;
    }
    steps = *parsed;
  }

  auto session = Session::open(dir, mode);
  if (!session) return 1;
  machine::Machine& m = session->machine();
  // The programs' debugger output is not on the screen; shown when asked for.
  if (trace)
    m.trace().setListener([&](const std::string& line) {
      std::printf("[%9.3f s] trace: %s\n", session->seconds(), line.c_str());
    });
  if (mode == sim::PlayerMode::Recovery)
    std::printf("[%9.3f s] Windows %s; a %u MB player (chip %u) on USB, waiting in recovery mode\n",
                session->seconds(), std::string(machine::osName(session->settings().os)).c_str(),
                session->settings().megabytes, session->settings().chip);
  else
    std::printf("[%9.3f s] Windows %s; a %u MB player (chip %u) on USB, drive %c:\n", session->seconds(),
                std::string(machine::osName(session->settings().os)).c_str(), session->settings().megabytes,
                session->settings().chip, session->playerDrive() ? session->playerDrive() : '?');

  // Has to come before CreateProcessA, which can start the program only once it is registered on
  // the machine.
  program->install();
  // The quotes keep the spaces in the install folder's path from splitting the program's name.
  std::string commandLine = std::string("\"") + kInstallFolder + "\\" + program->fileName + "\"";
  for (const auto& a : programArgs) commandLine += " " + a;
  std::printf("[%9.3f s] starting %s\n", session->seconds(), commandLine.c_str());
  // CreateProcessA wants a writable, terminated command line, hence the copy.
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back('\0');
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi)) {
    std::fprintf(stderr, "rqm: %s did not start (error %lu)\n", program->fileName,
                 static_cast<unsigned long>(GetLastError()));
    return 1;
  }

  // Tells whether the steps could be done; the program's own exit code is printed but does not
  // affect the result.
  bool ok = true;
  {
    Runner runner(*session, program->mainTitle);
    try {
      // The end of the process also ends this wait, so a program that quits without showing its
      // main window does not use up the 600 seconds.
      runner.watch(
          [&] { return runner.ui().findWindow(program->mainTitle) || WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0; },
          std::string("the window \"") + program->mainTitle + "\"", machine::seconds(600));
      if (HWND main = runner.ui().findWindow(program->mainTitle)) runner.ui().use(main);
    } catch (const UiError& e) {
      std::fprintf(stderr, "rqm: %s\n", e.what());
      ok = false;
    }
    if (ok) ok = haveScript ? runSteps(runner, steps) : runTerminal(runner);
    // The program's end, when the script let it end.
    try {
      // After the last step the program gets 60 seconds of machine time to finish by itself.
      runner.watch([&] { return WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0; }, "the program to end",
                   machine::seconds(60));
    } catch (const UiError&) {
      std::printf("[%9.3f s] %s still runs; it is stopped\n", session->seconds(), program->fileName);
      // The 1 becomes the exit code printed below. The wait after it makes sure the process has
      // ended before that code is read.
      TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, INFINITE);
    }
  }
  DWORD code = 0;
  // The code must be fetched while the process handle is still open.
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  std::printf("[%9.3f s] %s ended (exit code %lu)\n", session->seconds(), program->fileName,
              static_cast<unsigned long>(code));
  // The listener uses this function's session, so it is removed before the session goes.
  m.trace().setListener(nullptr);
  // Failed steps do not prevent saving: the folder keeps what the program did up to then.
  if (!session->save()) return 1;
  return ok ? 0 : 1;
}

}  // namespace rqm
