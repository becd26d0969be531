// The device channel: the player's device object opened by name, the six
// user-mode player I/O controls, and one bulk transfer at a time with a
// one-second limit. Its state (handle, channel event, bounce buffer,
// transfer records) is kept per process.
#pragma once

#include <windows.h>

#include <string>

#include "devlib/VqMp3.h"
#include "devlib/command_channel.h"

namespace vqmp3 {

inline constexpr DWORD BOUNCE_BUFFER_BYTES = 4096;
inline constexpr DWORD TRANSFER_TIMEOUT_MS = 1000;
// How long a cancelled transfer is given to report its own completion.
inline constexpr DWORD CANCEL_SETTLE_MS = 1000;
inline constexpr int RECONFIGURE_TRIES = 11;
inline constexpr DWORD RECONFIGURE_PAUSE_MS = 250;
inline constexpr int SCAN_DEVICE_NUMBERS = 100;

inline constexpr char PLAYER_PREFIX_NT_ME[] = "TAMRRQMr";  // VqMscDrv
inline constexpr char PLAYER_PREFIX_9X[] = "TAMRRQMu";     // Tunedrv

// The player-mode prefix for the running system: VqMscDrv on the NT family
// and on Windows Me, Tunedrv on Windows 95 and 98.
const char* PlayerDevicePrefix();
// "\\.\<prefix><n>" in player mode, "\\.\VqMp3RecDevice<n>" in recovery mode.
std::string DeviceName(DEVICE_STATUS mode, int number);

// The channel as the command routines see it: VqMp3DDWrite and VqMp3DDRead
// on this process's open device.
CommandChannel& DeviceChannel();

}  // namespace vqmp3
