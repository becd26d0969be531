// The connection: the open family, close, the device lock, the player's DCC
// version, the locked device queries and the progress counter. Kept per
// process, as the library's one connection.
#pragma once

#include <windows.h>

#include "devlib/VqMp3.h"

namespace vqmp3 {

// The DCC version read at the last player-mode open (0 before the first).
DWORD CurrentDccVersion();

// Holds this process's DeviceLock for a scope. The lock exists for the
// whole life of the process, so it can be taken with no device open.
class DeviceLockHolder {
 public:
  DeviceLockHolder();
  ~DeviceLockHolder();
  DeviceLockHolder(const DeviceLockHolder&) = delete;
  DeviceLockHolder& operator=(const DeviceLockHolder&) = delete;

 private:
  CRITICAL_SECTION* lock_;
};

inline constexpr DWORD PACING_WAIT_MS = 2000;
// DEVICE_GET_INFO_TABLE's type-0 value up to which a chip is the older model.
inline constexpr DWORD OLDEST_REVISION_QUERY_CHIP = 0x100;

}  // namespace vqmp3
