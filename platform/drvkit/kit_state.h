// Private to platform/drvkit: what the kit keeps per machine.
#pragma once

#include <map>

#include <drvkit.h>
#include "platform/machine/machine.h"

namespace drvkit {

struct KitState {
  explicit KitState(machine::Machine&) {}
  std::map<PDRIVER_OBJECT, KitDriver*> drivers;
  // Device objects made by KitPnpDevice's new whose object is not built yet,
  // by extension address, with the link name made for them.
  struct Pending {
    PDEVICE_OBJECT device = nullptr;
    UNICODE_STRING link{0, 0, nullptr};
  };
  std::map<PVOID, Pending> constructing;
  // Objects destroyed whose device object goes when their memory is released.
  std::map<PVOID, PDEVICE_OBJECT> deleting;
};

KitState& state();

// One trace line from the kit.
void trace(const char* line);

}  // namespace drvkit
