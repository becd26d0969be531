#include "drivers/install.h"

namespace drivers {

void InstallPlayerDrivers(machine::Machine& machine) {
  machine::OsVersion os = machine.os();
  if (os == machine::OsVersion::Win95 || os == machine::OsVersion::Win98) InstallTunedrv();
  else InstallVqMscDrv();
  InstallVqMp3Rec();
}

}  // namespace drivers
