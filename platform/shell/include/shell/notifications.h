// What programs told the shell, in order, for tests and the front end.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "platform/machine/machine.h"

namespace shell {

struct ChangeNotification {
  LONG eventId = 0;
  UINT flags = 0;
  std::string item1;  // the paths of a SHCNF_PATHA call; empty for other item types
  std::string item2;
  DWORD processId = 0;
  machine::Time time = 0;
};

// Every SHChangeNotify call made on `machine` so far.
std::vector<ChangeNotification> changeNotifications(machine::Machine& machine);

}  // namespace shell
