// The start, stop, removal and power protocols around the handlers.
#include "platform/drvkit/kit_state.h"

namespace {

// The kit waits this long for requests in progress at a removal: a request
// that never ends must not stop the removal for ever.
constexpr ULONGLONG kRemoveWait = 10ull * 10'000'000ull;

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager's completion work, so the packet
// still exists when ReadCapabilities wakes to read its status and free it.
NTSTATUS signalCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Lives on the stack of RequestDevicePower, which therefore must not return before the callback
// has set the event.
struct PowerWait {
  KEVENT done;
  NTSTATUS status;
};

VOID powerRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status) {
  // The context is null when RequestDevicePower was told not to wait; there is then nobody to
  // wake.
  if (!context) return;
  auto* wait = static_cast<PowerWait*>(context);
  wait->status = status->Status;
  KeSetEvent(&wait->done, IO_NO_INCREMENT, FALSE);
}

}  // namespace

// With success false the status already in the request is kept, so a request that no driver
// handled keeps its original answer. With success true the status is overwritten before the
// request goes down, because PnP drivers hand their result on in that field.
NTSTATUS KitPnpDevice::PnpDownOrComplete(KitIrp I, bool success) {
  if (m_LowerDevice && m_LowerDevice->IsAttached()) {
    if (success) I.Status() = STATUS_SUCCESS;
    EndRequest();
    return PassDown(I);
  }
  return CompleteRequest(I, success ? STATUS_SUCCESS : I.Status());
}

