// The player I/O controls. DeviceControl serves the six that user mode may
// send; InternalDeviceControl all nine, for kernel-mode callers.
#include "drivers/usb/player_channel.h"

#include <usbioctl.h>

namespace playerusb {

NTSTATUS PlayerChannelDevice::DeviceControl(KitIrp I) { return ControlRequest(I, false); }
NTSTATUS PlayerChannelDevice::InternalDeviceControl(KitIrp I) { return ControlRequest(I, true); }

// Runs the handler for the code and completes the request in one place. The handlers below only
// return a status and set information on success, so when they refuse or fail, the request goes
// back with 0 bytes. The internal flag opens the three codes that the other path refuses.
NTSTATUS PlayerChannelDevice::ControlRequest(KitIrp I, bool internal) {
  ULONG_PTR information = 0;
  NTSTATUS status;
  switch (I.IoctlCode()) {
    case IOCTL_GET_STATUS: status = GetStatus(I, &information); break;
    case IOCTL_SET_STATUS: status = SetStatus(I); break;
    case IOCTL_RECONFIGURE:
      // The miniport must not reset a device a program holds.
      status = internal && userData[kClaimFlag] ? STATUS_UNSUCCESSFUL : Reconfigure();
      break;
    case IOCTL_GET_DEVICE_VERSION: status = GetDeviceVersion(I, &information); break;
    case IOCTL_GET_DEVICE_STATUS: status = GetDeviceStatus(I, &information); break;
    case IOCTL_GET_CHIP_ID: status = GetChipId(I, &information); break;
    case IOCTL_GET_PARENT_DEVICE:
      status = internal ? GetParentDevice(I, &information) : STATUS_INVALID_PARAMETER;
      break;
    case IOCTL_REGISTER_CLIENT: status = internal ? RegisterClient(I) : STATUS_INVALID_PARAMETER; break;
    case IOCTL_GET_CHILD_DEVICE:
      status = internal ? GetChildDevice(I, &information) : STATUS_INVALID_PARAMETER;
      break;
    default: status = STATUS_INVALID_PARAMETER; break;
  }
  I.Information() = information;
  return CompleteRequest(I, status);
}

// Reading leaves the three values as they are; formatStatus is cleared by StartTransfer when it
// reports the change.
NTSTATUS PlayerChannelDevice::GetStatus(KitIrp I, ULONG_PTR* information) {
  if (I.IoctlOutputBufferSize() < sizeof(_USER_DATA)) return STATUS_INVALID_PARAMETER;
  auto* record = static_cast<_USER_DATA*>(I.SystemBuffer());
  record->claimFlag = userData[kClaimFlag];
  record->formatStatus = userData[kFormatStatus];
  record->removalAllowed = userData[kRemovalAllowed];
  record->spare = 0;  // the whole record goes back to the caller
  *information = sizeof(_USER_DATA);
  return STATUS_SUCCESS;
}

// Replaces all three values at once, so a caller that wants to change one reads the others with
// GetStatus first; spare is ignored. With claimFlag 0 and formatStatus 1, the next gated
// kernel-mode transfer ends with kStatusMediaChanged and sets formatStatus back to 0; with
// claimFlag set it ends busy and formatStatus stays.
NTSTATUS PlayerChannelDevice::SetStatus(KitIrp I) {
  if (I.IoctlInputBufferSize() < sizeof(_USER_DATA)) return STATUS_INVALID_PARAMETER;
  const auto* record = static_cast<const _USER_DATA*>(I.SystemBuffer());
  userData[kClaimFlag] = record->claimFlag;
  userData[kFormatStatus] = record->formatStatus;
  userData[kRemovalAllowed] = record->removalAllowed;
  return STATUS_SUCCESS;
}

// Resets the player's port, then selects the configuration again, since a USB reset leaves the
// device unconfigured. It waits for the reset, hence the PASSIVE_LEVEL test. A failed reset
// returns before the configuration is deactivated.
NTSTATUS PlayerChannelDevice::Reconfigure() {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL || !usbLower.IsAttached()) return STATUS_INVALID_DEVICE_STATE;
  // The extra stack location is this device's own: IoSetNextIrpStackLocation makes it current, and
  // the request for the lower driver goes in the one after it.
  PIRP irp = IoAllocateIrp(static_cast<CCHAR>(usbLower.StackSize() + 1), FALSE);
  if (!irp) return STATUS_NO_MEMORY;
  IoSetNextIrpStackLocation(irp);
  IoGetCurrentIrpStackLocation(irp)->DeviceObject = DeviceObject();
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_RESET_PORT;
  // A lower driver that does not know the request may complete it with the status unchanged, so
  // the preset must be a failure.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  NTSTATUS status = usbLower.CallWaitForCompletion(irp);
  IoFreeIrp(irp);
  if (!NT_SUCCESS(status)) return status;
  (void)usbLower.DeactivateConfiguration();
  return ActivatePlayerConfiguration() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS PlayerChannelDevice::GetDeviceVersion(KitIrp I, ULONG_PTR* information) {
  if (I.IoctlOutputBufferSize() < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_DEVICE_STATE;
  // Asked of the player on every call, not taken from construction.
  USB_DEVICE_DESCRIPTOR descriptor{};
  NTSTATUS status = usbLower.ReadDeviceDescriptor(&descriptor);
  if (!NT_SUCCESS(status)) return status;
  // The 16-bit bcdDevice is widened to the ULONG returned; it stays in BCD, so 0x0102 means
  // release 1.02.
  ULONG version = descriptor.bcdDevice;
  RtlCopyMemory(I.SystemBuffer(), &version, sizeof version);
  *information = sizeof version;
  return STATUS_SUCCESS;
}

NTSTATUS PlayerChannelDevice::GetDeviceStatus(KitIrp I, ULONG_PTR* information) {
  if (I.IoctlOutputBufferSize() < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
  PUSBD_INTERFACE_INFORMATION iface = Interface0();
  if (!iface) return STATUS_INVALID_DEVICE_STATE;  // no configuration to tell the mode by
  // One byte of the interface record is widened to the ULONG that the caller's buffer was checked
  // for.
  ULONG subclass = iface->SubClass;
  RtlCopyMemory(I.SystemBuffer(), &subclass, sizeof subclass);
  *information = sizeof subclass;
  return STATUS_SUCCESS;
}

NTSTATUS PlayerChannelDevice::GetChipId(KitIrp I, ULONG_PTR* information) {
  if (I.IoctlOutputBufferSize() < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
  ULONG id = ChipId();
  RtlCopyMemory(I.SystemBuffer(), &id, sizeof id);
  *information = sizeof id;
  return STATUS_SUCCESS;
}

NTSTATUS PlayerChannelDevice::AnswerDeviceLink(KitIrp I, PDEVICE_OBJECT device, ULONG unit,
                                               ULONG_PTR* information) {
  // The two addresses come in the input; both lengths are checked before
  // they are read.
  if (I.IoctlInputBufferSize() < sizeof(PlayerDeviceLink) || I.IoctlOutputBufferSize() < sizeof(PlayerDeviceLink))
    return STATUS_INVALID_PARAMETER;
  // The input holds two addresses to write to; the answers go through them, not into the record.
  // If either is null, the request is refused before anything is written.
  const auto* link = static_cast<const PlayerDeviceLink*>(I.SystemBuffer());
  if (!link || !link->deviceObject || !link->unitNumber) return STATUS_INVALID_PARAMETER;
  *link->deviceObject = device;
  *link->unitNumber = unit;
  *information = sizeof(PlayerDeviceLink);
  return STATUS_SUCCESS;
}

}  // namespace playerusb
