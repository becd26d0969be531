// The plug-and-play device: creation in the device object's extension,
// request dispatch with its accounting, and the default handlers.
#include "platform/drvkit/kit_state.h"

using drvkit::state;

namespace {

// Builds a device object and its C++ object in one block of memory, then routes each request to a
// virtual handler while counting it. Operator new leaves the device object and link in a table
// keyed by the extension's address, and the constructor collects them from there. Destruction runs
// the other way, through a second table, because the device object owns the memory the destructor
// still uses. Dispatch raises the request count, and each handler path must lower it exactly once,
// through CompleteRequest or EndRequest.
NTSTATUS signalCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Only these kinds make Dispatch power the device up first; opens, closes and cleanups leave its
// power state alone.
bool isIoRequest(UCHAR major) {
  return major == IRP_MJ_READ || major == IRP_MJ_WRITE || major == IRP_MJ_DEVICE_CONTROL ||
         major == IRP_MJ_INTERNAL_DEVICE_CONTROL;
}

}  // namespace

void* KitPnpDevice::operator new(std::size_t size, KitDriver& driver, PUNICODE_STRING name, DEVICE_TYPE type,
                                 PUNICODE_STRING link, ULONG characteristics, ULONG flags) noexcept {
  KitUnicodeString fullName;
  if (name && (!fullName.Append(u"\\Device\\") || !fullName.Append(name))) return nullptr;
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driver.DriverObject(), static_cast<ULONG>(size), name ? fullName.Get() : nullptr,
                                   type, characteristics, (flags & DO_EXCLUSIVE) != 0, &device);
  if (!NT_SUCCESS(status)) return nullptr;
  device->Flags |= flags;
  drvkit::KitState::Pending pending;
  pending.device = device;
  if (link) {
    KitUnicodeString linkName;
    bool made = linkName.Append(driver.Win9xFlag() ? u"\\DosDevices\\" : u"\\??\\") && linkName.Append(link);
    // A link needs a target, so a link without a device name fails here and the device object just
    // made is deleted again.
    if (!made || !name || !NT_SUCCESS(IoCreateSymbolicLink(linkName, fullName))) {
      IoDeleteDevice(device);
      return nullptr;
    }
    // The object keeps the link's name to delete it.
    pending.link = *linkName.Get();
    *linkName.Get() = UNICODE_STRING{0, 0, nullptr};
  }
  state().constructing[device->DeviceExtension] = pending;
  return device->DeviceExtension;
}

// The language calls this form only when construction throws. An entry still in the table means
// the constructor has not taken the device over yet.
void KitPnpDevice::operator delete(void* p, KitDriver&, PUNICODE_STRING, DEVICE_TYPE, PUNICODE_STRING, ULONG,
                                   ULONG) noexcept {
  auto& constructing = state().constructing;
  auto it = constructing.find(p);
  if (it == constructing.end()) return;
  if (it->second.link.Buffer) {
    IoDeleteSymbolicLink(&it->second.link);
    ExFreePoolWithTag(it->second.link.Buffer, kKitPoolTag);
  }
  IoDeleteDevice(it->second.device);
  constructing.erase(it);
}

void KitPnpDevice::operator delete(void* p) noexcept {
  auto& deleting = state().deleting;
  auto it = deleting.find(p);
  if (it == deleting.end()) return;
  PDEVICE_OBJECT device = it->second;
  // The entry goes first, because deleting the device object frees the memory whose address is its
  // key, and a later device may get the same address.
  deleting.erase(it);
  IoDeleteDevice(device);
}

KitPnpDevice::KitPnpDevice(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* interfaceClass)
    : m_PhysicalDeviceObject(PhysicalDeviceObject) {
  KeInitializeEvent(&m_RequestEnded, SynchronizationEvent, FALSE);
  // The event starts signalled, meaning free. Each wait that succeeds resets it, so one holder at
  // a time gets in until it sets the event again.
  KeInitializeEvent(&m_DeviceMutex, SynchronizationEvent, TRUE);
  auto& constructing = state().constructing;
  // The lookup by this works only while the KitPnpDevice part lies at the very start of the
  // derived object, where the extension begins. FromDeviceObject relies on the same layout.
  auto it = constructing.find(this);
  if (it == constructing.end()) {
    drvkit::trace("a device object was not made by the kit's new");
    m_ConstructorStatus = STATUS_INVALID_DEVICE_REQUEST;
    return;
  }
  m_DeviceObject = it->second.device;
  m_LinkName = it->second.link;
  constructing.erase(it);
  m_DeviceCapabilities.Size = sizeof(DEVICE_CAPABILITIES);
  m_DeviceCapabilities.Version = 1;
  m_DeviceCapabilities.Address = m_DeviceCapabilities.UINumber = 0xFFFFFFFF;
  if (interfaceClass) {
    drvkit::trace("device interfaces are not implemented");
    m_ConstructorStatus = STATUS_NOT_IMPLEMENTED;
  }
}