// The caller must have checked that a lower device is attached, as DispatchPnp does. Failure is
// silent: m_DeviceCapabilities then keeps its old content, which DetermineNewDevicePowerState
// reads later.
VOID KitPnpDevice::ReadCapabilities() {
  PIRP irp = IoAllocateIrp(static_cast<CCHAR>(m_LowerDevice->StackSize()), FALSE);
  if (!irp) return;
  DEVICE_CAPABILITIES caps{};
  caps.Size = sizeof caps;
  caps.Version = 1;
  caps.Address = caps.UINumber = 0xFFFFFFFF;
  // A PnP packet starts as not supported. If no driver below answers it, the test after the wait
  // fails and the unfilled caps are not copied.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
  next->Parameters.DeviceCapabilities.Capabilities = &caps;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, signalCompletion, &done, TRUE, TRUE, TRUE);
  // The event and caps are on this stack, so the method has to stay until the packet has come
  // back.
  if (m_LowerDevice->Call(irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  if (NT_SUCCESS(irp->IoStatus.Status)) m_DeviceCapabilities = caps;
  IoFreeIrp(irp);
}

// A handler whose result is returned straight from the switch owns the request and must complete
// it or pass it down. Start, stop and the two removals have steps around their handler that settle
// who finishes the request.
NTSTATUS KitPnpDevice::DispatchPnp(KitIrp I) {
  bool lower = m_LowerDevice && m_LowerDevice->IsAttached();
  switch (I.MinorFunction()) {
    case IRP_MN_START_DEVICE: {
      // The drivers below start first, because the device can be used only once its bus has
      // started it. The capabilities, if the policy wants them, are read before the handler runs.
      if (lower) {
        NTSTATUS down = ForwardAndWait(I);
        if (!NT_SUCCESS(down)) return CompleteRequest(I, down);
        if (m_PnpPolicies.readCapabilitiesAtStart) ReadCapabilities();
      }
      NTSTATUS status = OnStartDevice(I);
      // Pending means that the handler kept the request, so it is not completed here and the state
      // does not move to Started.
      if (status == STATUS_PENDING) return status;
      if (NT_SUCCESS(status)) m_State = KitDeviceState::Started;
      return CompleteRequest(I, status);
    }
    case IRP_MN_STOP_DEVICE: {
      NTSTATUS status = OnStopDevice(I);
      m_State = KitDeviceState::Stopped;
      // Without a lower device the handler has to complete the request itself, so its status is
      // just returned. With one, the handler must leave the request alone: it is marked successful
      // and passed down here, whatever the handler returned.
      if (!lower) return status;
      I.Status() = STATUS_SUCCESS;
      EndRequest();
      return PassDown(I);
    }
    case IRP_MN_SURPRISE_REMOVAL: {
      // Set before the handler, unlike at a stop, so that code run by OnSurpriseRemoval already
      // sees the new state.
      m_State = KitDeviceState::SurpriseRemoved;
      NTSTATUS status = OnSurpriseRemoval(I);
      if (!lower) return status;
      I.Status() = STATUS_SUCCESS;
      EndRequest();
      return PassDown(I);
    }
    case IRP_MN_REMOVE_DEVICE: return Remove(I);
    case IRP_MN_QUERY_STOP_DEVICE:
      if (m_PnpPolicies.refuseQueryStopWhileOpen && m_OpenHandles > 0) return CompleteRequest(I, STATUS_UNSUCCESSFUL);
      return OnQueryStopDevice(I);
    case IRP_MN_QUERY_REMOVE_DEVICE:
      if (m_PnpPolicies.refuseQueryRemoveWhileOpen && m_OpenHandles > 0)
        return CompleteRequest(I, STATUS_UNSUCCESSFUL);
      return OnQueryRemoveDevice(I);
    case IRP_MN_CANCEL_STOP_DEVICE: return OnCancelStopDevice(I);
    case IRP_MN_CANCEL_REMOVE_DEVICE: return OnCancelRemoveDevice(I);
    case IRP_MN_QUERY_PNP_DEVICE_STATE: return OnQueryPnpDeviceState(I);
    case IRP_MN_QUERY_DEVICE_RELATIONS: return OnQueryDeviceRelations(I);
    case IRP_MN_QUERY_INTERFACE: return OnQueryInterface(I);
    case IRP_MN_QUERY_CAPABILITIES: return OnQueryCapabilities(I);
    case IRP_MN_QUERY_RESOURCES: return OnQueryResources(I);
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS: return OnQueryResourceRequirements(I);
    case IRP_MN_QUERY_DEVICE_TEXT: return OnQueryDeviceText(I);
    case IRP_MN_FILTER_RESOURCE_REQUIREMENTS: return OnFilterResourceRequirements(I);
    case IRP_MN_READ_CONFIG: return OnReadConfig(I);
    case IRP_MN_WRITE_CONFIG: return OnWriteConfig(I);
    case IRP_MN_EJECT: return OnEject(I);
    case IRP_MN_SET_LOCK: return OnSetLock(I);
    case IRP_MN_QUERY_ID: return OnQueryId(I);
    case IRP_MN_QUERY_BUS_INFORMATION: return OnQueryBusInformation(I);
    case IRP_MN_DEVICE_USAGE_NOTIFICATION: return OnDeviceUsageNotification(I);
    case IRP_MN_QUERY_LEGACY_BUS_INFORMATION: return OnQueryLegacyBusInformation(I);
    default: return DefaultPnp(I);
  }
}

// Runs in stages under m_DeviceMutex: the handler, a bounded wait for other requests, the pass
// down and detach, then the release of the bias and the end of the link and the device object.
NTSTATUS KitPnpDevice::Remove(KitIrp I) {
  KeWaitForSingleObject(&m_DeviceMutex, Executive, KernelMode, FALSE, nullptr);
  m_State = KitDeviceState::Removed;
  KitRemoveAnswer answer = OnRemoveDevice(I);
  bool wait = m_PnpPolicies.waitForRequestsOnRemove;
  // Other requests first: the bias and the removal itself stay.
  if (wait && WaitForRequests(2, kRemoveWait) == STATUS_TIMEOUT)
    drvkit::trace("requests still in progress at a removal");
  // The request goes down before Detach, since afterwards there is no lower device to send it to.
  if (m_PnpPolicies.passRemoveDown && m_LowerDevice && m_LowerDevice->IsAttached()) {
    I.Status() = STATUS_SUCCESS;
    EndRequest();
    PassDown(I);
    m_LowerDevice->Detach();
  }
  // Keep returns with the bias still held and the link and device object in place; only the mutex
  // is given back.
  if (answer == KitRemoveAnswer::Keep) {
    KeSetEvent(&m_DeviceMutex, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
  }
  EndRequest();  // the bias
  if (wait && WaitForRequests(0, kRemoveWait) == STATUS_TIMEOUT)
    drvkit::trace("requests still in progress at a removal");
  if (m_LinkName.Buffer) {
    IoDeleteSymbolicLink(&m_LinkName);
    ExFreePoolWithTag(m_LinkName.Buffer, kKitPoolTag);
    m_LinkName.Buffer = nullptr;
  }
  // The mutex is a member, so it is signalled before the object can go, either in Destroy or at
  // the last close.
  KeSetEvent(&m_DeviceMutex, IO_NO_INCREMENT, FALSE);
  if (m_OpenHandles > 0) {
    // The object goes at the last close; the device object now.
    m_DestroyAtLastClose = true;
    m_DeviceDeleted = true;
    IoDeleteDevice(m_DeviceObject);
    return STATUS_SUCCESS;
  }
  Destroy();
  return STATUS_SUCCESS;
}

// --- default plug-and-play handlers

NTSTATUS KitPnpDevice::OnStartDevice(KitIrp) { return STATUS_SUCCESS; }
// Completes the request just when DispatchPnp will not pass it down. A handler that replaces this
// one must keep the same split, or the request would be finished twice or not at all.
NTSTATUS KitPnpDevice::OnStopDevice(KitIrp I) {
  if (m_LowerDevice && m_LowerDevice->IsAttached()) return STATUS_SUCCESS;
  return CompleteRequest(I, STATUS_SUCCESS);
}
KitRemoveAnswer KitPnpDevice::OnRemoveDevice(KitIrp I) {
  // The exact opposite of the test before the pass down in Remove, so one of the two places
  // finishes the request.
  if (!m_PnpPolicies.passRemoveDown || !m_LowerDevice || !m_LowerDevice->IsAttached())
    CompleteRequest(I, STATUS_SUCCESS);
  return KitRemoveAnswer::Delete;
}
NTSTATUS KitPnpDevice::OnSurpriseRemoval(KitIrp I) { return OnStopDevice(I); }
NTSTATUS KitPnpDevice::OnQueryStopDevice(KitIrp I) { return PnpDownOrComplete(I, true); }
NTSTATUS KitPnpDevice::OnCancelStopDevice(KitIrp I) { return PnpDownOrComplete(I, true); }
NTSTATUS KitPnpDevice::OnQueryRemoveDevice(KitIrp I) { return PnpDownOrComplete(I, true); }
NTSTATUS KitPnpDevice::OnCancelRemoveDevice(KitIrp I) { return PnpDownOrComplete(I, true); }
NTSTATUS KitPnpDevice::OnQueryPnpDeviceState(KitIrp I) { return PnpDownOrComplete(I, true); }
NTSTATUS KitPnpDevice::OnQueryDeviceRelations(KitIrp I) { return DefaultPnp(I); }
NTSTATUS KitPnpDevice::OnQueryInterface(KitIrp I) { return DefaultPnp(I); }
NTSTATUS KitPnpDevice::OnQueryCapabilities(KitIrp I) { return DefaultPnp(I); }
NTSTATUS KitPnpDevice::OnQueryResources(KitIrp I) { return DefaultPnp(I); }
NTSTATUS KitPnpDevice::OnQueryResourceRequirements(KitIrp I) { return DefaultPnp(I); }
NTSTATUS KitPnpDevice::OnQueryDeviceText(KitIrp I) { return DefaultPnp(I); }
NTSTATUS KitPnpDevice::OnFilterResourceRequirements(KitIrp I) { return DefaultPnp(I); }
NTSTATUS KitPnpDevice::OnReadConfig(KitIrp I) { return DefaultPnp(I); }
NTSTATUS KitPnpDevice::OnWriteConfig(KitIrp I) { return DefaultPnp(I); }
NTSTATUS KitPnpDevice::OnEject(KitIrp I) { return DefaultPnp(I); }
NTSTATUS KitPnpDevice::OnSetLock(KitIrp I) { return DefaultPnp(I); }
NTSTATUS KitPnpDevice::OnQueryId(KitIrp I) { return DefaultPnp(I); }
NTSTATUS KitPnpDevice::OnQueryBusInformation(KitIrp I) { return DefaultPnp(I); }
NTSTATUS KitPnpDevice::OnDeviceUsageNotification(KitIrp I) { return DefaultPnp(I); }
NTSTATUS KitPnpDevice::OnQueryLegacyBusInformation(KitIrp I) { return DefaultPnp(I); }
// The status stays as it came, because a PnP driver must not change the answer to a request it
// does not handle.
NTSTATUS KitPnpDevice::DefaultPnp(KitIrp I) { return PnpDownOrComplete(I, false); }

// --- power

DEVICE_POWER_STATE KitPnpDevice::DetermineNewDevicePowerState(SYSTEM_POWER_STATE state) {
  if (state < PowerSystemUnspecified || state >= PowerSystemMaximum) return m_CurrentDevicePowerState;
  DEVICE_POWER_STATE d = m_DeviceCapabilities.DeviceState[state];
  return d >= PowerDeviceD0 && d <= PowerDeviceD3 ? d : m_CurrentDevicePowerState;
}

VOID KitPnpDevice::RequestDevicePower(DEVICE_POWER_STATE state, bool wait) {
  POWER_STATE target;
  target.DeviceState = state;
  PDEVICE_OBJECT pdo = m_PhysicalDeviceObject ? m_PhysicalDeviceObject : m_DeviceObject;
  if (!wait) {
    (void)PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, target, powerRequestDone, nullptr, nullptr);
    return;
  }
  PowerWait w;
  KeInitializeEvent(&w.done, NotificationEvent, FALSE);
  w.status = STATUS_PENDING;
  // PoRequestPowerIrp returns STATUS_PENDING when the request was sent. On any failure the
  // callback does not run, and a wait would not end.
  if (PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, target, powerRequestDone, &w, nullptr) == STATUS_PENDING)
    KeWaitForSingleObject(&w.done, Executive, KernelMode, FALSE, nullptr);
}

