// The physical device object of a plugged device: the PnP and power
// requests a bus driver answers, and the USB stack's internal I/O controls.
#include <new>
#include <string>

#include "nt/kernel_checks.h"
#include "platform/usb/attachment.h"

namespace usb {

namespace {

// Answers the IRPs sent to a plugged device's physical device object, the bottom of its driver
// stack, so requests are completed here and not passed down. Each dispatch routine finds its
// Attachment through the device extension and switches on the request code. PnP queries return
// pool blocks through IoStatus.Information, and the requester takes them over. URBs and port
// resets go on to the Attachment's transfer code, which then completes the IRP itself. The flag
// gone decides whether a remove request deletes the object or just ends its transfers.
NTSTATUS completeWith(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Leaves the status as the requester set it: the bus has nothing to say.
NTSTATUS completeUnchanged(PIRP irp) {
  // Read before completing, because the IRP may be freed as soon as IoCompleteRequest is called.
  NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Copies text to paged pool with one terminator, or two for a multi-string list. Returns null when
// the pool is empty. An empty list still gets both terminators.
PWSTR poolString(const std::u16string& text, bool multi) {
  std::size_t chars = text.size() + (multi ? 2 : 1);
  auto* out = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), nt::poolTag("UsbI")));
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size() * sizeof(WCHAR));
  for (std::size_t i = text.size(); i < chars; ++i) out[i] = 0;
  return out;
}

// Puts a zero between the ids and none at the end: "A" and "B" become A, 0, B, and poolString then
// makes it A, 0, B, 0, 0.
std::u16string joined(const std::vector<std::u16string>& list) {
  std::u16string all;
  for (auto& s : list) all += s + u'\0';
  if (!all.empty()) all.pop_back();  // poolString adds the two terminators
  return all;
}

NTSTATUS queryId(Attachment& a, PIRP irp, BUS_QUERY_ID_TYPE type) {
  auto* node = nt::pnp::nodeOf(a.pdo);
  // Without a device node there is no identity to report, so the request keeps its status.
  if (!node) return completeUnchanged(irp);
  const auto& id = nt::pnp::identityOf(node);
  PWSTR answer = nullptr;
  switch (type) {
    case BusQueryDeviceID: answer = poolString(id.deviceId, false); break;
    case BusQueryHardwareIDs: answer = poolString(joined(id.hardwareIds), true); break;
    case BusQueryCompatibleIDs: answer = poolString(joined(id.compatibleIds), true); break;
    case BusQueryInstanceID: answer = poolString(id.instanceId, false); break;
    default: return completeUnchanged(irp);
  }
  // Null can only mean that the allocation failed, as the unknown id types have already returned.
  if (!answer) return completeWith(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  return completeWith(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(answer));
}

// Fills a structure owned by the requester, so nothing is allocated and Information is passed back
// unchanged.
NTSTATUS queryCapabilities(Attachment& a, PIRP irp) {
  PDEVICE_CAPABILITIES caps = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
  if (!caps) return completeWith(irp, STATUS_INVALID_PARAMETER, 0);
  caps->Removable = 1;
  caps->SurpriseRemovalOK = 0;
  caps->DeviceD1 = 0;
  caps->DeviceD2 = 0;
  // The port number serves both as the address on the bus and as the number shown to the user.
  caps->Address = static_cast<ULONG>(a.port);
  caps->UINumber = static_cast<ULONG>(a.port);
  caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
  // Full power in the working state and off in each sleep state. The entry for the unspecified
  // system state is left as the requester set it.
  for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) caps->DeviceState[s] = PowerDeviceD3;
  caps->SystemWake = PowerSystemUnspecified;
  caps->DeviceWake = PowerDeviceUnspecified;
  return completeWith(irp, STATUS_SUCCESS, irp->IoStatus.Information);
}

NTSTATUS queryRelations(Attachment& a, PIRP irp) {
  // Only the target relation is answered, with the device object itself; other relation types keep
  // their status.
  if (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation)
    return completeUnchanged(irp);
  auto* relations =
      static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), nt::poolTag("UsbR")));
  if (!relations) return completeWith(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  relations->Count = 1;
  relations->Objects[0] = a.pdo;
  // The requester drops one reference on each object it is given, so one has to be taken here or
  // the object's count would fall too low.
  ObReferenceObject(a.pdo);
  return completeWith(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(relations));
}

NTSTATUS queryBusInformation(PIRP irp) {
  auto* info = static_cast<PPNP_BUS_INFORMATION>(
      ExAllocatePoolWithTag(PagedPool, sizeof(PNP_BUS_INFORMATION), nt::poolTag("UsbB")));
  if (!info) return completeWith(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  info->BusTypeGuid = GUID_BUS_TYPE_USB;
  info->LegacyBusType = PNPBus;
  info->BusNumber = 0;
  return completeWith(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(info));
}

}  // namespace

