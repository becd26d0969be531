/*
 * Drives a USB device through two bulk pipes and, when a test asks for it, reports a child device
 * with nothing below it. AddDevice builds the device object, and the start activates configuration
 * 1. Reads and writes meet in Transfer, which submits a URB; TransferDone then sets the byte
 * count, frees the URB and ends the request. Parent and child hold plain pointers to each other,
 * and each clears the other's when it is deleted. Counters shared by both classes record these
 * steps for the tests.
 */
#include "tests/drvkit/echo_driver.h"

namespace testing_support {

EchoDriverCounts& echoDriverCounts() {
  static EchoDriverCounts counts;
  return counts;
}

EchoUsbDevice::EchoUsbDevice(PDEVICE_OBJECT pdo) : KitPnpDevice(pdo, nullptr) {
  // An early return leaves the pipes unset. AddDevice reads the status afterwards and deletes the
  // object.
  if (!NT_SUCCESS(m_ConstructorStatus)) return;
  // The system clears this flag only for devices created in DriverEntry. Left set on one made in
  // AddDevice, it would make opens fail.
  m_DeviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
  m_ConstructorStatus = usbLower.Initialize(this, pdo);
  if (!NT_SUCCESS(m_ConstructorStatus)) return;
  channel.Initialize(usbLower, 0);
  writePipe.Initialize(usbLower, 0x01, 0x4200);
  readPipe.Initialize(usbLower, 0x82, 0x4200);
  SetLowerDevice(&usbLower);
  m_PowerPolicies.powerUpBeforeIo = false;
  m_PowerPolicies.powerDownOnLastClose = false;
}

EchoUsbDevice::~EchoUsbDevice() { ++echoDriverCounts().destroyed; }

NTSTATUS EchoUsbDevice::OnStartDevice(KitIrp I) {
  ++echoDriverCounts().starts;
  I.Information() = 0;
  lastActivation = usbLower.ActivateConfiguration(1);
  // Unbound endpoints are accepted, so a device with more endpoints than the two pipes still
  // starts.
  return lastActivation == KitActivateSuccess || lastActivation == KitActivatePipesNotAllBound ? STATUS_SUCCESS
                                                                                               : STATUS_UNSUCCESSFUL;
}

NTSTATUS EchoUsbDevice::OnStopDevice(KitIrp) {
  ++echoDriverCounts().stops;
  (void)usbLower.DeactivateConfiguration();
  return STATUS_SUCCESS;
}

KitRemoveAnswer EchoUsbDevice::OnRemoveDevice(KitIrp) {
  ++echoDriverCounts().removes;
  // The child can outlive this device, and its own removal would otherwise write through a
  // dangling pointer.
  if (child) child->parent = nullptr;
  usbLower.ReleaseResources();
  return KitRemoveAnswer::Delete;
}

NTSTATUS EchoUsbDevice::Transfer(KitIrp I, KitUsbPipe& pipe, BOOLEAN in, ULONG length) {
  I.Information() = 0;
  if (length == 0) return CompleteRequest(I, STATUS_SUCCESS);
  // Longer requests are cut, not split: of 20000 bytes asked, 0x4200 (16896) are transferred.
  if (length > pipe.MaximumTransferSize()) length = pipe.MaximumTransferSize();
  PURB urb = pipe.BuildBulkTransfer(I.Mdl(), length, in);
  if (!urb) return CompleteRequest(I, STATUS_INSUFFICIENT_RESOURCES);
  // The URB is passed a second time as the context, so that TransferDone can free it.
  return usbLower.SubmitUrb(I, urb, TransferDone, urb);
}

NTSTATUS EchoUsbDevice::TransferDone(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  // A completion routine that lets completion go on must pass the pending mark up itself.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  auto* urb = static_cast<PURB>(context);
  // The bus driver leaves the transferred length in the URB, so it has to be read before the URB
  // is freed.
  irp->IoStatus.Information =
      NT_SUCCESS(irp->IoStatus.Status) ? urb->UrbBulkOrInterruptTransfer.TransferBufferLength : 0;
  ExFreePool(urb);
  KitPnpDevice::FromDeviceObject(device)->EndRequest();
  return STATUS_SUCCESS;
}

EchoChildDevice::EchoChildDevice(EchoUsbDevice* parent) : KitPnpDevice(nullptr, nullptr), parent(parent) {
  m_PnpPolicies.waitForRequestsOnRemove = false;
  m_PnpPolicies.passRemoveDown = false;
  m_PnpPolicies.readCapabilitiesAtStart = false;
  m_PowerPolicies.kitHandlesSetPower = false;
  m_PowerPolicies.kitHandlesQueryPower = false;
  m_PowerPolicies.kitHandlesWaitWake = false;
  m_PowerPolicies.kitHandlesPowerSequence = false;
}

EchoChildDevice::~EchoChildDevice() { ++echoDriverCounts().childDestroyed; }

NTSTATUS EchoChildDevice::OnQueryId(KitIrp I) {
  // The explicit zero and the literal's own terminator form the double ending that a hardware ID
  // list needs. As a device ID the same bytes read as one string.
  static const char16_t id[] = u"KITECHO\\CHILD\0";
  if (I.IdType() != BusQueryDeviceID && I.IdType() != BusQueryHardwareIDs) return CompleteRequest(I, I.Status());
  // Whoever sent the query frees the answer, so it must be a pool copy and not the static array.
  auto* answer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, sizeof id, kKitPoolTag));
  if (!answer) return CompleteRequest(I, STATUS_INSUFFICIENT_RESOURCES);
  std::memcpy(answer, id, sizeof id);
  I.Information() = reinterpret_cast<ULONG_PTR>(answer);
  return CompleteRequest(I, STATUS_SUCCESS);
}