KitPnpDevice::~KitPnpDevice() {
  // From here on FromDeviceObject answers null, so KitDispatch refuses requests for this device.
  m_Magic = 0;
  if (m_LinkName.Buffer) {
    IoDeleteSymbolicLink(&m_LinkName);
    ExFreePoolWithTag(m_LinkName.Buffer, kKitPoolTag);
    m_LinkName.Buffer = nullptr;
  }
  // The device object goes once the object is destroyed: its memory is the
  // object's (operator delete below).
  if (m_DeviceObject && !m_DeviceDeleted) state().deleting[this] = m_DeviceObject;
}

KitPnpDevice* KitPnpDevice::FromDeviceObject(PDEVICE_OBJECT device) {
  if (!device || !device->DeviceExtension) return nullptr;
  auto* object = static_cast<KitPnpDevice*>(device->DeviceExtension);
  return object->m_Magic == kMagic && object->m_DeviceObject == device ? object : nullptr;
}

// --- accounting and completion

VOID KitPnpDevice::EndRequest() {
  // The count drops before the event is set. In the other order a waiter could use up the signal,
  // still see the old count and sleep again.
  InterlockedDecrement(&m_Outstanding);
  KeSetEvent(&m_RequestEnded, IO_NO_INCREMENT, FALSE);
}

// The limit is compared with the raw count, which includes the device's own bias of 1: with
// allowed at 1 the wait lasts until every counted request has ended, with 2 one may still run.
NTSTATUS KitPnpDevice::WaitForRequests(LONG allowed, ULONGLONG timeout) {
  ULONGLONG start = KeQueryInterruptTime();
  while (m_Outstanding > allowed) {
    LARGE_INTEGER left;
    PLARGE_INTEGER limit = nullptr;
    if (timeout) {
      ULONGLONG spent = KeQueryInterruptTime() - start;
      if (spent >= timeout) return STATUS_TIMEOUT;
      // A negative value is a relative time. Each wake-up leaves only the rest: of a timeout of
      // 10,000,000 units with 4,000,000 spent, the next wait gets -6,000,000.
      left.QuadPart = -static_cast<LONGLONG>(timeout - spent);
      limit = &left;
    }
    KeWaitForSingleObject(&m_RequestEnded, Executive, KernelMode, FALSE, limit);
  }
  return STATUS_SUCCESS;
}

NTSTATUS KitPnpDevice::CompleteRequest(KitIrp I, NTSTATUS status, CCHAR boost) {
  I.Status() = status;
  // This must come before the completion, after which the request may no longer be touched; that
  // is also why the status returned is the argument and not read back.
  if (I.IsPowerRequest()) PoStartNextPowerIrp(I);
  IoCompleteRequest(I, boost);
  EndRequest();
  return status;
}

// Neither branch ends the accounting, even when the request is completed here for want of a lower
// device, so the caller has to do it.
NTSTATUS KitPnpDevice::PassDown(KitIrp I) {
  if (!m_LowerDevice || !m_LowerDevice->IsAttached()) {
    drvkit::trace("a request was passed down from a device without a lower device");
    I.Status() = STATUS_INVALID_DEVICE_REQUEST;
    IoCompleteRequest(I, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (I.IsPowerRequest()) {
    // The next power request is started while the current stack location is still this driver's,
    // so before the skip.
    PoStartNextPowerIrp(I);
    IoSkipCurrentIrpStackLocation(I);
    return m_LowerDevice->PowerCall(I);
  }
  IoSkipCurrentIrpStackLocation(I);
  return m_LowerDevice->Call(I);
}

NTSTATUS KitPnpDevice::ForwardAndWait(KitIrp I) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // The location is copied, not skipped, because the completion routine is stored in the next one.
  // The routine stops completion there, so the caller still owns the request and must complete it.
  IoCopyCurrentIrpStackLocationToNext(I);
  IoSetCompletionRoutine(I, signalCompletion, &done, TRUE, TRUE, TRUE);
  NTSTATUS status = I.IsPowerRequest() ? m_LowerDevice->PowerCall(I) : m_LowerDevice->Call(I);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = I.Status();
  }
  return status;
}

// --- dispatch

NTSTATUS KitDispatch(PDEVICE_OBJECT device, PIRP irp) {
  KitPnpDevice* object = KitPnpDevice::FromDeviceObject(device);
  if (!object) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  return object->Dispatch(irp);
}

