// The UI driver: a test or the front end acting as a person at the screen.
// It finds windows by title, clicks, picks, types, presses keys and answers
// message boxes by posting input to the window's own thread, then waits (on
// the machine clock, within a machine-time limit) until that thread has dealt
// with it. What it reads is what a person would see. Every failure names the
// control and the dialog and shows the dialog as text.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <windows.h>

#include "platform/machine/clock.h"

namespace afx::test {

class UiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using MessageBoxSeen = win32::user::MessageBoxRecord;

// A dialog drawn as text: the title, then each control with its id, kind,
// text and state.
std::string renderWindow(HWND hwnd);
// Every visible top-level window with its open message boxes.
std::string renderScreen();

class UiDriver {
 public:
  struct Options {
    machine::Time limit = machine::seconds(60);  // for every wait that names none
  };
  // Message boxes stay open until answered through this driver.
  UiDriver();
  explicit UiDriver(Options options);
  ~UiDriver();
  UiDriver(const UiDriver&) = delete;
  UiDriver& operator=(const UiDriver&) = delete;

  // --- windows
  // The topmost visible top-level window with this title, or null.
  HWND findWindow(const std::string& title) const;
  // Waits for it and makes it the current window.
  HWND waitWindow(const std::string& title, std::optional<machine::Time> limit = {});
  void waitGone(HWND hwnd, std::optional<machine::Time> limit = {});
  UiDriver& use(HWND window);
  HWND current() const { return current_; }

  // --- a person's input to the current window
  void click(int id);
  void pick(int id, const std::string& item);
  void type(int id, const std::string& text);
  void check(int id, bool on);
  void pressEnter();
  void pressEsc();
  void closeBox();
  // A key press at control `id` (0: the window), with modifier keys held.
  void key(UINT vk, const std::vector<int>& modifiers = {}, int id = 0);
  // An entry of the system menu, by its command.
  void systemCommand(UINT command);
  // A mouse click on tab `index` of tab control `id`.
  void clickTab(int id, int index);

  // --- what the current window shows
  std::string title() const;
  std::string text(int id) const;
  bool enabled(int id) const;
  bool visible(int id) const;
  bool checked(int id) const;
  std::vector<std::string> items(int id) const;
  int position(int id) const;
  std::vector<int> positions(int id) const;
  int tabSelection(int id) const;
  // The tooltip a person sees when hovering over tab `index`.
  std::string tabTooltip(int id, int index) const;
  // What the last owner draw of tab `index` put on the screen.
  std::vector<win32::user::DrawnText> tabDrawing(int id, int index) const;
  std::vector<std::string> systemMenu() const;
  bool waitCursor() const;

  // --- message boxes
  // The next box that opened since the last one handed out.
  MessageBoxSeen waitMessageBox(std::optional<machine::Time> limit = {});
  // Presses `button` on the box and waits until it has closed.
  void answer(const MessageBoxSeen& box, int button);
  // Both: waits for the next box, answers it and returns it.
  MessageBoxSeen answerNext(int button, std::optional<machine::Time> limit = {});

  // --- waiting
  void waitText(int id, const std::string& text, std::optional<machine::Time> limit = {});
  void waitUntil(const std::function<bool()>& done, const std::string& what, std::optional<machine::Time> limit = {});
  // Until the current window's thread waits for input with none to serve.
  void settle(std::optional<machine::Time> limit = {});

  std::string render() const { return renderWindow(current_); }

 private:
  HWND control(int id) const;
  HWND reachableControl(int id, const char* action) const;
  [[noreturn]] void fail(const std::string& what) const;
  void settleThread(DWORD threadId, std::optional<machine::Time> limit);

  Options options_;
  HWND current_ = nullptr;
  std::set<HWND> handedOut_;
};

}  // namespace afx::test