NTSTATUS EchoChildDevice::OnSurpriseRemoval(KitIrp I) {
  surpriseRemoved = true;
  return CompleteRequest(I, STATUS_SUCCESS);
}

// Kept at a first removal on the NT family unless surprise-removed; a later
// removal deletes it.
KitRemoveAnswer EchoChildDevice::OnRemoveDevice(KitIrp I) {
  ++echoDriverCounts().childRemoves;
  bool remove = Win9xFlag() || surpriseRemoved;
  // Set after the decision above, so a device kept this time is deleted at its next removal.
  surpriseRemoved = true;
  CompleteRequest(I, STATUS_SUCCESS);
  if (!remove) return KitRemoveAnswer::Keep;
  if (parent) parent->child = nullptr;
  return KitRemoveAnswer::Delete;
}

NTSTATUS EchoUsbDevice::OnQueryDeviceRelations(KitIrp I) {
  if (I.RelationType() == BusRelations && echoDriverCounts().makeChild) {
    if (!child) {
      child = new (*Driver(), nullptr, FILE_DEVICE_UNKNOWN, nullptr, 0, DO_DIRECT_IO | DO_POWER_PAGABLE)
          EchoChildDevice(this);
      if (child) child->DeviceObject()->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    auto* relations = static_cast<PDEVICE_RELATIONS>(
        ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kKitPoolTag));
    if (relations && child) {
      relations->Count = 1;
      relations->Objects[0] = child->DeviceObject();
      // The PnP manager drops one reference per reported object, so each query must take a new
      // one.
      ObReferenceObject(child->DeviceObject());
      I.Information() = reinterpret_cast<ULONG_PTR>(relations);
      I.Status() = STATUS_SUCCESS;
    } else if (relations) {
      ExFreePool(relations);
    }
  }
  EndRequest();
  return PassDown(I);
}

NTSTATUS EchoKitDriver::AddDevice(PDEVICE_OBJECT pdo) {
  ULONG unit = nextUnit_++;
  KitUnicodeString name(u"KitEcho", unit);
  KitUnicodeString link(u"KitEcho", unit);
  auto* device =
      new (*this, name, FILE_DEVICE_UNKNOWN, link, 0, DO_DIRECT_IO | DO_POWER_PAGABLE) EchoUsbDevice(pdo);
  if (!device) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = device->ConstructorStatus();
  // The destructor runs here too, so a failed construction counts as destroyed.
  if (!NT_SUCCESS(status)) delete device;
  return status;
}

NTSTATUS EchoKitDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  return KitDriverEntry(driver, registryPath, []() -> KitDriver* { return new EchoKitDriver; });
}

}  // namespace testing_support