NTSTATUS KitPnpDevice::PowerDownOrComplete(KitIrp I) {
  if (m_LowerDevice && m_LowerDevice->IsAttached()) {
    EndRequest();
    return PassDown(I);
  }
  return CompleteRequest(I, STATUS_SUCCESS);
}

// A system request is passed on, and the device state that goes with it is asked for separately.
// That second request arrives here as a DevicePowerState request, and there
// m_CurrentDevicePowerState changes.
NTSTATUS KitPnpDevice::KitSetPower(KitIrp I) {
  if (I.PowerStateType() == DevicePowerState) {
    POWER_STATE state = I.PowerState();
    PoSetPowerState(m_DeviceObject, DevicePowerState, state);
    m_CurrentDevicePowerState = state.DeviceState;
    return PowerDownOrComplete(I);
  }
  SYSTEM_POWER_STATE system = I.PowerState().SystemState;
  DEVICE_POWER_STATE target;
  if (system == PowerSystemWorking) {
    target = DetermineNewDevicePowerState(system);
    // A device that slept from D0 returns to D0 even if the table maps the working state to
    // something else, unless wakeToMappedState is set.
    if (!m_PowerPolicies.wakeToMappedState && m_StateBeforeSleep != PowerDeviceUnspecified) target = m_StateBeforeSleep;
    m_StateBeforeSleep = PowerDeviceUnspecified;
  } else {
    // Kept from the first sleep request. With D0 saved and the device now in D3, a second sleep
    // request before waking would otherwise save D3 as the state to return to.
    if (m_StateBeforeSleep == PowerDeviceUnspecified) m_StateBeforeSleep = m_CurrentDevicePowerState;
    target = DetermineNewDevicePowerState(system);
  }
  // The target is worked out beforehand, because the request may be gone after this call. The
  // device request is not waited for, since blocking inside a power dispatch can deadlock.
  NTSTATUS status = PowerDownOrComplete(I);
  if (target != m_CurrentDevicePowerState) RequestDevicePower(target, false);
  return status;
}

