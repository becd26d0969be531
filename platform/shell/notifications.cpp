/*
 * Records the shell change calls that programs make and hands the record back. SHChangeNotify
 * fills one entry, adds the item texts when they are paths, and appends it to the log kept as a
 * service of the current machine. changeNotifications returns a copy of that log.
 */
#include "shell/notifications.h"

#include <shlobj.h>

#include <cstdio>

namespace shell {
namespace {

// The machine's record of the calls.
struct NotificationLog {
  explicit NotificationLog(machine::Machine&) {}
  std::vector<ChangeNotification> calls;
};

void traceLine(const std::string& text) { machine::Machine::current().trace().write("shell: " + text + "\n"); }

// A null item becomes an empty string, since std::string must not be built from a null pointer.
std::string pathOf(LPCVOID item) { return item ? static_cast<LPCSTR>(item) : ""; }

}  // namespace

std::vector<ChangeNotification> changeNotifications(machine::Machine& machine) {
  return machine.service<NotificationLog>().calls;
}

}  // namespace shell

/* SHChangeNotify (shell) */
void WINAPI SHChangeNotify(LONG wEventId, UINT uFlags, LPCVOID dwItem1, LPCVOID dwItem2) {
  auto& m = machine::Machine::current();
  shell::ChangeNotification call;
  call.eventId = wEventId;
  call.flags = uFlags;
  call.processId = GetCurrentProcessId();
  call.time = m.now();
  // Only paths are kept; Explorer is not there to read item lists.
  if ((uFlags & SHCNF_TYPE) == SHCNF_PATHA) {
    call.item1 = shell::pathOf(dwItem1);
    call.item2 = shell::pathOf(dwItem2);
  } else {
    char line[96];
    std::snprintf(line, sizeof line, "SHChangeNotify: items of type %u are not kept", uFlags & SHCNF_TYPE);
    shell::traceLine(line);
  }
  m.service<shell::NotificationLog>().calls.push_back(std::move(call));
}
