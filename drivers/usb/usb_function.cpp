// The function device on the player's USB device (role UsbFunction): its
// construction, its plug-and-play and power handlers, and the dispatch of
// each handler to the object's role.
#include "drivers/usb/tunedrv.h"

namespace tunedrv {

// Sets up the function device from the player's USB descriptors and routes each request by the
// object's role. Construction attaches to the stack, then records ids and endpoints; start
// activates the configuration on which the later interface tests depend. A relations query creates
// the child when the active interface is not mass storage. The client then fetches the child's
// device object and registers, and system power requests pass state changes on to it. Stop and
// remove finish held writes before they give up the configuration or the USB resources.
PlayerUsbDevice::PlayerUsbDevice(PDEVICE_OBJECT PhysicalDeviceObject, ULONG unit, ULONG)
    : PlayerChannelDevice(PhysicalDeviceObject) {
  // The chip model from the hardware id is not used: the chip id comes from
  // the device descriptor.
  if (!AttachToPlayer(PhysicalDeviceObject, unit)) return;
  USB_DEVICE_DESCRIPTOR device{};
  // A failed read does not fail construction; both ids just keep their initial 0.
  if (NT_SUCCESS(usbLower.ReadDeviceDescriptor(&device))) {
    vendorId = device.idVendor;
    productId = device.idProduct;
  }
  if (NT_SUCCESS(usbLower.ReadConfigurationDescriptor(0, KitUsbLowerDevice::kConfigurationBufferSize))) {
    PUSB_CONFIGURATION_DESCRIPTOR configuration = usbLower.ConfigurationDescriptor();
    // Without a descriptor the count is 0 and the loop does not run, so no pipe is set up.
    ULONG count = configuration ? configuration->bNumInterfaces : 0;
    if (count > kMaxInterfaces) count = kMaxInterfaces;
    for (ULONG i = 0; i < count; ++i) {
      PUSB_ENDPOINT_DESCRIPTOR endpoint = nullptr;
      PUSB_INTERFACE_DESCRIPTOR iface = usbLower.LocateInterface(&endpoint, static_cast<LONG>(i));
      // Skipping leaves entry i unset instead of moving later interfaces down, so array indexes
      // still match interface positions.
      if (!iface) continue;
      interfaces[i].Initialize(usbLower, iface->bInterfaceNumber, playerusb::kConfigurationValue, 0);
      // Only the first two endpoints are used: an interface with three gets two pipes, one with a
      // single endpoint gets only `firstPipe`.
      ULONG pipes = iface->bNumEndpoints < 2 ? iface->bNumEndpoints : 2;
      // A byte pointer, because the second endpoint descriptor is read
      // sizeof(USB_ENDPOINT_DESCRIPTOR), 7 bytes, after the first. This relies on the two being
      // adjacent in the configuration data.
      auto* at = reinterpret_cast<PUCHAR>(endpoint);
      if (pipes >= 1 && at)
        firstPipe[i].Initialize(usbLower, reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(at)->bEndpointAddress,
                                playerusb::kMaxTransferSize);
      if (pipes >= 2 && at)
        secondPipe[i].Initialize(usbLower,
                                 reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(at + sizeof(USB_ENDPOINT_DESCRIPTOR))
                                     ->bEndpointAddress,
                                 playerusb::kMaxTransferSize);
    }
  }
  SetLowerDevice(&usbLower);
  ApplyChannelPolicies();
  role = UsbFunction;
  childDeviceObject = nullptr;
  childHandedOut = 0;
  reportedPowerState = PowerDeviceD0;
  InterlockedExchange(&smallWriteInFlight, 0);
}

// The role test is needed because the child is of the same class, so deleting it runs this
// destructor too. After an ordinary remove `childAdapter` is already null and nothing is left to
// do.
PlayerUsbDevice::~PlayerUsbDevice() {
  // A child that outlived its remove goes with its parent.
  if (role == UsbFunction && childAdapter) ForgetChild();
}

bool PlayerUsbDevice::IsMassStorage() const {
  // The triple is the USB code for SCSI commands over bulk-only transport. With no active
  // configuration the answer is false, so callers must test Interface0() separately to tell that
  // case apart.
  PUSBD_INTERFACE_INFORMATION iface = Interface0();
  return iface && iface->Class == 8 && iface->SubClass == 6 && iface->Protocol == 0x50;
}

// Deletes a child that is still there (kept at its first remove) and forgets it.
VOID PlayerUsbDevice::ForgetChild() {
  PlayerUsbDevice* child = childAdapter;
  // The parent's fields are cleared before the client's blocks are released, so a call that comes
  // back to the parent meanwhile finds no child. Clearing `childHandedOut` lets a later child be
  // handed out.
  childAdapter = nullptr;
  childDeviceObject = nullptr;
  childHandedOut = 0;
  if (!child) return;
  // The registration lives inside the child, so its blocks must be released before the delete.
  if (child->client.removalRoutine) child->ReleaseClientBlocks();
  child->parentDevice = nullptr;
  delete child;
}

// The channel is the function device's; the child carries no data.
NTSTATUS PlayerUsbDevice::Read(KitIrp I) {
  // The qualified base call skips PlayerChannelDevice, so a child's request does not enter the
  // bulk path. The next three handlers work the same way.
  return role == UsbFunction ? PlayerChannelDevice::Read(I) : KitPnpDevice::Read(I);
}
NTSTATUS PlayerUsbDevice::Write(KitIrp I) {
  return role == UsbFunction ? PlayerChannelDevice::Write(I) : KitPnpDevice::Write(I);
}
NTSTATUS PlayerUsbDevice::DeviceControl(KitIrp I) {
  return role == UsbFunction ? PlayerChannelDevice::DeviceControl(I) : KitPnpDevice::DeviceControl(I);
}
NTSTATUS PlayerUsbDevice::InternalDeviceControl(KitIrp I) {
  // Registration and link codes are therefore served only by the function device, which is why
  // RegisterClient works on `childAdapter` and not on its own record.
  return role == UsbFunction ? PlayerChannelDevice::InternalDeviceControl(I) : KitPnpDevice::InternalDeviceControl(I);
}

NTSTATUS PlayerUsbDevice::SystemControl(KitIrp I) {
  if (role == UsbFunction) return KitPnpDevice::SystemControl(I);
  CompleteRequest(I, STATUS_UNSUCCESSFUL);
  return STATUS_DEVICE_NOT_READY;
}

NTSTATUS PlayerUsbDevice::OnStartDevice(KitIrp I) {
  if (role == ChildAdapter) {
    surpriseRemoved = 0;
    return STATUS_SUCCESS;
  }
  I.Information() = 0;
  // The activation reports only a bool, so every cause of failure ends in the same status.
  return ActivatePlayerConfiguration() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS PlayerUsbDevice::OnStopDevice(KitIrp I) {
  if (role == ChildAdapter) {
    // This must precede the clearing below, because the test reads `removalRoutine`. Without the
    // Win9x flag the registration is dropped with no release here.
    if (Win9xFlag() && client.removalRoutine) ReleaseClientBlocks();
    client.stateRoutine = nullptr;
    client.removalRoutine = nullptr;
    // Together with the cleared `removalRoutine`, this lets a client fetch the child and register
    // again after a restart.
    if (parentDevice) parentDevice->childHandedOut = 0;
    return CompleteRequest(I, STATUS_SUCCESS);
  }
  // Held command writes cannot follow a configuration that is gone.
  FlushHeldWrites(STATUS_CANCELLED);
  (void)usbLower.DeactivateConfiguration();
  // A failed deactivation is ignored, since a driver must not fail a stop request.
  return STATUS_SUCCESS;
}

KitRemoveAnswer PlayerUsbDevice::OnRemoveDevice(KitIrp I) {
  if (role == ChildAdapter) return ChildRemove(I);
  // Held writes have not reached the USB stack, so the flush ends them and the abort ends those
  // already there. Flushing first means completions of aborted transfers find no held write to
  // send. `usbLower` is released last because the abort still needs it.
  FlushHeldWrites(STATUS_DELETE_PENDING);
  AbortTransfers();
  if (childAdapter) ForgetChild();
  usbLower.ReleaseResources();
  return KitRemoveAnswer::Delete;
}

NTSTATUS PlayerUsbDevice::OnSurpriseRemoval(KitIrp I) {
  if (role == ChildAdapter) {
    surpriseRemoved = 1;
    return CompleteRequest(I, STATUS_SUCCESS);
  }
  // Only the held writes end here; transfers in the USB stack and the child are left to
  // OnRemoveDevice, which follows.
  FlushHeldWrites(STATUS_DELETE_PENDING);
  return STATUS_SUCCESS;
}

NTSTATUS PlayerUsbDevice::OnQueryDeviceRelations(KitIrp I) {
  return role == ChildAdapter ? ChildRelations(I) : FunctionRelations(I);
}

NTSTATUS PlayerUsbDevice::FunctionRelations(KitIrp I) {
  // Three cases: mass storage gets the vendor request, any other active interface gets a child,
  // and no active interface gets neither. The query is passed down in each case, even if the
  // request or the enumeration failed.
  if (IsMassStorage()) {
    // The player's own disk: no child; the player hears one vendor request.
    PURB urb = usbLower.BuildVendorRequest(URB_FUNCTION_VENDOR_DEVICE, FALSE, FALSE, 0, nullptr, nullptr, 0x20, 0, 0,
                                           0);
    if (urb) {
      (void)usbLower.SubmitUrb(urb);
      // The URB is this function's to free, whatever the submit returned.
      ExFreePool(urb);
    }
  } else if (Interface0()) {
    (void)EnumerateChildAdapter(I);
  }
  EndRequest();
  return PassDown(I);
}

NTSTATUS PlayerUsbDevice::OnQueryCapabilities(KitIrp I) {
  if (role == ChildAdapter) return ChildCapabilities(I);
  PUSBD_INTERFACE_INFORMATION iface = Interface0();
  // With no active interface the base class answers, as it does for a nonzero subclass.
  if (iface && iface->SubClass == 0) return AnswerStoredCapabilities(I, false);
  return KitPnpDevice::OnQueryCapabilities(I);
}

NTSTATUS PlayerUsbDevice::OnQueryInterface(KitIrp I) {
  return role == ChildAdapter ? QueryTranslatorInterface(I) : KitPnpDevice::OnQueryInterface(I);
}

NTSTATUS PlayerUsbDevice::OnQueryResources(KitIrp I) {
  if (role == UsbFunction) return KitPnpDevice::OnQueryResources(I);
  ULONG_PTR information = I.Information();
  NTSTATUS status = BuildChildBootResources(unitNumber, &information);
  I.Information() = information;
  return CompleteRequest(I, status);
}

NTSTATUS PlayerUsbDevice::OnQueryResourceRequirements(KitIrp I) {
  if (role == UsbFunction) return KitPnpDevice::OnQueryResourceRequirements(I);
  ULONG_PTR information = I.Information();
  NTSTATUS status = BuildChildRequirements(&information);
  I.Information() = information;
  return CompleteRequest(I, status);
}

NTSTATUS PlayerUsbDevice::OnQueryDeviceText(KitIrp I) {
  if (role == UsbFunction) return KitPnpDevice::OnQueryDeviceText(I);
  ULONG_PTR information = I.Information();
  NTSTATUS status = BuildChildText(I.DeviceTextType(), &information);
  I.Information() = information;
  return CompleteRequest(I, status);
}

NTSTATUS PlayerUsbDevice::OnQueryId(KitIrp I) {
  return role == ChildAdapter ? QueryChildIds(I) : KitPnpDevice::OnQueryId(I);
}

NTSTATUS PlayerUsbDevice::OnQueryBusInformation(KitIrp I) {
  if (role == UsbFunction) return KitPnpDevice::OnQueryBusInformation(I);
  ULONG_PTR information = I.Information();
  NTSTATUS status = BuildChildBusInformation(&information);
  I.Information() = information;
  return CompleteRequest(I, status);
}

NTSTATUS PlayerUsbDevice::OnQueryLegacyBusInformation(KitIrp I) {
  if (role == UsbFunction) return KitPnpDevice::OnQueryLegacyBusInformation(I);
  // The role is ChildAdapter here, so this call takes the child's branch, which also completes the
  // IRP.
  return OnQueryBusInformation(I);
}

// The child has no handler for these: they fail.
#define CHILD_REFUSES(handler)                                                 \
  NTSTATUS PlayerUsbDevice::handler(KitIrp I) {                                \
    if (role == UsbFunction) return KitPnpDevice::handler(I);                  \
    return CompleteRequest(I, STATUS_UNSUCCESSFUL);                            \
  }
// Each use expands to a whole method definition, hence no semicolon. The function device keeps the
// base class's handling.
CHILD_REFUSES(OnFilterResourceRequirements)
CHILD_REFUSES(OnReadConfig)
CHILD_REFUSES(OnWriteConfig)
CHILD_REFUSES(OnEject)
CHILD_REFUSES(OnSetLock)
CHILD_REFUSES(OnDeviceUsageNotification)
CHILD_REFUSES(DefaultPnp)
#undef CHILD_REFUSES

// --- power

VOID PlayerUsbDevice::TellClient(ULONG deviceState) {
  // With no child or no state routine the change is dropped silently, and the callers still record
  // it as reported.
  if (childAdapter && childAdapter->client.stateRoutine)
    childAdapter->client.stateRoutine(childAdapter->client.stateContext, deviceState);
}

NTSTATUS PlayerUsbDevice::OnQueryPower(KitIrp I) {
  if (role == ChildAdapter) return ChildQueryPower(I);
  if (I.PowerStateType() == SystemPowerState) {
    // The client hears of a sleep at the query, never twice in a row.
    ULONG target = DetermineNewDevicePowerState(I.PowerState().SystemState);
    // Device states count upward as power falls, D0 being 1 and D3 being 4. If the sleep maps to
    // D3, 4 > 1 tells the client and stores 4; a repeated query compares 4 > 4 and stays quiet.
    if (target > reportedPowerState) {
      TellClient(target);
      reportedPowerState = target;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS PlayerUsbDevice::OnSetPower(KitIrp I) {
  if (role == ChildAdapter) return ChildSetPower(I);
  if (I.PowerStateType() == SystemPowerState) {
    // ... and of the wake-up at the set.
    ULONG target = DetermineNewDevicePowerState(I.PowerState().SystemState);
    // Continuing from a stored 4, a return to D0 gives 1 < 4, so the client is told 1. The set
    // that enters D3 compares 4 < 4 and adds nothing to what the query already reported.
    if (target < reportedPowerState) {
      TellClient(target);
      reportedPowerState = target;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS PlayerUsbDevice::OnWaitWake(KitIrp I) {
  if (role == UsbFunction) return KitPnpDevice::OnWaitWake(I);
  // The child is the bottom of its own device stack, so it completes this and the next two kinds
  // of request itself.
  return CompleteRequest(I, STATUS_SUCCESS);
}

NTSTATUS PlayerUsbDevice::OnPowerSequence(KitIrp I) {
  if (role == UsbFunction) return KitPnpDevice::OnPowerSequence(I);
  return CompleteRequest(I, STATUS_SUCCESS);
}

NTSTATUS PlayerUsbDevice::DefaultPower(KitIrp I) {
  if (role == UsbFunction) return KitPnpDevice::DefaultPower(I);
  return CompleteRequest(I, STATUS_SUCCESS);
}

// --- the internal path's codes that involve the child

NTSTATUS PlayerUsbDevice::GetParentDevice(KitIrp I, ULONG_PTR* information) {
  // Only a child has a parent, and the child takes no I/O controls.
  if (!parentDevice) return STATUS_INVALID_DEVICE_REQUEST;
  return AnswerDeviceLink(I, parentDevice->DeviceObject(), unitNumber, information);
}

NTSTATUS PlayerUsbDevice::RegisterClient(KitIrp I) {
  // A longer buffer is accepted, but only the six words are copied.
  if (I.IoctlInputBufferSize() < sizeof(ClientRegistration)) return STATUS_INVALID_PARAMETER;
  if (!childAdapter) return STATUS_INVALID_DEVICE_STATE;
  // One client at a time. The mark is `removalRoutine` itself, so a record stored with a null one
  // does not block the next registration.
  if (childAdapter->client.removalRoutine) return STATUS_DEVICE_ALREADY_ATTACHED;
  // The record is copied because the system buffer lasts only as long as the request, while the
  // routines are called much later. The blocks it points to stay where they are.
  RtlCopyMemory(&childAdapter->client, I.SystemBuffer(), sizeof(ClientRegistration));
  return STATUS_SUCCESS;
}

NTSTATUS PlayerUsbDevice::GetChildDevice(KitIrp I, ULONG_PTR* information) {
  // The child is handed out once; a second request fails until the child is stopped or forgotten.
  if (childHandedOut) return STATUS_DEVICE_ALREADY_ATTACHED;
  NTSTATUS status = AnswerDeviceLink(I, childDeviceObject, unitNumber, information);
  // Set only after success, so a caller whose request failed can try again.
  if (NT_SUCCESS(status)) childHandedOut = 1;
  return status;
}

}  // namespace tunedrv