// The magic value catches a device object whose extension is not of this kind before its
// attachment pointer is used.
Attachment* Attachment::of(PDEVICE_OBJECT device) {
  auto* extension = static_cast<PdoExtension*>(device->DeviceExtension);
  ASSERT(extension && extension->magic == PdoExtension::kMagic);
  return extension->attachment;
}

/* IRP_MJ_PNP (usb) */
NTSTATUS Attachment::dispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  Attachment& a = *of(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      return completeWith(irp, STATUS_SUCCESS, irp->IoStatus.Information);
    case IRP_MN_STOP_DEVICE:
      // A transfer waiting on a Nak has no completion posted, so without this it could stay
      // pending after the stop.
      a.failAll(STATUS_CANCELLED, USBD_STATUS_CANCELED);
      return completeWith(irp, STATUS_SUCCESS, 0);
    case IRP_MN_REMOVE_DEVICE: {
      if (!a.gone) {
        // Still plugged in: the object stays for the device.
        a.failAll(STATUS_CANCELLED, USBD_STATUS_CANCELED);
        return completeWith(irp, STATUS_SUCCESS, 0);
      }
      // The IRP is completed while the device object still exists; deletion comes after.
      completeWith(irp, STATUS_SUCCESS, 0);
      // The bus and the id are copied out first, because a must not be used once the object is
      // deleted and its entry erased.
      Bus& bus = a.bus;
      std::uint64_t id = a.id;
      IoDeleteDevice(device);
      bus.live_.erase(id);
      return STATUS_SUCCESS;
    }
    case IRP_MN_QUERY_ID: return queryId(a, irp, stack->Parameters.QueryId.IdType);
    case IRP_MN_QUERY_CAPABILITIES: return queryCapabilities(a, irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS: return queryRelations(a, irp);
    case IRP_MN_QUERY_BUS_INFORMATION: return queryBusInformation(irp);
    default: return completeUnchanged(irp);
  }
}

/* IRP_MJ_POWER (usb) */
NTSTATUS Attachment::dispatchPower(PDEVICE_OBJECT device, PIRP irp) {
  Attachment& a = *of(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // On the older power model the next power IRP has to be released before this one is completed,
  // whatever the minor code.
  PoStartNextPowerIrp(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
      // Only device power is recorded and announced; a system power request succeeds without
      // changing a.power.
      if (stack->Parameters.Power.Type == DevicePowerState) {
        a.power = stack->Parameters.Power.State.DeviceState;
        PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
      }
      return completeWith(irp, STATUS_SUCCESS, 0);
    case IRP_MN_QUERY_POWER: return completeWith(irp, STATUS_SUCCESS, 0);
    default: return completeWith(irp, STATUS_NOT_SUPPORTED, 0);
  }
}

/* IRP_MJ_INTERNAL_DEVICE_CONTROL (usb) */
NTSTATUS Attachment::dispatchInternal(PDEVICE_OBJECT device, PIRP irp) {
  Attachment& a = *of(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
      // From here submitUrb owns the IRP. It either completes it at once with an error or returns
      // STATUS_PENDING and completes it later, except that an abort also finishes at once.
      return a.submitUrb(irp, static_cast<PURB>(stack->Parameters.Others.Argument1));
    case IOCTL_INTERNAL_USB_RESET_PORT: return a.resetPort(irp);
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
      // The caller's ULONG becomes 3 (enabled and connected) while the device is present and 0
      // once it is gone.
      auto* status = static_cast<PULONG>(stack->Parameters.Others.Argument1);
      if (!status) return completeWith(irp, STATUS_INVALID_PARAMETER, 0);
      *status = a.gone ? 0 : USBD_PORT_ENABLED | USBD_PORT_CONNECTED;
      return completeWith(irp, STATUS_SUCCESS, 0);
    }
    default:
      trace("internal I/O control " + std::to_string(stack->Parameters.DeviceIoControl.IoControlCode) +
            " is not implemented");
      return completeWith(irp, STATUS_NOT_IMPLEMENTED, 0);
  }
}

/* IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_SYSTEM_CONTROL (usb) */
NTSTATUS Attachment::dispatchOther(PDEVICE_OBJECT, PIRP irp) {
  UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
  // A WMI request keeps its status, since succeeding it would claim an answer that was not given.
  // Open, close and cleanup need no work and succeed.
  if (major == IRP_MJ_SYSTEM_CONTROL) return completeUnchanged(irp);
  return completeWith(irp, STATUS_SUCCESS, 0);
}

}  // namespace usb
