// The child SCSI host adapter (role ChildAdapter): its creation by the
// parent's bus-relations query, the queries it answers, its power handlers,
// its removal rules and the release of the client's blocks.
#include <new>

#include "drivers/usb/tunedrv.h"

namespace tunedrv {

namespace {

// Device object of the child: direct I/O, power-pageable, initialising until made.
constexpr ULONG kChildDeviceFlags = DO_DIRECT_IO | DO_POWER_PAGABLE | DO_DEVICE_INITIALIZING;
// A query-power within this time of the parent's latest transfer is refused.
constexpr LONGLONG kQueryPowerQuiet = 10'000'000;

}  // namespace

// Builds the child on a null physical device, since no device lies below it. It shares the
// parent's unit number but does not pass through FinishAdd, where ownsUnit is set. The constructor
// can return early, so EnumerateChildAdapter tests ConstructorStatus before using the child.
PlayerUsbDevice::PlayerUsbDevice(ULONG unit, ULONG vendor, ULONG product, PlayerUsbDevice* parent)
    : PlayerChannelDevice(nullptr) {
  if (!NT_SUCCESS(m_ConstructorStatus)) return;
  unitNumber = unit;
  vendorId = vendor;
  productId = product;
  parentDevice = parent;
  client.removalRoutine = nullptr;
  physicalDevice = nullptr;
  // No device below: the child completes every request itself, at once.
  m_PnpPolicies.waitForRequestsOnRemove = false;
  m_PnpPolicies.passRemoveDown = false;
  m_PnpPolicies.readCapabilitiesAtStart = false;
  m_PowerPolicies.kitHandlesSetPower = false;
  m_PowerPolicies.kitHandlesQueryPower = false;
  m_PowerPolicies.kitHandlesWaitWake = false;
  m_PowerPolicies.kitHandlesPowerSequence = false;
  SetCurrentDevicePowerState(PowerDeviceD0);
  role = ChildAdapter;
  surpriseRemoved = 0;
  interfaceReferences = 0;
}

// Answers a bus-relations query with a new list: the entries that came in, then the child. The
// child is made on the first such query and reused until ChildRemove clears childDeviceObject. If
// an allocation fails, the incoming list and status go back as they came.
NTSTATUS PlayerUsbDevice::EnumerateChildAdapter(KitIrp I) {
  NTSTATUS incomingStatus = I.Status();
  I.Status() = STATUS_SUCCESS;
  if (I.RelationType() != BusRelations) return STATUS_SUCCESS;

  auto* incoming = reinterpret_cast<PDEVICE_RELATIONS>(I.Information());
  ULONG kept = incoming ? incoming->Count : 0;
  // DEVICE_RELATIONS already has room for one pointer, which is enough for the child; kept adds
  // the rest. Two incoming entries give three slots.
  SIZE_T bytes = sizeof(DEVICE_RELATIONS) + kept * sizeof(PDEVICE_OBJECT);
  auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, playerusb::kPoolTag));
  if (!relations) {
    // The relations that came stay as they were.
    I.Status() = incomingStatus;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  relations->Count = 0;

  if (!childDeviceObject) {
    auto* child = new (*Driver(), nullptr, FILE_DEVICE_UNKNOWN, nullptr, 0, kChildDeviceFlags)
        PlayerUsbDevice(unitNumber, vendorId, productId, this);
    if (!child || !NT_SUCCESS(child->ConstructorStatus())) {
      if (child) delete child;
      ExFreePoolWithTag(relations, playerusb::kPoolTag);
      I.Status() = incomingStatus;
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    childAdapter = child;
    childDeviceObject = child->DeviceObject();
    childDeviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
  }

  // Relations reported below or above this device are kept, the child added once.
  bool listed = false;
  for (ULONG i = 0; i < kept; ++i) {
    relations->Objects[relations->Count++] = incoming->Objects[i];
    if (incoming->Objects[i] == childDeviceObject) listed = true;
  }
  if (!listed) {
    relations->Objects[relations->Count++] = childDeviceObject;
    // The PnP manager drops one reference for each object in the list, so the child needs a new
    // one for each answer it is added to. The copied entries already carry theirs.
    ObReferenceObject(childDeviceObject);
  }
  if (incoming) ExFreePool(incoming);
  I.Information() = reinterpret_cast<ULONG_PTR>(relations);
  return STATUS_SUCCESS;
}

NTSTATUS PlayerUsbDevice::ChildRelations(KitIrp I) {
  if (I.RelationType() != TargetDeviceRelation) return CompleteRequest(I, STATUS_SUCCESS);
  auto* relations =
      static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), playerusb::kPoolTag));
  if (!relations) return CompleteRequest(I, STATUS_INSUFFICIENT_RESOURCES);
  ObReferenceObject(DeviceObject());
  relations->Count = 1;
  relations->Objects[0] = DeviceObject();
  I.Information() = reinterpret_cast<ULONG_PTR>(relations);
  return CompleteRequest(I, STATUS_SUCCESS);
}

// BuildChildId starts from the Information value that came in, so an id type it does not supply
// goes back unchanged.
NTSTATUS PlayerUsbDevice::QueryChildIds(KitIrp I) {
  ULONG_PTR information = I.Information();
  NTSTATUS status = BuildChildId(I.IdType(), vendorId, productId, &information);
  I.Information() = information;
  return CompleteRequest(I, status);
}

