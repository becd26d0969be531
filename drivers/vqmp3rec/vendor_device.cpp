// The command channel device of VqMp3Rec / VqMscDrv: interface 0, writes on
// endpoint 0x01 and reads on 0x82 whatever the descriptor holds.
#include "drivers/vqmp3rec/vendor_channel.h"

namespace vendorchannel {
inline namespace VENDOR_CHANNEL_BUILD {

VendorChannelDevice::VendorChannelDevice(PDEVICE_OBJECT PhysicalDeviceObject, ULONG unit, ULONG chipModelFound)
    : PlayerChannelDevice(PhysicalDeviceObject) {
#if !VQMP3REC_BUILD
  (void)chipModelFound;  // the player's ids come from its device descriptor
#endif
  if (!AttachToPlayer(PhysicalDeviceObject, unit)) return;
  channelInterface.Initialize(usbLower, 0, playerusb::kConfigurationValue, 0);
  writePipe.Initialize(usbLower, kWriteEndpoint, playerusb::kMaxTransferSize);
  readPipe.Initialize(usbLower, kReadEndpoint, playerusb::kMaxTransferSize);
  SetLowerDevice(&usbLower);

  USB_DEVICE_DESCRIPTOR device{};
  bool read = NT_SUCCESS(usbLower.ReadDeviceDescriptor(&device));
#if VQMP3REC_BUILD
  // The chip's loader names its model in the product id; the hardware id
  // stands in when the descriptor cannot be read.
  chipModel = chipModelFound;
  if (read) chipModel = device.idProduct == 0x8200 ? playerusb::kChipModel8200 : playerusb::kChipModel8210;
#else
  if (read) {
    vendorId = device.idVendor;
    productId = device.idProduct;
  }
#endif
  ApplyChannelPolicies();
  role = 1;
  childDeviceObject = nullptr;
  childHandedOut = 0;
  InterlockedExchange(&smallWriteInFlight, 0);
}

ULONG VendorChannelDevice::ChipId() const {
#if VQMP3REC_BUILD
  return chipModel;
#else
  return vendorId << 16 | productId;
#endif
}

NTSTATUS VendorChannelDevice::OnStartDevice(KitIrp I) {
  I.Information() = 0;
  if (!ActivatePlayerConfiguration()) return STATUS_UNSUCCESSFUL;
  // Without both bulk pipes the channel could carry nothing.
  if (!writePipe.IsBound() || !readPipe.IsBound()) {
    (void)usbLower.DeactivateConfiguration();
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

NTSTATUS VendorChannelDevice::OnStopDevice(KitIrp) {
  FlushHeldWrites(STATUS_CANCELLED);
  (void)usbLower.DeactivateConfiguration();
  return STATUS_SUCCESS;
}

KitRemoveAnswer VendorChannelDevice::OnRemoveDevice(KitIrp) {
  FlushHeldWrites(STATUS_DELETE_PENDING);
  AbortTransfers();
  usbLower.ReleaseResources();
  return KitRemoveAnswer::Delete;
}

NTSTATUS VendorChannelDevice::OnSurpriseRemoval(KitIrp) {
  FlushHeldWrites(STATUS_DELETE_PENDING);
  return STATUS_SUCCESS;
}

NTSTATUS VendorChannelDevice::OnQueryCapabilities(KitIrp I) {
  PUSBD_INTERFACE_INFORMATION iface = Interface0();
  if (iface && iface->SubClass == 0) return AnswerStoredCapabilities(I, VQMP3REC_BUILD != 0);
  return KitPnpDevice::OnQueryCapabilities(I);
}

NTSTATUS VendorChannelDevice::GetParentDevice(KitIrp, ULONG_PTR*) {
  // No parent object exists in these drivers.
  return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS VendorChannelDevice::RegisterClient(KitIrp) {
#if VQMP3REC_BUILD
  return STATUS_INVALID_PARAMETER;
#else
  return STATUS_SUCCESS;  // accepted; there is no child to keep it
#endif
}

NTSTATUS VendorChannelDevice::GetChildDevice(KitIrp I, ULONG_PTR* information) {
  if (childHandedOut) return STATUS_DEVICE_ALREADY_ATTACHED;
  NTSTATUS status = AnswerDeviceLink(I, childDeviceObject, unitNumber, information);
  if (NT_SUCCESS(status)) childHandedOut = 1;
  return status;
}

}  // namespace VENDOR_CHANNEL_BUILD
}  // namespace vendorchannel
