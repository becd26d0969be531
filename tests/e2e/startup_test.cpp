// One formatter at a time: a second one hands its drive to the first and
// ends; a formatter that finds the updater of its pair refuses to run.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>

#include "tests/e2e/formatter_fixture.h"
#include "win32/volumes.h"

namespace e2e {
namespace {

using afx::test::UiDriver;

constexpr const char* kFormatterMutex = "VqMp3FormatAppTAMRRQMu";
constexpr const char* kUpdaterMutex = "VqMp3UpgradeAppTAMRRQMu";
constexpr const char* kRefusal = "Only one formatter or upgrader can be running at one time.";

// CreateMutexA opens the named mutex when it exists and makes it otherwise, and only the last
// error tells the two apart. That error has to be read before CloseHandle can change it. Closing
// the handle also removes a mutex the probe made itself, so asking leaves nothing behind for a
// later start to find.
bool MutexExists(const char* name) {
  HANDLE h = CreateMutexA(nullptr, FALSE, name);
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  CloseHandle(h);
  return existed;
}

// Matches a part of a line, unlike UpdaterTest::traced, which wants the whole line.
bool Traced(machine::Machine& m, const char* line) {
  for (const auto& l : m.trace().lines())
    if (l.find(line) != std::string::npos) return true;
  return false;
}

struct HandOffCase {
  const char* name;
  const char* arguments;  // of the second formatter
  bool aboutOpen;         // the first shows its About box (titled as its main window)
  const char* selected;   // in the first afterwards
};

class HandOff : public FormatterTest, public testing::WithParamInterface<HandOffCase> {};

TEST_P(HandOff, TheSecondFormatterBringsTheFirstForwardAndEnds) {
  const HandOffCase& c = GetParam();
  plug(0, 'E');
  plug(1, 'F');
  UiDriver ui;
  HANDLE first = start("E:");
  HWND dialog = ui.waitWindow(kTitle);
  ui.settle();
  ASSERT_EQ(ui.text(kDrive), "E:");
  // Both ways leave the first formatter not ready for use: behind its own modal box, or minimised.
  // The checks after the hand-off then show that the box comes to the front or the window is
  // restored.
  if (c.aboutOpen) {
    ui.systemCommand(kAboutCommand);
    ui.waitUntil([&] { return GetLastActivePopup(dialog) != dialog; }, "the About box");
  } else {
    ShowWindow(dialog, SW_MINIMIZE);
    ASSERT_TRUE(IsIconic(dialog));
  }
  const std::size_t boxesBefore = win32::user::messageBoxes().size();

  // The second formatter has ended before the first is looked at, so the request has been
  // delivered by then and settle only has to let the first finish with it.
  EXPECT_EQ(exitCode(start(c.arguments)), 0u);
  ui.use(dialog).settle();
  EXPECT_EQ(ui.text(kDrive), c.selected);
  // The trace line must appear exactly when the drive changes: "F:" gives it, while "F: /x" and
  // the empty argument leave the first on "E:" without it.
  EXPECT_EQ(Traced(m(), "Changing drive"), std::string(c.selected) != "E:");
  EXPECT_FALSE(IsIconic(dialog));
  // The last active popup is the About box while that is open and the dialog itself otherwise, so
  // one check serves both cases.
  EXPECT_EQ(GetForegroundWindow(), GetLastActivePopup(dialog));
  EXPECT_EQ(win32::user::messageBoxes().size(), boxesBefore);
  EXPECT_TRUE(MutexExists(kFormatterMutex));
  EXPECT_FALSE(MutexExists(kUpdaterMutex));

  if (c.aboutOpen) {
    ui.use(GetLastActivePopup(dialog)).click(IDOK);
    ui.use(dialog);
  }
  ui.click(IDOK);
  EXPECT_EQ(exitCode(first), 0u);
  EXPECT_FALSE(MutexExists(kFormatterMutex));
}

INSTANTIATE_TEST_SUITE_P(Requests, HandOff,
                         testing::Values(HandOffCase{"Drive", "F:", false, "F:"},
                                         HandOffCase{"DriveWhileAboutIsOpen", "F:", true, "F:"},
                                         HandOffCase{"TooLong", "F: /x", false, "E:"},
                                         HandOffCase{"None", "", false, "E:"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The running formatter answers a request during a format with its
// message; the second one does not wait for the person to answer it.
TEST_F(FormatterTest, ARequestDuringAFormatIsRefusedAndTheSecondFormatterStillEnds) {
  plug(0, 'F');
  UiDriver ui;
  HANDLE first = start("F:");
  HWND dialog = ui.waitWindow(kTitle);
  ui.click(kStart);
  // The request must arrive while the format is surely running, so the second formatter starts
  // only once a phase is on the screen.
  ui.waitText(kPhaseText, "Scanning blocks", kFormatLimit);
  HANDLE second = start("E:");
  const auto box = ui.waitMessageBox();
  EXPECT_EQ(box.text, kWaitForOperation);
  EXPECT_EQ(box.owner, dialog);
  // Checked before the box is answered: if the second formatter waited for the first one's reply,
  // it would still be running here.
  EXPECT_EQ(exitCode(second), 0u);
  ASSERT_EQ(win32::user::openMessageBoxes().size(), 1u) << "the box waits for its answer";
  ui.answer(box, IDOK);
  ui.use(dialog).waitText(kPhaseText, "Complete", kFormatLimit);
  EXPECT_EQ(ui.text(kDrive), "F:");
  ui.waitUntil([&] { return ui.enabled(IDOK); }, "the end of the format", kFormatLimit);
  ui.click(IDOK);
  EXPECT_EQ(exitCode(first), 0u);
}

// The updater's main window, minimised, served by a thread of its own as
// the updater's dialog would be.
class UpdaterWindow {
 public:
  // Returns only after the thread has stored the window handle and minimised the window. That
  // makes hwnd() valid at once, with no lock.
  UpdaterWindow() {
    ready_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    thread_ = CreateThread(nullptr, 0, &UpdaterWindow::Run, this, 0, &threadId_);
    WaitForSingleObject(ready_, INFINITE);
  }
  // A window can be destroyed only by the thread that made it, so WM_QUIT ends the loop and Run
  // does it. The wait must come before the handles are closed and the object goes, as the thread
  // uses both.
  ~UpdaterWindow() {
    PostThreadMessageA(threadId_, WM_QUIT, 0, 0);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    CloseHandle(ready_);
  }
  HWND hwnd() const { return hwnd_; }

 private:
  static DWORD WINAPI Run(LPVOID param) {
    auto* self = static_cast<UpdaterWindow*>(param);
    self->hwnd_ = CreateWindowExA(0, WC_DIALOG, "RQM Update", WS_POPUP | WS_CAPTION | WS_VISIBLE, 0, 0, 200, 100,
                                  nullptr, nullptr, nullptr, nullptr);
    ShowWindow(self->hwnd_, SW_MINIMIZE);
    SetEvent(self->ready_);
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0)) DispatchMessageA(&msg);
    DestroyWindow(self->hwnd_);
    return 0;
  }
  HANDLE ready_ = nullptr;
  HANDLE thread_ = nullptr;
  DWORD threadId_ = 0;
  HWND hwnd_ = nullptr;
};

struct RefusalCase {
  const char* name;
  bool updaterWindow;  // the updater's window is on the screen, minimised
};

class Refusal : public FormatterTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, AFormatterStartedWhileItsUpdaterRunsRefusesAndEnds) {
  plug(0, 'F');
  // Holding this mutex is all that makes the updater "run" in this test. It stays open until the
  // formatter has ended, otherwise the name would vanish and nothing would be refused.
  HANDLE updater = CreateMutexA(nullptr, FALSE, kUpdaterMutex);
  std::optional<UpdaterWindow> window;
  if (GetParam().updaterWindow) window.emplace();
  HWND updaterWindow = window ? window->hwnd() : nullptr;
  UiDriver ui;
  HANDLE formatter = start("F:");
  const auto box = ui.waitMessageBox();
  EXPECT_EQ(box.text, kRefusal);
  EXPECT_EQ(box.caption, kTitle);
  // With a window the box belongs to it and the window is restored; without one the owner is null.
  EXPECT_EQ(box.owner, updaterWindow);
  EXPECT_EQ(box.icon(), static_cast<UINT>(MB_ICONEXCLAMATION));
  if (updaterWindow) {
    EXPECT_FALSE(IsIconic(updaterWindow));
  }
  ui.answer(box, IDOK);
  EXPECT_EQ(exitCode(formatter), 0u);
  EXPECT_EQ(ui.findWindow(kTitle), nullptr);
  EXPECT_FALSE(MutexExists(kFormatterMutex));
  CloseHandle(updater);
}

INSTANTIATE_TEST_SUITE_P(Updaters, Refusal,
                         testing::Values(RefusalCase{"WithItsWindow", true}, RefusalCase{"WithoutAWindow", false}),
                         [](const auto& info) { return std::string(info.param.name); });

class WithoutAdministrator : public FormatterTest {
 protected:
  WithoutAdministrator() : FormatterTest(OsVersion::WinXP) {}
};

TEST_F(WithoutAdministrator, StartIsNeverEnabled) {
  plug(0, 'F');
  // Set before the start, so the formatter's start-up already meets the missing rights.
  win32::volumes::setAdministrator(false);
  UiDriver ui;
  HANDLE process = start("F:");
  const auto box = ui.waitMessageBox();
  EXPECT_EQ(box.text, "Formatting requires administrator rights.");
  ui.answer(box, IDOK);
  ui.waitWindow(kTitle);
  ui.settle();
  EXPECT_FALSE(ui.enabled(kStart));
  ui.click(IDOK);
  EXPECT_EQ(exitCode(process), 0u);
}

}  // namespace
}  // namespace e2e
