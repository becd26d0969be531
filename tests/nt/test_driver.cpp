/*
 * A small WDM function driver and a bus driver beneath it, used to exercise device I/O, PnP and
 * power handling. makeBusPdo creates the bottom device; on its arrival AddDevice attaches the Echo
 * FDO above it, and the FDO in turn reports a child PDO that belongs to the same driver object.
 * Requests enter through the dispatch table, are noted in a log, and are then completed, held or
 * passed down. The log, the stored data, the held IRPs and the switches that tests set live in one
 * State per machine.
 */
#include "tests/nt/test_driver.h"

#include <cstring>

#include "platform/machine/machine.h"

namespace echo {

namespace {

// Extension of both the FDO and the child PDO, which share one set of dispatch routines; isChild
// tells them apart. lower is set on the FDO alone. The PDO of the test bus does not use this type:
// its extension holds the text of its hardware id.
struct Extension {
  bool isChild;
  PDEVICE_OBJECT lower;
  bool childSurpriseRemoved;
};

// Kept as a service of the current machine, so each machine has a state of its own.
State& s() { return machine::Machine::current().service<State>(); }

void note(const std::string& what) { s().log.push_back(what); }

// Sets the result and completes the IRP. The status is returned from the argument because the IRP
// may already be gone after IoCompleteRequest, so callers must not touch it afterwards either.
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

Extension* ext(PDEVICE_OBJECT d) { return static_cast<Extension*>(d->DeviceExtension); }

NTSTATUS onOpenClose(PDEVICE_OBJECT, PIRP irp) {
  // Indexed by major code, where create is 0 and close is 2. Cleanup lies far outside the table
  // and has to be tested for first.
  static const char* names[] = {"CREATE", "?", "CLOSE"};
  UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
  note(major == IRP_MJ_CLEANUP ? "CLEANUP" : names[major]);
  return complete(irp, STATUS_SUCCESS);
}

VOID cancelRead(PDEVICE_OBJECT, PIRP irp) {
  // A cancel routine is entered with the cancel spin lock held and must release it at the IRQL
  // saved in the IRP before it completes anything.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  // Forgets the read, so that completeHeldRead cannot complete it a second time.
  s().heldRead = nullptr;
  complete(irp, STATUS_CANCELLED);
}

NTSTATUS onRead(PDEVICE_OBJECT, PIRP irp) {
  note(std::string("READ ") + (irp->RequestorMode == UserMode ? "user" : "kernel"));
  if (s().pendReads) {
    // An IRP must be marked pending whenever its dispatch routine returns STATUS_PENDING.
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, cancelRead);
    s().heldRead = irp;
    return STATUS_PENDING;
  }
  // The immediate case takes the same path as a held read that is finished later.
  s().heldRead = irp;
  completeHeldRead();
  return STATUS_SUCCESS;
}

NTSTATUS onWrite(PDEVICE_OBJECT, PIRP irp) {
  note(std::string("WRITE ") + (irp->RequestorMode == UserMode ? "user" : "kernel"));
  ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
  // The FDO asks for direct I/O, so the data arrives as an MDL and not in a system buffer.
  auto* data = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
  s().stored.assign(data, data + length);
  return complete(irp, STATUS_SUCCESS, length);
}

NTSTATUS passedDown(PDEVICE_OBJECT device, PIRP irp, PVOID) {
  note(std::string("passed down done ") + (device ? "fdo" : "null"));
  // onControl hands back the status of the lower driver as it is, so a pending mark from below has
  // to be carried up here.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  // With the switch set, completion stops at this level and the IRP stays unfinished until
  // IoCompleteRequest is called on it again.
  return s().passDownMoreProcessing ? STATUS_MORE_PROCESSING_REQUIRED : STATUS_SUCCESS;
}

NTSTATUS onControl(PDEVICE_OBJECT device, PIRP irp) {
  auto* stack = IoGetCurrentIrpStackLocation(irp);
  auto& p = stack->Parameters.DeviceIoControl;
  switch (p.IoControlCode) {
    case IOCTL_ECHO: {
      // With 4 bytes in and room for 16 out this gives 4, so no more than the input is returned
      // and the output buffer is never overrun.
      ULONG n = p.InputBufferLength < p.OutputBufferLength ? p.InputBufferLength : p.OutputBufferLength;
      return complete(irp, STATUS_SUCCESS, n);  // the system buffer already holds the input
    }
    case IOCTL_HOLD:
      // No cancel routine is set, so the request stays until completeHeld finishes it.
      IoMarkIrpPending(irp);
      s().held = irp;
      return STATUS_PENDING;
    case IOCTL_PASS_DOWN:
      // Copied rather than skipped, because a completion routine needs a stack location below this
      // one.
      IoCopyCurrentIrpStackLocationToNext(irp);
      IoSetCompletionRoutine(irp, passedDown, nullptr, TRUE, TRUE, TRUE);
      return IoCallDriver(ext(device)->lower, irp);
    default: return complete(irp, STATUS_INVALID_PARAMETER);
  }
}

// Hands the start request back to onPnp: the event wakes a waiting dispatch routine, and the
// returned status keeps the IRP from completing further.
NTSTATUS startDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS childPnp(PDEVICE_OBJECT device, PIRP irp) {
  auto* stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_QUERY_ID: {
      // For other id types the IRP is completed with the status it came with, which is how a PDO
      // leaves a query unanswered.
      if (stack->Parameters.QueryId.IdType > BusQueryInstanceID) return complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
      // The written zero and the one the literal adds close the list of ids.
      const char16_t text[] = u"TEST\\CHILD\0";
      auto* id = static_cast<char16_t*>(ExAllocatePoolWithTag(PagedPool, sizeof text, nt::poolTag("Test")));
      std::memcpy(id, text, sizeof text);
      // The buffer now belongs to whoever asked for the id, who has to free it.
      return complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(id));
    }
    case IRP_MN_START_DEVICE: ext(device)->childSurpriseRemoved = false; return complete(irp, STATUS_SUCCESS);
    case IRP_MN_SURPRISE_REMOVAL: ext(device)->childSurpriseRemoved = true; return complete(irp, STATUS_SUCCESS);
    // Outside the NT family the first remove deletes the device. On NT the first remove without a
    // prior surprise removal merely sets the flag, and a second one then deletes it. The decision
    // is made before the flag changes, and the IRP is completed before the device goes away.
    case IRP_MN_REMOVE_DEVICE: {
      // As a bus driver keeps a PDO its device is still there for.
      bool del = !machine::isNtFamily(machine::Machine::current().os()) || ext(device)->childSurpriseRemoved;
      ext(device)->childSurpriseRemoved = true;
      complete(irp, STATUS_SUCCESS);
      if (del) {
        // With the pointer cleared, a later relations query creates a new child instead of
        // reporting a deleted one.
        s().child = nullptr;
        IoDeleteDevice(device);
      }
      return STATUS_SUCCESS;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
    case IRP_MN_QUERY_RESOURCES:
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
    case IRP_MN_QUERY_DEVICE_TEXT:
    case IRP_MN_QUERY_BUS_INFORMATION:
      return complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    default: return complete(irp, STATUS_SUCCESS);
  }
}