NTSTATUS KitPnpDevice::Dispatch(KitIrp I) {
  // Counting comes before any routing, so a removal that waits for requests also sees those still
  // on their way to a handler.
  InterlockedIncrement(&m_Outstanding);
  UCHAR major = I.MajorFunction();
  if (major == IRP_MJ_PNP) return DispatchPnp(I);
  if (major == IRP_MJ_POWER) return DispatchPower(I);
  bool removed = m_State == KitDeviceState::Removed || m_State == KitDeviceState::SurpriseRemoved;
  // Closes and cleanups still get through after a removal; otherwise the handle count could not
  // reach 0 and a destruction put off to the last close would not happen.
  if (removed && m_PnpPolicies.failRequestsWhenRemoved && major != IRP_MJ_CLOSE && major != IRP_MJ_CLEANUP)
    return CompleteRequest(I, STATUS_DELETE_PENDING);
  // Powering up waits, which needs passive level; a request arriving at a higher level goes to its
  // handler in the current power state.
  if (isIoRequest(major) && m_PowerPolicies.powerUpBeforeIo && m_CurrentDevicePowerState != PowerDeviceD0 &&
      KeGetCurrentIrql() == PASSIVE_LEVEL)
    RequestDevicePower(PowerDeviceD0, true);

  switch (major) {
    case IRP_MJ_CREATE: {
      // The mutex is held across the handler, so a Create that waited for a Close on the same
      // device would deadlock.
      KeWaitForSingleObject(&m_DeviceMutex, Executive, KernelMode, FALSE, nullptr);
      NTSTATUS status = Create(I);
      if (NT_SUCCESS(status) && status != STATUS_PENDING) InterlockedIncrement(&m_OpenHandles);
      KeSetEvent(&m_DeviceMutex, IO_NO_INCREMENT, FALSE);
      return status;
    }
    case IRP_MJ_CLOSE: {
      KeWaitForSingleObject(&m_DeviceMutex, Executive, KernelMode, FALSE, nullptr);
      NTSTATUS status = Close(I);
      // Taken under the mutex so that one close alone sees the drop to 0: with two handles open,
      // the first close leaves 1 and the second is the last.
      bool last = InterlockedDecrement(&m_OpenHandles) == 0;
      KeSetEvent(&m_DeviceMutex, IO_NO_INCREMENT, FALSE);
      if (last && m_DestroyAtLastClose) {
        // The object is gone after this call, so only the local status is used, and the mutex,
        // which lives in the object, was released before.
        Destroy();
        return status;
      }
      if (last && m_PowerPolicies.powerDownOnLastClose && m_State == KitDeviceState::Started)
        RequestDevicePower(PowerDeviceD3, false);
      return status;
    }
    case IRP_MJ_READ: return Read(I);
    case IRP_MJ_WRITE: return Write(I);
    case IRP_MJ_DEVICE_CONTROL: return DeviceControl(I);
    case IRP_MJ_INTERNAL_DEVICE_CONTROL: return InternalDeviceControl(I);
    case IRP_MJ_CLEANUP: return CleanUp(I);
    case IRP_MJ_SYSTEM_CONTROL: return SystemControl(I);
    // Even an unknown request kind goes through CompleteRequest, since it has been counted.
    default: return CompleteRequest(I, STATUS_NOT_IMPLEMENTED);
  }
}

VOID KitPnpDevice::Destroy() { delete this; }

// --- default handlers

NTSTATUS KitPnpDevice::Create(KitIrp I) { return CompleteRequest(I, STATUS_NOT_IMPLEMENTED); }
// The failure status does not keep the handle open: Dispatch lowers the handle count whatever a
// Close handler returns.
NTSTATUS KitPnpDevice::Close(KitIrp I) { return CompleteRequest(I, STATUS_NOT_IMPLEMENTED); }
NTSTATUS KitPnpDevice::Read(KitIrp I) { return CompleteRequest(I, STATUS_NOT_IMPLEMENTED); }
NTSTATUS KitPnpDevice::Write(KitIrp I) { return CompleteRequest(I, STATUS_NOT_IMPLEMENTED); }
NTSTATUS KitPnpDevice::DeviceControl(KitIrp I) { return CompleteRequest(I, STATUS_NOT_IMPLEMENTED); }
NTSTATUS KitPnpDevice::InternalDeviceControl(KitIrp I) { return CompleteRequest(I, STATUS_NOT_IMPLEMENTED); }
NTSTATUS KitPnpDevice::CleanUp(KitIrp I) { return CompleteRequest(I, STATUS_NOT_IMPLEMENTED); }

NTSTATUS KitPnpDevice::SystemControl(KitIrp I) {
  if (m_LowerDevice && m_LowerDevice->IsAttached()) {
    // PassDown leaves the count alone, so it is ended here.
    EndRequest();
    return PassDown(I);
  }
  return CompleteRequest(I, STATUS_NOT_IMPLEMENTED);
}
