// Tunedrv's driver object: the kit's entry, AddDevice, and its installation.
#include <new>

#include "drivers/usb/tunedrv.h"

namespace tunedrv {

namespace {

// Passed to KitDriverEntry as the factory for the driver object, so the shared kit entry needs no
// knowledge of PlayerUsbDriver.
KitDriver* CreatePlayerUsbDriver() { return new PlayerUsbDriver; }

}  // namespace

// AddChannelDevice supplies the name, link, unit and chip model to the lambda, which makes the
// device. The lambda captures the physical device object because it is not among those arguments.
NTSTATUS PlayerUsbDriver::AddDevice(PDEVICE_OBJECT PhysicalDeviceObject) {
  return AddChannelDevice(PhysicalDeviceObject, u"TAMRRQMu",
                          [PhysicalDeviceObject](KitDriver& driver, PUNICODE_STRING name, PUNICODE_STRING link,
                                                 ULONG unit, ULONG chipModel) -> PlayerChannelDevice* {
                            return new (driver, name, FILE_DEVICE_UNKNOWN, link, 0, playerusb::kChannelDeviceFlags)
                                PlayerUsbDevice(PhysicalDeviceObject, unit, chipModel);
                          });
}

/* DriverEntry (Tunedrv) */
NTSTATUS TunedrvEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  return KitDriverEntry(DriverObject, RegistryPath, CreatePlayerUsbDriver);
}

}  // namespace tunedrv
