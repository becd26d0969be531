// A small Explorer for tests and the front end: "explorer.exe" runs in its
// own process with its window and message loop, and does what a person's
// right click on a drive makes the shell do. It builds the drive's context
// menu with the shell's own items, loads every context-menu handler that the
// registry names for drives (the handlers under HKEY_CLASSES_ROOT
// "Drive\shellex\ContextMenuHandlers", each class's "InprocServer32", on the
// NT family only approved classes), lets each change the menu, and runs the command of a
// clicked item on Explorer's thread, as the shell would.
#pragma once

#include <shlobj.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/machine/machine.h"

namespace shell {

// The command identifiers Explorer hands the handlers, first and last.
inline constexpr UINT kFirstHandlerCommand = 0x1000;
inline constexpr UINT kLastHandlerCommand = 0x7FFF;
// Where Explorer keeps the approved classes (on the NT family).
inline constexpr const char* kApprovedKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
inline constexpr const char* kDriveMenuHandlersKey = "Drive\\shellex\\ContextMenuHandlers";

// A class identifier in the registry's form, "{561C0287-15B7-...}".
std::string guidText(REFGUID guid);

class Explorer {
 public:
  explicit Explorer(machine::Machine& machine);
  // Closes the menu and the window and waits for the process to end.
  ~Explorer();
  Explorer(const Explorer&) = delete;
  Explorer& operator=(const Explorer&) = delete;

  HWND window() const;
  DWORD processId() const;

  struct Item {
    std::string text;
    UINT id = 0;
    bool separator = false;
    bool fromHandler = false;  // the id lies in a handler's range
  };
  // A right click on drive `letter`: the menu as a person sees it, once
  // every handler has had its turn. Closes a menu that is still open.
  std::vector<Item> openDriveMenu(char letter, UINT flags = CMF_NORMAL);
  // The open menu's items now.
  std::vector<Item> items() const;
  // The handlers' answers to QueryContextMenu, in loading order.
  std::vector<HRESULT> handlerResults() const;
  // The text the status bar shows while the pointer rests on item `position`
  // (the handler's help text); empty for the shell's own items.
  std::string helpText(int position);
  // A click on item `position`: the menu closes and its command runs on
  // Explorer's thread. Returns once the command has returned or waits for a
  // person (a message box); the command's result then comes with
  // waitCommand.
  void click(int position);
  // Waits until the command has returned; its result (the handler's
  // InvokeCommand, E_NOTIMPL for the shell's own commands).
  HRESULT waitCommand(machine::Time limit = machine::seconds(60));
  // Closes the open menu without a choice: the handlers are released, and
  // servers that say they can be unloaded are freed.
  void closeMenu();
  // Servers Explorer holds loaded now, by the path it loaded them from.
  std::vector<std::string> loadedServers() const;

  struct State;

 private:
  machine::Machine& machine_;
  std::shared_ptr<State> state_;
};

}  // namespace shell
