/*
 * Checks window messages, timers, message boxes and controls, with windows made by one thread and
 * driven by another. A sent message is handled on the thread that created the window, and only
 * once that thread pumps messages, so the tests depend on who creates a window and when its loop
 * starts. The window procedure leaves its counts in one global record, which the tests that read
 * it clear first. Time is the machine's clock, so delays and tick counts can be compared exactly.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "tests/support/machine_fixture.h"

namespace {

class WindowsMessagesTest : public testing_support::MachineTest {};

// A window whose procedure counts what it gets and answers WM_APP with its
// first parameter plus one.
struct Seen {
  int timers = 0;
  int apps = 0;
  WPARAM lastApp = 0;
  DWORD servedOn = 0;
};
// Shared by all probe windows, whichever thread or simulated program made them.
Seen seen;

// WM_APP is answered here, so a sender can tell a real reply from the 0 of a failed send.
// Everything else, timers included, goes on to the default procedure.
LRESULT CALLBACK probeProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_TIMER) ++seen.timers;
  if (msg == WM_APP) {
    ++seen.apps;
    seen.lastApp = wp;
    seen.servedOn = GetCurrentThreadId();
    return static_cast<LRESULT>(wp + 1);
  }
  return DefWindowProcA(h, msg, wp, lp);
}

// The window belongs to the calling thread, so a thread that is to serve its messages must call
// this itself.
HWND makeProbe(const char* title, HWND owner = nullptr) {
  return win32::user::createWindow(0, WC_DIALOG, title, WS_POPUP | WS_VISIBLE, RECT{0, 0, 100, 100}, owner, 0,
                                   probeProc);
}

// Returns when WM_QUIT arrives, for which GetMessageA gives 0. Until then the thread can also
// serve messages sent from other threads.
void pumpUntilQuit() {
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0)) DispatchMessageA(&msg);
}

TEST_F(WindowsMessagesTest, CrossThreadSendWaitsForTheOwnersLoop) {
  seen = {};
  // Static because the thread function cannot capture; the thread fills in probe and uiThread for
  // the test to read.
  static HWND probe;
  static DWORD uiThread;
  static HANDLE busy;
  busy = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE ui = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        uiThread = GetCurrentThreadId();
        probe = makeProbe("probe");
        // Busy in a plain wait for 5 s: sends wait, as on the platform.
        WaitForSingleObject(busy, 5000);
        pumpUntilQuit();
        return 0;
      },
      nullptr, 0, nullptr);
  // Gives the thread time to create its window, so that probe is set before the send.
  Sleep(1);
  // The other thread's wait began at 0 and times out at 5000 ms. Only then does its loop serve the
  // send, which returns 41 + 1.
  EXPECT_EQ(SendMessageA(probe, WM_APP, 41, 0), 42);
  EXPECT_EQ(m().now(), machine::milliseconds(5000));
  EXPECT_EQ(seen.servedOn, uiThread);

  SetLastError(0xdeadbeef);
  DWORD_PTR result = 0;
  SetEvent(busy);
  // The return value says only that the send got through; the window's own answer, 1 + 1, comes
  // back in result.
  EXPECT_EQ(SendMessageTimeoutA(probe, WM_APP, 1, 0, SMTO_NORMAL, 100, &result), 1);
  EXPECT_EQ(result, 2u);
  PostMessageA(probe, WM_QUIT, 0, 0);
  PostThreadMessageA(uiThread, WM_QUIT, 0, 0);
  // The window goes with its thread, so the later send fails on an invalid handle.
  WaitForSingleObject(ui, INFINITE);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(SendMessageA(probe, WM_APP, 1, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  CloseHandle(ui);
  CloseHandle(busy);
}

TEST_F(WindowsMessagesTest, TimersTickOnTheMachineClock) {
  seen = {};
  HWND probe = makeProbe("timer");
  ASSERT_EQ(SetTimer(probe, 7, 100, nullptr), 7u);
  machine::Time start = m().now();
  MSG msg;
  // Ticks fall at 100, 200 and so on up to 1000 ms. The tenth is dispatched, then the elapsed time
  // is no longer below 1000 and the loop ends.
  while (m().now() - start < machine::milliseconds(1000) && GetMessageA(&msg, nullptr, 0, 0)) {
    if (msg.message == WM_TIMER) {
      EXPECT_EQ(msg.wParam, 7u);
    }
    DispatchMessageA(&msg);
  }
  EXPECT_EQ(seen.timers, 10);
  EXPECT_TRUE(KillTimer(probe, 7));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(KillTimer(probe, 7));
  // No tick may remain queued once the timer is gone.
  EXPECT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE) == FALSE);
  DestroyWindow(probe);
}

// Two programs: the first shows a main window and an owned pop-up and is
// minimised; the second finds it by title, restores it, brings its last
// active pop-up forward and hands it a drive request.
TEST_F(WindowsMessagesTest, SecondInstanceHandsOffToTheLastActivePopup) {
  seen = {};
  // The simulated programs share the test's memory, so the test can read these handles directly.
  static HWND mainWnd, popup;
  win32::registerProgram("first.exe", [](HINSTANCE, const std::string&) {
    mainWnd = makeProbe("RQM Format");
    // Created after its owner, which makes it the pop-up that GetLastActivePopup finds for the
    // main window.
    popup = makeProbe("About RQM Format", mainWnd);
    ShowWindow(mainWnd, SW_MINIMIZE);
    // The first program must keep pumping, or the send from the second would not be answered.
    pumpUntilQuit();
    return 0;
  });
  static LRESULT answer;
  win32::registerProgram("second.exe", [](HINSTANCE, const std::string& cmd) {
    HWND found = FindWindowA(nullptr, "RQM Format");
    if (!found) return 1;
    HWND target = GetLastActivePopup(found);
    if (IsIconic(found)) ShowWindow(found, SW_RESTORE);
    SetForegroundWindow(target);
    DWORD packed = 0;
    // Packs up to four characters, lowest byte first. The argument text "F:" gives 0x46 | 0x3A <<
    // 8 = 0x3A46.
    for (std::size_t i = 0; i < cmd.size() && i < 4; ++i) packed |= static_cast<DWORD>(cmd[i]) << (8 * i);
    answer = SendMessageA(target, WM_APP, packed, 0);
    return 0;
  });
  // WinExec reports success with a value above 31.
  ASSERT_GT(WinExec("first.exe", SW_SHOW), 31u);
  Sleep(10);
  EXPECT_TRUE(IsIconic(mainWnd));
  PROCESS_INFORMATION pi{};
  char cmd[] = "second.exe F:";
  ASSERT_TRUE(CreateProcessA(nullptr, cmd, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 99;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 0u);
  EXPECT_FALSE(IsIconic(mainWnd));
  EXPECT_EQ(GetForegroundWindow(), popup);
  EXPECT_EQ(seen.apps, 1);
  EXPECT_EQ(seen.lastApp, static_cast<WPARAM>('F' | (':' << 8)));
  EXPECT_EQ(answer, static_cast<LRESULT>(seen.lastApp + 1));
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

TEST_F(WindowsMessagesTest, MessageBoxWithoutHookAnswersOkOnlyBoxes) {
  EXPECT_EQ(MessageBoxA(nullptr, "Only one formatter or upgrader can be running at one time.", "RQM Format",
                        MB_OK | MB_ICONEXCLAMATION),
            IDOK);
  auto boxes = win32::user::messageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].owner, nullptr);
  EXPECT_EQ(boxes[0].caption, "RQM Format");
  EXPECT_EQ(boxes[0].icon(), static_cast<UINT>(MB_ICONEXCLAMATION));
  EXPECT_EQ(boxes[0].answer, IDOK);
  // In this style the death test runs the binary afresh instead of continuing in a fork of a
  // process with threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With no hook there is nobody to choose between Yes and No, so the call ends the process
  // instead of guessing.
  EXPECT_DEATH(MessageBoxA(nullptr, "Sure?", "RQM Update", MB_YESNO), "no UI hook");
}

TEST_F(WindowsMessagesTest, HookAnswersAtOnceOrLeavesTheBoxOpen) {
  // An empty result leaves the box open until answerMessageBox is called.
  win32::user::setMessageBoxHook([](const win32::user::MessageBoxRecord& box) -> std::optional<int> {
    if (box.text == "now") return IDNO;
    return std::nullopt;
  });
  EXPECT_EQ(MessageBoxA(nullptr, "now", "t", MB_YESNO), IDNO);
  static int answer;
  // An open box blocks its caller, so it is shown on a second thread while the test answers it
  // from this one.
  HANDLE shower = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        HWND owner = makeProbe("owner");
        answer = MessageBoxA(owner, "later", "t", MB_YESNO | MB_ICONQUESTION);
        return 0;
      },
      nullptr, 0, nullptr);
  Sleep(50);
  auto open = win32::user::openMessageBoxes();
  ASSERT_EQ(open.size(), 1u);
  HWND owner = open[0].owner;
  EXPECT_FALSE(IsWindowEnabled(owner));
  EXPECT_EQ(GetLastActivePopup(owner), open[0].hwnd);
  // A Yes/No box has no Cancel button, so this answer is refused and the box stays open for the
  // next one.
  EXPECT_FALSE(win32::user::answerMessageBox(open[0].hwnd, IDCANCEL));
  EXPECT_TRUE(win32::user::answerMessageBox(open[0].hwnd, IDYES));
  WaitForSingleObject(shower, INFINITE);
  EXPECT_EQ(answer, IDYES);
  EXPECT_TRUE(win32::user::openMessageBoxes().empty());
  CloseHandle(shower);
}

TEST_F(WindowsMessagesTest, ControlsKeepTheirState) {
  HWND dlg = makeProbe("dlg");
  HWND combo = CreateWindowExA(0, "ComboBox", "", WS_CHILD | WS_VISIBLE | CBS_DROPDOWNLIST, 0, 0, 10, 10, dlg,
                               reinterpret_cast<HMENU>(1004), nullptr, nullptr);
  for (const char* s : {"E:", "F:", "G:"}) SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
  // The start index -1 searches from the top. The exact search ignores case, while the select
  // below accepts the prefix "G" for "G:".
  EXPECT_EQ(SendMessageA(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>("f:")), 1);
  EXPECT_EQ(SendMessageA(combo, CB_SELECTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>("G")), 2);
  char text[8];
  EXPECT_EQ(GetWindowTextA(combo, text, sizeof text), 2);
  EXPECT_STREQ(text, "G:");
  // The list has three entries, so index 5 is refused, and the earlier selection of "G:" is
  // cleared as well.
  EXPECT_EQ(SendMessageA(combo, CB_SETCURSEL, 5, 0), CB_ERR);
  EXPECT_EQ(SendMessageA(combo, CB_GETCURSEL, 0, 0), CB_ERR);

  HWND edit = CreateWindowExA(0, "Edit", "", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, dlg,
                              reinterpret_cast<HMENU>(1006), nullptr, nullptr);
  SendMessageA(edit, EM_LIMITTEXT, 11, 0);
  SendMessageA(edit, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>("TAMRICK PLAYER"));
  EXPECT_EQ(GetDlgItem(dlg, 1006), edit);
  // The eight-byte buffer holds 7 characters and the terminator. The edit itself keeps 11 of the
  // 14 characters because of the limit set above.
  EXPECT_EQ(GetDlgItemTextA(dlg, 1006, text, sizeof text), 7u);
  EXPECT_EQ(win32::user::windowState(edit)->text, "TAMRICK PLA");

  HWND bar = CreateWindowExA(0, PROGRESS_CLASSA, "", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, dlg,
                             reinterpret_cast<HMENU>(1011), nullptr, nullptr);
  // Only changes are recorded: the starting 0 and the second 16 add nothing, and 150 is cut to the
  // top of the range, 100.
  for (int pos : {0, 16, 16, 33, 150}) SendMessageA(bar, PBM_SETPOS, static_cast<WPARAM>(pos), 0);
  EXPECT_EQ(SendMessageA(bar, PBM_GETPOS, 0, 0), 100);
  EXPECT_EQ(win32::user::windowState(bar)->positions, (std::vector<int>{16, 33, 100}));

  SetLastError(0xdeadbeef);
  EXPECT_EQ(GetDlgItem(dlg, 4242), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CONTROL_ID_NOT_FOUND));
  SetLastError(0xdeadbeef);
  // WM_SETTEXT carries a pointer that need only be valid during the call, so it can be sent but
  // not posted.
  EXPECT_FALSE(PostMessageA(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("x")));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MESSAGE_SYNC_ONLY));
  // Destroying the dialog takes its child controls with it.
  DestroyWindow(dlg);
  EXPECT_FALSE(IsWindow(edit));
}

}  // namespace
