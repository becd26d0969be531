// Installing the player's USB drivers on the machine, as their INF files
// would: each driver image is registered under its service name and bound
// to the hardware ids of the player mode it serves.
#pragma once

#include "platform/machine/machine.h"

namespace drivers {

// "Tunedrv": the player in player mode ("USB\VID_0C5D&PID_E701").
void InstallTunedrv();
// "VqMscDrv": the same player ids, for the command channel of Me and the NT family.
void InstallVqMscDrv();
// "VqMp3Rec": the chip in recovery mode ("USB\VID_0E8B&PID_8200", "USB\VID_0E8B&PID_8210").
void InstallVqMp3Rec();

// The set the system installs on the machine's OS version: Tunedrv on
// Windows 95 and 98, VqMscDrv on Me and the NT family, VqMp3Rec on all.
void InstallPlayerDrivers(machine::Machine& machine);

}  // namespace drivers