VOID PlayerUsbDevice::InterfaceReference(PVOID Context) {
  InterlockedIncrement(&static_cast<PlayerUsbDevice*>(Context)->interfaceReferences);
}

VOID PlayerUsbDevice::InterfaceDereference(PVOID Context) {
  InterlockedDecrement(&static_cast<PlayerUsbDevice*>(Context)->interfaceReferences);
}

// Fills the caller's record when the GUID is the standard translator interface; another GUID goes
// back with its status unchanged. The Context stored here is what the two reference routines cast
// back to the device.
NTSTATUS PlayerUsbDevice::QueryTranslatorInterface(KitIrp I) {
  const GUID* type = I.Current()->Parameters.QueryInterface.InterfaceType;
  auto* record = reinterpret_cast<PTRANSLATOR_INTERFACE>(I.Current()->Parameters.QueryInterface.Interface);
  if (!type || !record || !RtlEqualMemory(type, &GUID_TRANSLATOR_INTERFACE_STANDARD, sizeof(GUID)))
    return CompleteRequest(I, I.Status());
  record->Context = this;
  record->InterfaceReference = InterfaceReference;
  record->InterfaceDereference = InterfaceDereference;
  record->TranslateResources = ChildTranslateResources;
  record->TranslateResourceRequirements = ChildTranslateRequirements;
  // The interface is handed out already referenced; the receiver gives this count back through
  // InterfaceDereference.
  InterfaceReference(this);
  return CompleteRequest(I, STATUS_SUCCESS);
}

NTSTATUS PlayerUsbDevice::ChildCapabilities(KitIrp I) {
  PDEVICE_CAPABILITIES caps = I.Capabilities();
  if (!caps) return CompleteRequest(I, STATUS_UNSUCCESSFUL);
  RtlCopyMemory(&m_DeviceCapabilities, caps, sizeof(DEVICE_CAPABILITIES));
  AdjustChildCapabilities(m_DeviceCapabilities);
  RtlCopyMemory(caps, &m_DeviceCapabilities, sizeof(DEVICE_CAPABILITIES));
  return CompleteRequest(I, STATUS_SUCCESS);
}

NTSTATUS PlayerUsbDevice::ChildQueryPower(KitIrp I) {
  // The system may not sleep while the miniport is talking to the player.
  NTSTATUS status = STATUS_SUCCESS;
  // StartTransfer stamps the time of each bulk request. The units are 100 ns, so the quiet time is
  // one second: 0.4 s after a transfer the difference is 4,000,000 and the query fails, after 3 s
  // it is 30,000,000 and passes. A zero time skips the test.
  LONGLONG last = parentDevice ? parentDevice->LastIoTime() : 0;
  if (last != 0) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LONGLONG since = now.QuadPart - last;
    // A negative difference means the system clock was set back since the transfer; it counts as
    // recent.
    if (since < 0 || since <= kQueryPowerQuiet) status = STATUS_UNSUCCESSFUL;
  }
  return CompleteRequest(I, status);
}

// Only a device state is reported and recorded; a system state is completed with success and
// changes nothing.
NTSTATUS PlayerUsbDevice::ChildSetPower(KitIrp I) {
  if (I.PowerStateType() == DevicePowerState) {
    PoSetPowerState(DeviceObject(), DevicePowerState, I.PowerState());
    SetCurrentDevicePowerState(I.PowerState().DeviceState);
  }
  return CompleteRequest(I, STATUS_SUCCESS);
}

// Outside Win9x the flag is read before it is set: a remove that finds surpriseRemoved at 0
// returns Keep and leaves it at 1, so a later one that finds it set returns Delete. A child that
// is kept stays linked to its parent and can be listed again.
KitRemoveAnswer PlayerUsbDevice::ChildRemove(KitIrp I) {
  bool remove;
  if (Win9xFlag()) {
    remove = true;
    if (parentDevice) parentDevice->childHandedOut = 0;
  } else {
    // The bus keeps a child it still reports until it is gone for good.
    remove = surpriseRemoved != 0;
    surpriseRemoved = 1;
  }
  if (client.removalRoutine) ReleaseClientBlocks();
  client.stateRoutine = nullptr;
  client.removalRoutine = nullptr;
  // Cutting the links both ways makes the parent's next bus-relations query build a new child
  // instead of listing a deleted object.
  if (remove && parentDevice) {
    parentDevice->childAdapter = nullptr;
    parentDevice->childDeviceObject = nullptr;
    parentDevice->childHandedOut = 0;
    parentDevice = nullptr;
  }
  CompleteRequest(I, STATUS_SUCCESS);
  return remove ? KitRemoveAnswer::Delete : KitRemoveAnswer::Keep;
}

// Both routines are cleared before the call, so a second release, even from inside the client's
// routine, finds nothing to call.
VOID PlayerUsbDevice::ReleaseClientBlocks() {
  PCLIENT_REMOVAL_ROUTINE routine = client.removalRoutine;
  PVOID linkContext = client.linkContext;
  client.removalRoutine = nullptr;
  client.stateRoutine = nullptr;
  if (routine) routine(linkContext);
}

}  // namespace tunedrv
