#include "storage/install.h"

#include <wdm.h>

#include "nt/pnp_manager.h"
#include "platform/storage/usb_storage.h"
#include "win32/vwin32.h"

namespace storage {

void InstallStorageDrivers(machine::Machine& machine) {
  machine::OsVersion os = machine.os();
  if (!machine::isNtFamily(os)) win32::vwin32::install();
  // Windows Me, 2000 and XP carry a mass-storage class driver of their own.
  if (os == machine::OsVersion::WinMe || os == machine::OsVersion::Win2000 || os == machine::OsVersion::WinXP) {
    nt::registerDriver(usbstor::kServiceName, usbstor::DriverEntry);
    nt::bindDeviceId("USB\\Class_08&SubClass_06&Prot_50", usbstor::kServiceName);
  }
}

}  // namespace storage
