// The driver object of VqMp3Rec / VqMscDrv, and its installation.
#include <new>

#include "drivers/install.h"
#include "drivers/vqmp3rec/vendor_channel.h"
#include "nt/pnp_manager.h"

namespace vendorchannel {
// Carries a device from installation to a working channel object. The install function of the
// chosen build registers VendorChannelEntry under the service name and binds the USB ids to it.
// The entry passes KitDriverEntry a factory for the driver object, and AddDevice gives
// AddChannelDevice a callback that constructs the device once its names, unit number and chip
// model are known.
inline namespace VENDOR_CHANNEL_BUILD {

namespace {

KitDriver* CreateVendorChannelDriver() { return new VendorChannelDriver; }

}  // namespace

NTSTATUS VendorChannelDriver::AddDevice(PDEVICE_OBJECT PhysicalDeviceObject) {
  return AddChannelDevice(PhysicalDeviceObject, kDevicePrefix,
                          [PhysicalDeviceObject](KitDriver& driver, PUNICODE_STRING name, PUNICODE_STRING link,
                                                 ULONG unit, ULONG chipModel) -> PlayerChannelDevice* {
                            // A non-null result does not prove attachment: the constructor returns
                            // early, leaving its pipes uninitialized, when AttachToPlayer fails.
                            return new (driver, name, FILE_DEVICE_UNKNOWN, link, 0, playerusb::kChannelDeviceFlags)
                                VendorChannelDevice(PhysicalDeviceObject, unit, chipModel);
                          });
}

/* DriverEntry (VqMp3Rec, VqMscDrv) */
NTSTATUS VendorChannelEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  return KitDriverEntry(DriverObject, RegistryPath, CreateVendorChannelDriver);
}

}  // namespace VENDOR_CHANNEL_BUILD
}  // namespace vendorchannel

// The installation as each build's INF makes it.
namespace drivers {

#if VQMP3REC_BUILD
/* InstallVqMp3Rec (drivers) */
void InstallVqMp3Rec() {
  nt::registerDriver(vendorchannel::kServiceName, vendorchannel::VendorChannelEntry);
  // Both ids lead to one service; the device constructor tells the models apart by idProduct.
  nt::bindDeviceId("USB\\VID_0E8B&PID_8200", vendorchannel::kServiceName);
  nt::bindDeviceId("USB\\VID_0E8B&PID_8210", vendorchannel::kServiceName);
}
#else
/* InstallVqMscDrv (drivers) */
void InstallVqMscDrv() {
  nt::registerDriver(vendorchannel::kServiceName, vendorchannel::VendorChannelEntry);
  nt::bindDeviceId("USB\\VID_0C5D&PID_E701", vendorchannel::kServiceName);
}
#endif

}  // namespace drivers
