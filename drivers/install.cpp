#include "drivers/install.h"

#include <windows.h>

namespace drivers {

namespace {

// The kit tells the two families apart by where the device class key is;
// the machine's registry does not hold it yet, so the installation puts it
// where the system keeps it.
void ensureClassKey(machine::OsVersion os) {
  const char* key = machine::isNtFamily(os) ? "System\\CurrentControlSet\\Control\\Class"
                                            : "System\\CurrentControlSet\\Services\\Class";
  HKEY handle = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr) ==
      ERROR_SUCCESS)
    RegCloseKey(handle);
}

}  // namespace

/* InstallPlayerDrivers (drivers) */
void InstallPlayerDrivers(machine::Machine& machine) {
  machine::OsVersion os = machine.os();
  ensureClassKey(os);
  if (os == machine::OsVersion::Win95 || os == machine::OsVersion::Win98) InstallTunedrv();
  else InstallVqMscDrv();
  InstallVqMp3Rec();
}

}  // namespace drivers
