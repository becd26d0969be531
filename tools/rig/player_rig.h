// A PC ready for the player: the storage drivers of its operating system,
// the player's own USB drivers, and the player's disk.
//
// The player's disk (the removable SCSI disk that the miniport emulates
// over the player's command channel) comes, until that miniport is part of
// the machine, from a stand-in: when a player-mode device's stack has
// started (the child host adapter on Windows 95 and 98, the command-channel
// device elsewhere), a disk named as the miniport names it ("TAMRRQM_",
// "RQM________U<unit>_D0") is attached to the disk class; its sectors are
// the player's logical disk, read and written through the player's own
// mapping of its flash. It goes when the device goes.
#pragma once

#include <memory>
#include <optional>

#include "platform/machine/machine.h"
#include "sim/player.h"

namespace rig {

// Storage drivers, VWIN32, the player's drivers and the disk stand-in.
void InstallPlayerSystem(machine::Machine& machine);

// Plugs a new player into `port`. Its disk, when it appears, gets
// `driveLetter` (none: the disk class's next free letter). Null when the
// bus refuses the device.
std::shared_ptr<sim::Player> PlugPlayer(machine::Machine& machine, sim::PlayerConfig config, int port = 0,
                                        std::optional<char> driveLetter = std::nullopt);

// The drive letter of the disk of the player on `port`; 0 when it has none.
char PlayerDriveLetter(machine::Machine& machine, int port = 0);

}  // namespace rig
