#include "utilities/common/recovery_state.h"

#include "platform/machine/machine.h"

namespace {

// All four programs run in one host process: each simulated process keeps
// its own state, starting cleared as a process's globals do.
struct RecoveryState {
  LONG downloadPercent = 0;
  BYTE downloadDone = 0;
  BYTE driverUp = 0;
  BYTE oldPlatform = 0;
};

machine::ProcessLocal<RecoveryState> state;

}  // namespace

LONG& DownloadPercent() { return state->downloadPercent; }
BYTE& DownloadDone() { return state->downloadDone; }
BYTE& DriverUp() { return state->driverUp; }
BYTE& OldPlatform() { return state->oldPlatform; }