NTSTATUS onPnp(PDEVICE_OBJECT device, PIRP irp) {
  auto* stack = IoGetCurrentIrpStackLocation(irp);
  char line[32];
  std::snprintf(line, sizeof line, "PNP 0x%02X%s", stack->MinorFunction, ext(device)->isChild ? " child" : "");
  note(line);
  if (ext(device)->isChild) return childPnp(device, irp);
  PDEVICE_OBJECT lower = ext(device)->lower;
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      // The event lives on the stack, so this routine may not return before the lower driver has
      // completed the IRP.
      KEVENT done;
      KeInitializeEvent(&done, NotificationEvent, FALSE);
      IoCopyCurrentIrpStackLocationToNext(irp);
      IoSetCompletionRoutine(irp, startDone, &done, TRUE, TRUE, TRUE);
      if (IoCallDriver(lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
      // startDone stopped the completion, so the IRP is still owned here and must be completed a
      // second time.
      return complete(irp, irp->IoStatus.Status);
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
      // A refusal ends the request here; the lower driver does not see it.
      if (s().refuseQueryRemove) return complete(irp, STATUS_UNSUCCESSFUL);
      break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      if (stack->Parameters.QueryDeviceRelations.Type == BusRelations && s().reportChild) {
        // The child is created once and the same object is reported on each query, as a changed
        // pointer would look like a different device.
        if (!s().child) {
          PDEVICE_OBJECT child;
          if (NT_SUCCESS(IoCreateDevice(device->DriverObject, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0,
                                        FALSE, &child))) {
            ext(child)->isChild = true;
            child->Flags &= ~DO_DEVICE_INITIALIZING;
            s().child = child;
          }
        }
        auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), nt::poolTag("Test")));
        relations->Count = 1;
        relations->Objects[0] = s().child;
        // Each reported object needs a reference, which the receiver of the list drops.
        ObReferenceObject(s().child);
        // Stored in the IRP before it goes down; the bus driver completes this query with the
        // status and information it finds, so the answer survives.
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
      }
      break;
    case IRP_MN_REMOVE_DEVICE: {
      // No completion routine is needed, so the lower driver reuses this stack location. The IRP
      // must not be touched after the call.
      IoSkipCurrentIrpStackLocation(irp);
      NTSTATUS status = IoCallDriver(lower, irp);
      UNICODE_STRING link;
      RtlInitUnicodeString(&link, u"\\DosDevices\\Echo0");
      // After the lower driver is done, the link goes first, then the FDO is detached and finally
      // deleted; device must not be used after that.
      IoDeleteSymbolicLink(&link);
      IoDetachDevice(lower);
      IoDeleteDevice(device);
      return status;
    }
    default: break;
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower, irp);
}