// For the four named requests a policy flag decides who finishes. With the flag off, the handler's
// status is returned as it is, so the handler must have completed or passed down the request. With
// it on, the handler only votes: a failure completes the request here, a success sends it on.
NTSTATUS KitPnpDevice::DispatchPower(KitIrp I) {
  switch (I.MinorFunction()) {
    case IRP_MN_SET_POWER: {
      NTSTATUS status = OnSetPower(I);
      if (!m_PowerPolicies.kitHandlesSetPower) return status;
      if (!NT_SUCCESS(status)) return CompleteRequest(I, status);
      return KitSetPower(I);
    }
    case IRP_MN_QUERY_POWER: {
      if (m_PowerPolicies.kitHandlesQueryPower && I.PowerStateType() == SystemPowerState &&
          m_PowerPolicies.refuseSystemQueryWhileOpen && m_OpenHandles > 0)
        return CompleteRequest(I, STATUS_UNSUCCESSFUL);
      NTSTATUS status = OnQueryPower(I);
      if (!m_PowerPolicies.kitHandlesQueryPower) return status;
      if (!NT_SUCCESS(status)) return CompleteRequest(I, status);
      return PowerDownOrComplete(I);
    }
    case IRP_MN_WAIT_WAKE: {
      NTSTATUS status = OnWaitWake(I);
      if (!m_PowerPolicies.kitHandlesWaitWake) return status;
      if (!NT_SUCCESS(status)) return CompleteRequest(I, status);
      return PowerDownOrComplete(I);
    }
    case IRP_MN_POWER_SEQUENCE: {
      NTSTATUS status = OnPowerSequence(I);
      if (!m_PowerPolicies.kitHandlesPowerSequence) return status;
      if (!NT_SUCCESS(status)) return CompleteRequest(I, status);
      return PowerDownOrComplete(I);
    }
    default: return DefaultPower(I);
  }
}

NTSTATUS KitPnpDevice::OnSetPower(KitIrp) { return STATUS_SUCCESS; }
NTSTATUS KitPnpDevice::OnQueryPower(KitIrp) { return STATUS_SUCCESS; }
NTSTATUS KitPnpDevice::OnWaitWake(KitIrp) {
  // Nothing below a device without a lower device can wake it.
  return m_LowerDevice && m_LowerDevice->IsAttached() ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}
NTSTATUS KitPnpDevice::OnPowerSequence(KitIrp I) { return OnWaitWake(I); }
NTSTATUS KitPnpDevice::DefaultPower(KitIrp I) { return PowerDownOrComplete(I); }
