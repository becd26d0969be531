// The storage drivers and services that come with the operating system,
// set up on a machine as its OS version has them: the USB mass-storage
// class driver "USBSTOR" on Windows Me and the NT family (Windows 95 and 98
// have none of their own), bound to the bulk-only SCSI compatible id
// "USB\Class_08&SubClass_06&Prot_50"; VWIN32's "\\.\vwin32" on Windows 95,
// 98 and Me. A hardware id that an installed driver binds (the player's
// own drivers) still takes the device first, as INF matching does.
#pragma once

#include "platform/machine/machine.h"

namespace storage {

void InstallStorageDrivers(machine::Machine& machine);

}  // namespace storage