NTSTATUS onPower(PDEVICE_OBJECT device, PIRP irp) {
  auto* stack = IoGetCurrentIrpStackLocation(irp);
  note(std::string(stack->MinorFunction == IRP_MN_QUERY_POWER ? "QUERY_POWER" : "SET_POWER"));
  // Has to be called before the power IRP is completed or passed on, or the next one would be held
  // back.
  PoStartNextPowerIrp(irp);
  if (ext(device)->isChild) return complete(irp, STATUS_SUCCESS);
  IoSkipCurrentIrpStackLocation(irp);
  // Power requests go down through PoCallDriver rather than IoCallDriver.
  return PoCallDriver(ext(device)->lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, u"\\Device\\Echo0");
  RtlInitUnicodeString(&link, u"\\DosDevices\\Echo0");
  PDEVICE_OBJECT fdo;
  // Nothing has been set up before this point, so a failure needs no undoing.
  NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  IoCreateSymbolicLink(&link, &name);
  // Direct I/O is what gives onRead and onWrite their MDL.
  fdo->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
  ext(fdo)->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  // Cleared last, once the device is attached, because no open is accepted while the flag is set.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

// The test bus's PDO: answers its identity and succeeds the lifecycle.
NTSTATUS busPnp(PDEVICE_OBJECT device, PIRP irp) {
  auto* stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_QUERY_ID: {
      if (stack->Parameters.QueryId.IdType > BusQueryInstanceID) return complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
      // makeBusPdo stored the id in the extension, zero included.
      auto* text = static_cast<const char16_t*>(device->DeviceExtension);
      std::size_t n = std::char_traits<char16_t>::length(text);
      // Room for the text and two zeros: 9 characters of TEST\ECHO give 11 units, 22 bytes.
      auto* id = static_cast<char16_t*>(ExAllocatePoolWithTag(PagedPool, (n + 2) * 2, nt::poolTag("Test")));
      std::memcpy(id, text, n * 2);
      id[n] = id[n + 1] = 0;
      return complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(id));
    }
    case IRP_MN_REMOVE_DEVICE:
      // Unlike the child, this PDO is deleted at its first remove on every OS; the IRP is
      // completed before that.
      complete(irp, STATUS_SUCCESS);
      IoDeleteDevice(device);
      return STATUS_SUCCESS;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
    case IRP_MN_QUERY_RESOURCES:
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
    case IRP_MN_QUERY_DEVICE_TEXT:
    case IRP_MN_QUERY_BUS_INFORMATION:
      return complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    default: return complete(irp, STATUS_SUCCESS);
  }
}

// The 1 in Information lets a test see that a request really came down to the bus.
NTSTATUS busControl(PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS, 1); }
NTSTATUS busPower(PDEVICE_OBJECT, PIRP irp) {
  PoStartNextPowerIrp(irp);
  return complete(irp, STATUS_SUCCESS);
}

}  // namespace

State& state() { return s(); }

// The child PDO is created on this same driver object, so its requests arrive at these routines
// too, and onPnp and onPower have to check isChild.
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_CREATE] = onOpenClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = onOpenClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = onOpenClose;
  driver->MajorFunction[IRP_MJ_READ] = onRead;
  driver->MajorFunction[IRP_MJ_WRITE] = onWrite;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = onControl;
  driver->MajorFunction[IRP_MJ_PNP] = onPnp;
  driver->MajorFunction[IRP_MJ_POWER] = onPower;
  driver->DriverExtension->AddDevice = AddDevice;
  return STATUS_SUCCESS;
}

// Finishes the read in heldRead with the stored data; there must be one. The pointer and the
// cancel routine are cleared before completion, so that a later cancel does not find the IRP.
void completeHeldRead() {
  PIRP irp = s().heldRead;
  s().heldRead = nullptr;
  IoSetCancelRoutine(irp, nullptr);
  ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
  // Seven stored bytes and a 64-byte buffer give 7; a shorter buffer gets just the beginning.
  ULONG n = static_cast<ULONG>(s().stored.size() < length ? s().stored.size() : length);
  auto* data = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
  std::memcpy(data, s().stored.data(), n);
  complete(irp, STATUS_SUCCESS, n);
}

// Finishes the control held by IOCTL_HOLD with the given status. A control must be held, and the
// pointer is cleared first so that the state does not keep a completed IRP.
void completeHeld(NTSTATUS status) {
  PIRP irp = s().held;
  s().held = nullptr;
  complete(irp, status, 0);
}

// Creates a PDO on the test bus that answers with the given hardware id, or returns null if the
// device cannot be created. The bus driver is registered and loaded on the first call and found
// again on later ones.
PDEVICE_OBJECT makeBusPdo(const char16_t* hardwareId) {
  static const char* kBus = "testbus";
  PDRIVER_OBJECT bus = nt::loadedDriver(kBus);
  if (!bus) {
    nt::registerDriver(kBus, [](PDRIVER_OBJECT d, PUNICODE_STRING) -> NTSTATUS {
      d->MajorFunction[IRP_MJ_PNP] = busPnp;
      d->MajorFunction[IRP_MJ_POWER] = busPower;
      d->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = busControl;
      d->MajorFunction[IRP_MJ_DEVICE_CONTROL] = busControl;
      return STATUS_SUCCESS;
    });
    bus = nt::loadDriver(kBus);
  }
  // The extension is sized to the id and its terminating zero, 20 bytes for TEST\ECHO; busPnp
  // relies on that zero to find the length.
  std::size_t bytes = (std::char_traits<char16_t>::length(hardwareId) + 1) * 2;
  PDEVICE_OBJECT pdo;
  if (!NT_SUCCESS(IoCreateDevice(bus, static_cast<ULONG>(bytes), nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo)))
    return nullptr;
  std::memcpy(pdo->DeviceExtension, hardwareId, bytes);
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return pdo;
}

}  // namespace echo
