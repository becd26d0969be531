// Requests: allocation, dispatch down the stack, completion up it,
// cancellation, memory descriptors and the request builders.
#include <cstdlib>
#include <set>

#include "nt/kernel_checks.h"
#include "platform/nt/kernel.h"

namespace nt::detail {

namespace {

// Carries I/O requests through their life: IoCallDriver moves a request down one stack location
// per driver, and IoCompleteRequest walks it back up, running completion routines until
// finalCompletion. An IrpOwner kept in IoManagerContext decides how the request ends and where
// buffered output goes. The builders fill in that owner and the first location, and releaseRequest
// undoes what they attached. Live requests and memory descriptors are held in two sets, which
// expose double frees and let the destructor free whatever is left.
struct Live {
  explicit Live(machine::Machine&) {}
  ~Live() {
    for (PIRP irp : irps) {
      // The owner is reachable only through the request, so it is deleted first.
      delete static_cast<IrpOwner*>(irp->IoManagerContext);
      std::free(irp);
    }
    for (PMDL mdl : mdls) delete mdl;
  }
  std::set<PIRP> irps;
  std::set<PMDL> mdls;
};

Live& live() { return theMachine().service<Live>(); }

// The I/O manager's last step for requests it built or that came from
// user mode; requests from IoAllocateIrp must be taken back by their
// owner's completion routine.
void finalCompletion(PIRP irp) {
  IrpOwner& owner = ownerOf(irp);
  switch (owner.origin) {
    case IrpOwner::Origin::User: {
      auto finish = std::move(owner.finish);  // the step frees the request, and the owner with it
      finish(irp);
      return;
    }
    case IrpOwner::Origin::Threaded: {
      // Buffered output reaches the caller only here, after the completion routines have run.
      // NT_ERROR is false for warnings, so a status such as STATUS_BUFFER_OVERFLOW still delivers
      // its partial data.
      if (owner.outputBuffer && irp->AssociatedIrp.SystemBuffer && !NT_ERROR(irp->IoStatus.Status)) {
        // Clamped to the caller's buffer: Information 600 with an output length of 512 copies 512
        // bytes.
        ULONG_PTR n = irp->IoStatus.Information < owner.outputLength ? irp->IoStatus.Information : owner.outputLength;
        std::memcpy(owner.outputBuffer, irp->AssociatedIrp.SystemBuffer, n);
      }
      if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
      // Saved because releaseRequest frees the request. The event is set last: once woken, the
      // waiter may read the status block at once and leave the stack frame that holds both.
      PKEVENT event = irp->UserEvent;
      releaseRequest(irp);
      if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
      return;
    }
    case IrpOwner::Origin::Allocated:
      // The status and event are still delivered before the check reports, but the request is not
      // released here.
      if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
      if (irp->UserEvent) KeSetEvent(irp->UserEvent, IO_NO_INCREMENT, FALSE);
      kernelCheckFailed("IoCompleteRequest",
                        "a request from IoAllocateIrp was completed past its last stack location "
                        "(its completion routine must return STATUS_MORE_PROCESSING_REQUIRED and free it)");
      return;
  }
}

// Common start of the builders. It fills the next location, not the current one, because
// IoCallDriver steps down before it dispatches. The Threaded origin means finalCompletion releases
// the request, so a caller must not free it after it has completed that way.
PIRP buildThreaded(ULONG major, PDEVICE_OBJECT device, PKEVENT event, PIO_STATUS_BLOCK status) {
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  if (!irp) return nullptr;
  ownerOf(irp).origin = IrpOwner::Origin::Threaded;
  irp->RequestorMode = KernelMode;
  irp->UserEvent = event;
  irp->UserIosb = status;
  irp->Tail.Overlay.Thread = KeGetCurrentThread();
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = static_cast<UCHAR>(major);
  return irp;
}

}  // namespace

// The reference is good only while the request lives, since IoFreeIrp deletes the owner too.
IrpOwner& ownerOf(PIRP irp) { return *static_cast<IrpOwner*>(irp->IoManagerContext); }

// Frees what hangs on the request, then the request itself. Builders also call it when they fail
// halfway, so each attachment is tested for before it is freed.
void releaseRequest(PIRP irp) {
  IrpOwner& owner = ownerOf(irp);
  if (owner.ownsSystemBuffer && irp->AssociatedIrp.SystemBuffer) ExFreePool(irp->AssociatedIrp.SystemBuffer);
  while (PMDL mdl = irp->MdlAddress) {
    // The head moves on before IoFreeMdl deletes the descriptor, because Next is stored inside it.
    irp->MdlAddress = mdl->Next;
    if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
    IoFreeMdl(mdl);
  }
  IoFreeIrp(irp);
}

// Makes an asynchronous send synchronous by waiting on an event in this stack frame. The request
// is consumed: finalCompletion frees it, so the caller must not touch it afterwards. The status
// block must not be null, since the pending path reads it.
NTSTATUS sendAndWait(PDEVICE_OBJECT device, PIRP irp, PIO_STATUS_BLOCK status) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // With this origin finalCompletion fills the status block, releases the request and sets the
  // event, in that order.
  ownerOf(irp).origin = IrpOwner::Origin::Threaded;
  irp->UserEvent = &done;
  irp->UserIosb = status;
  irp->Tail.Overlay.Thread = KeGetCurrentThread();
  NTSTATUS result = IoCallDriver(device, irp);
  if (result == STATUS_PENDING) {
    if (currentIrql() > APC_LEVEL) {
      kernelCheckFailed("IoCallDriver", "a request the I/O manager waits for went pending at DISPATCH_LEVEL");
      return STATUS_PENDING;
    }
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // The dispatch routine only said STATUS_PENDING; the real result was stored before the event
    // was set. By now the request itself is freed and cannot be asked.
    result = status->Status;
  }
  return result;
}

}  // namespace nt::detail

using namespace nt::detail;

namespace nt {
std::size_t irpsOutstanding() { return live().irps.size(); }
std::size_t mdlsOutstanding() { return live().mdls.size(); }
}  // namespace nt

/* IoInitializeIrp (nt) */
VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
  // The owner pointer has to survive the clearing, or ownerOf would dereference null after
  // IoReuseIrp.
  PVOID context = Irp->IoManagerContext;
  // PacketSize includes the stack locations behind the header, so old completion routines and
  // control bits vanish as well.
  std::memset(Irp, 0, PacketSize);
  Irp->IoManagerContext = context;
  Irp->Type = IO_TYPE_IRP;
  Irp->Size = PacketSize;
  Irp->StackCount = StackSize;
  // Starts one past the last location. With StackSize 3 it is 4; three calls to IoCallDriver bring
  // it to 3, 2 and 1, and a fourth is refused.
  Irp->CurrentLocation = static_cast<CHAR>(StackSize + 1);
  InitializeListHead(&Irp->ThreadListEntry);
  // The locations follow the header directly, location n being array element n - 1. This initial
  // pointer is therefore one past the end and must not be read before the first IoCallDriver.
  Irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + StackSize;
}

/* IoAllocateIrp (nt) */
PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN) {
  if (irqlAbove("IoAllocateIrp", DISPATCH_LEVEL)) return nullptr;
  if (StackSize < 1) StackSize = 1;
  bool fail = currentIrql() == PASSIVE_LEVEL ? theMachine().faultFails("IoAllocateIrp")
                                             : theMachine().faults().pass("IoAllocateIrp").fail;
  // An armed fault point ends in the same null answer as exhausted memory, so callers need only
  // one failure path.
  if (fail) return nullptr;
  ULONG size = IoSizeOfIrp(StackSize);
  auto* irp = static_cast<PIRP>(std::calloc(1, size));
  if (!irp) return nullptr;
  // Must be in place before IoInitializeIrp, which carries the pointer across its clearing.
  irp->IoManagerContext = new IrpOwner{};
  IoInitializeIrp(irp, static_cast<USHORT>(size), StackSize);
  live().irps.insert(irp);
  return irp;
}

/* IoFreeIrp (nt) */
VOID NTAPI IoFreeIrp(PIRP Irp) {
  auto& irps = live().irps;
  // The set is searched by address alone, so a second free is reported without reading freed
  // memory.
  if (!irps.erase(Irp)) {
    kernelCheckFailed("IoFreeIrp", "the address is no request (freed twice?)");
    return;
  }
  delete static_cast<IrpOwner*>(Irp->IoManagerContext);
  std::free(Irp);
}

/* IoReuseIrp (nt) */
VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
  CCHAR stackCount = Irp->StackCount;
  USHORT size = Irp->Size;
  IoInitializeIrp(Irp, size, stackCount);
  // Stored after the initialization, which zeroes IoStatus.
  Irp->IoStatus.Status = Iostatus;
}

/* IoCallDriver (nt) */
NTSTATUS NTAPI IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  if (irqlAbove("IoCallDriver", DISPATCH_LEVEL)) return STATUS_INVALID_DEVICE_STATE;
  if (Irp->CurrentLocation <= 1) {
    kernelCheckFailed("IoCallDriver", "the request has no stack location left for the device (NO_MORE_IRP_STACK_LOCATIONS)");
    return STATUS_INVALID_PARAMETER;
  }
  // The number and the pointer name the same location and must move together; IoCompleteRequest
  // steps both back.
  Irp->CurrentLocation--;
  Irp->Tail.Overlay.CurrentStackLocation--;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  // Recorded for the way back: completion passes it to the routine set at this level, and
  // IoCancelIrp passes it to the cancel routine.
  stack->DeviceObject = DeviceObject;
  // The dispatch routine may complete and free the request, so Irp must not be read after this
  // call.
  return DeviceObject->DriverObject->MajorFunction[stack->MajorFunction](DeviceObject, Irp);
}

/* IoCompleteRequest (nt) */
VOID NTAPI IoCompleteRequest(PIRP Irp, CCHAR) {
  if (irqlAbove("IoCompleteRequest", DISPATCH_LEVEL)) return;
  if (Irp->CurrentLocation > Irp->StackCount + 1) {
    kernelCheckFailed("IoCompleteRequest", "the request was completed twice (MULTIPLE_IRP_COMPLETE_REQUESTS)");
    return;
  }
  if (Irp->IoStatus.Status == STATUS_PENDING) {
    kernelCheckFailed("IoCompleteRequest", "completed with STATUS_PENDING as its final status");
    return;
  }
  // A cancel arriving from here on finds no routine to call on a request that is already
  // completing.
  Irp->CancelRoutine = nullptr;
  // Climbs one location per turn. With StackCount 3, completion by the driver at location 1
  // handles 1, 2 and 3 and leaves with CurrentLocation 4.
  while (Irp->CurrentLocation <= Irp->StackCount) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // Stepping up first means that a completion routine sees its own driver's location as current,
    // although it was stored in the location of the driver below.
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
    Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
    // Read afresh on each turn, since the routine called before may have changed it.
    NTSTATUS status = Irp->IoStatus.Status;
    // One matching condition is enough. A cancelled request that still succeeded calls a routine
    // registered only with SL_INVOKE_ON_CANCEL.
    bool invoke = stack->CompletionRoutine &&
                  ((NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_SUCCESS)) ||
                   (!NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_ERROR)) ||
                   (Irp->Cancel && (stack->Control & SL_INVOKE_ON_CANCEL)));
    // Copied out and cleared before the call, because the routine may free the request or send it
    // down again; clearing afterwards would touch freed memory or wipe a newly set routine.
    PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
    PVOID context = stack->Context;
    stack->CompletionRoutine = nullptr;
    stack->Context = nullptr;
    stack->Control = 0;
    if (invoke) {
      // The routine belongs to the level above; at the top there is none.
      PDEVICE_OBJECT owner =
          Irp->CurrentLocation == Irp->StackCount + 1 ? nullptr : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
      // The routine has taken the request back and may have freed it, so the walk stops without
      // another look at Irp. If it is completed again later, the climb resumes from the current
      // location.
      if (routine(owner, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
    } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
      // With no routine to pass the pending mark upward, it is carried here; otherwise higher
      // levels would see PendingReturned as false. A routine that does run must mark its own
      // location. Above the top there is none to mark.
      IoMarkIrpPending(Irp);
    }
  }
  finalCompletion(Irp);
}

/* IoAcquireCancelSpinLock (nt) */
VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&objects().cancelLock, Irql); }

/* IoReleaseCancelSpinLock (nt) */
VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&objects().cancelLock, Irql); }

/* IoCancelIrp (nt): the cancel routine is called with the cancel spin lock held */
BOOLEAN NTAPI IoCancelIrp(PIRP Irp) {
  if (irqlAbove("IoCancelIrp", DISPATCH_LEVEL)) return FALSE;
  if (!live().irps.count(Irp)) {
    kernelCheckFailed("IoCancelIrp", "the address is no live request (completed and freed already?)");
    return FALSE;
  }
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Set even when there is no cancel routine, so a driver can still notice it and completion
  // honours SL_INVOKE_ON_CANCEL.
  Irp->Cancel = TRUE;
  // Taking the routine out while swapping in null ensures that a second cancel does not call it
  // again.
  PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  // Stored before the call because the cancel routine must release the spin lock itself, using
  // this level.
  Irp->CancelIrql = irql;
  // A request not yet sent down has no current location to read, so the routine gets a null
  // device.
  PDEVICE_OBJECT device =
      Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
  routine(device, Irp);
  // TRUE means that a cancel routine was called. The request may already be freed, or may still be
  // completing.
  return TRUE;
}

// --- memory descriptors

/* IoAllocateMdl (nt) */
PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN, PIRP Irp) {
  if (irqlAbove("IoAllocateMdl", DISPATCH_LEVEL)) return nullptr;
  bool fail = currentIrql() == PASSIVE_LEVEL ? theMachine().faultFails("IoAllocateMdl")
                                             : theMachine().faults().pass("IoAllocateMdl").fail;
  if (fail) return nullptr;
  auto* mdl = new MDL{};
  auto va = reinterpret_cast<ULONG_PTR>(VirtualAddress);
  mdl->Size = sizeof(MDL);
  // Splits the address into page and offset: with a page size of 0x1000, 0x12345 becomes StartVa
  // 0x12000 and ByteOffset 0x345.
  mdl->StartVa = reinterpret_cast<PVOID>(va & ~static_cast<ULONG_PTR>(PAGE_SIZE - 1));
  mdl->ByteOffset = static_cast<ULONG>(va & (PAGE_SIZE - 1));
  mdl->ByteCount = Length;
  live().mdls.insert(mdl);
  // A primary descriptor becomes the head of the request's chain, a secondary one goes to its end.
  // Once attached, it is freed by releaseRequest along with the rest.
  if (Irp) {
    if (!SecondaryBuffer) {
      Irp->MdlAddress = mdl;
    } else {
      PMDL* tail = &Irp->MdlAddress;
      while (*tail) tail = &(*tail)->Next;
      *tail = mdl;
    }
  }
  return mdl;
}

/* IoFreeMdl (nt) */
VOID NTAPI IoFreeMdl(PMDL Mdl) {
  // Freeing does not unlink the descriptor from a request. One that is still attached must be
  // taken off MdlAddress first, or releaseRequest would follow a dangling pointer.
  if (!live().mdls.erase(Mdl)) {
    kernelCheckFailed("IoFreeMdl", "the address is no memory descriptor (freed twice?)");
    return;
  }
  delete Mdl;
}

/* MmBuildMdlForNonPagedPool (nt) */
VOID NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
  // Non-paged memory is always resident, so the original address serves as the system address and
  // no lock is needed.
  MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
  MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

/* MmProbeAndLockPages (nt) */
VOID NTAPI MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE, LOCK_OPERATION) {
  if (irqlAbove("MmProbeAndLockPages", DISPATCH_LEVEL)) return;
  // Locking is represented by this flag alone; address lookup and unlocking both test it.
  MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED;
}

/* MmUnlockPages (nt) */
VOID NTAPI MmUnlockPages(PMDL MemoryDescriptorList) {
  if (!(MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED)) {
    kernelCheckFailed("MmUnlockPages", "the pages are not locked");
    return;
  }
  // The mapping lapses with the lock, so a later lookup cannot return it on the strength of the
  // old flag.
  MemoryDescriptorList->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
}

/* MmGetSystemAddressForMdlSafe (nt) */
PVOID NTAPI MmGetSystemAddressForMdlSafe(PMDL Mdl, MM_PAGE_PRIORITY) {
  if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return Mdl->MappedSystemVa;
  if (!(Mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_PARTIAL))) {
    kernelCheckFailed("MmGetSystemAddressForMdl", "the pages are neither locked nor from non-paged pool");
    return nullptr;
  }
  // The system address is the buffer's own address; the flag lets later calls return it directly.
  Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
  Mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  return Mdl->MappedSystemVa;
}

/* MmGetSystemAddressForMdl (nt) */
PVOID NTAPI MmGetSystemAddressForMdl(PMDL Mdl) { return MmGetSystemAddressForMdlSafe(Mdl, HighPagePriority); }

/* IoBuildPartialMdl (nt) */
VOID NTAPI IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length) {
  auto offset = static_cast<PUCHAR>(VirtualAddress) - static_cast<PUCHAR>(MmGetMdlVirtualAddress(SourceMdl));
  // Zero means the rest of the source: 8192 bytes from offset 512 leaves 7680.
  if (Length == 0) Length = SourceMdl->ByteCount - static_cast<ULONG>(offset);
  auto va = reinterpret_cast<ULONG_PTR>(VirtualAddress);
  TargetMdl->StartVa = reinterpret_cast<PVOID>(va & ~static_cast<ULONG_PTR>(PAGE_SIZE - 1));
  TargetMdl->ByteOffset = static_cast<ULONG>(va & (PAGE_SIZE - 1));
  TargetMdl->ByteCount = Length;
  // Plain assignment drops flags left from an earlier use of the target. MDL_PARTIAL lets it be
  // mapped without a lock of its own.
  TargetMdl->MdlFlags = static_cast<CSHORT>(MDL_PARTIAL | (SourceMdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL));
  if (SourceMdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
    // Needed whenever either flag is inherited or set, because the lookup then returns
    // MappedSystemVa without computing it.
    TargetMdl->MappedSystemVa = VirtualAddress;
    TargetMdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  }
}

/* MmSizeOfMdl (nt) */
SIZE_T NTAPI MmSizeOfMdl(PVOID, SIZE_T) { return sizeof(MDL); }

/* MmIsAddressValid (nt) */
BOOLEAN NTAPI MmIsAddressValid(PVOID VirtualAddress) { return VirtualAddress != nullptr; }

// --- builders

/* IoBuildDeviceIoControlRequest (nt) */
PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                         ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                         BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                         PIO_STATUS_BLOCK IoStatusBlock) {
  if (irqlAbove("IoBuildDeviceIoControlRequest", PASSIVE_LEVEL)) return nullptr;
  PIRP irp = buildThreaded(InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL,
                           DeviceObject, Event, IoStatusBlock);
  if (!irp) return nullptr;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
  stack->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
  stack->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
  IrpOwner& owner = ownerOf(irp);
  // The low two bits of the control code select how the buffers travel.
  switch (METHOD_FROM_CTL_CODE(IoControlCode)) {
    case METHOD_BUFFERED: {
      // One buffer serves both directions, so it takes the larger size: 16 bytes in and 64 out
      // allocate 64. If both are zero, SystemBuffer stays null.
      ULONG size = InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
      if (size) {
        PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, size, nt::poolTag("IoBf"));
        if (!buffer) {
          releaseRequest(irp);
          return nullptr;
        }
        if (InputBuffer && InputBufferLength) std::memcpy(buffer, InputBuffer, InputBufferLength);
        irp->AssociatedIrp.SystemBuffer = buffer;
        // From here releaseRequest frees the pool buffer, and the two fields below tell
        // finalCompletion where to copy the answer.
        owner.ownsSystemBuffer = true;
        owner.outputBuffer = OutputBuffer;
        owner.outputLength = OutputBufferLength;
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (OutputBuffer ? IRP_INPUT_OPERATION : 0);
      }
      irp->UserBuffer = OutputBuffer;
      break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
      if (InputBuffer && InputBufferLength) {
        PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, InputBufferLength, nt::poolTag("IoBf"));
        if (!buffer) {
          releaseRequest(irp);
          return nullptr;
        }
        std::memcpy(buffer, InputBuffer, InputBufferLength);
        irp->AssociatedIrp.SystemBuffer = buffer;
        owner.ownsSystemBuffer = true;
      }
      // The driver reaches this buffer in place through the descriptor. No outputBuffer is
      // recorded, so finalCompletion has nothing to copy.
      if (OutputBuffer && OutputBufferLength) {
        if (!IoAllocateMdl(OutputBuffer, OutputBufferLength, FALSE, FALSE, irp)) {
          releaseRequest(irp);
          return nullptr;
        }
        MmProbeAndLockPages(irp->MdlAddress, KernelMode, IoWriteAccess);
      }
      break;
    default:
      // Both of the caller's pointers go down as they are, with neither a copy nor a descriptor.
      irp->UserBuffer = OutputBuffer;
      stack->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
  }
  return irp;
}

namespace {

// Shared by the synchronous and asynchronous builders. Only reads and writes get a buffer, passed
// as the device's flags ask; DO_BUFFERED_IO wins if both flags are set. Other major functions go
// out with just the function code filled in.
PIRP buildFsd(ULONG major, PDEVICE_OBJECT device, PVOID buffer, ULONG length, PLARGE_INTEGER offset, PKEVENT event,
              PIO_STATUS_BLOCK status) {
  PIRP irp = buildThreaded(major, device, event, status);
  if (!irp) return nullptr;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  if (major == IRP_MJ_READ || major == IRP_MJ_WRITE) {
    // Writes use Parameters.Read as well, which relies on the Read and Write members having the
    // same layout.
    stack->Parameters.Read.Length = length;
    if (offset) stack->Parameters.Read.ByteOffset = *offset;
    if (device->Flags & DO_BUFFERED_IO) {
      // A zero-length transfer still gets one byte, so the driver finds a non-null SystemBuffer.
      PVOID system = ExAllocatePoolWithTag(NonPagedPool, length ? length : 1, nt::poolTag("IoBf"));
      if (!system) {
        releaseRequest(irp);
        return nullptr;
      }
      // Write data is copied before the request is sent; read data comes back in finalCompletion.
      if (major == IRP_MJ_WRITE) std::memcpy(system, buffer, length);
      irp->AssociatedIrp.SystemBuffer = system;
      ownerOf(irp).ownsSystemBuffer = true;
      if (major == IRP_MJ_READ) {
        ownerOf(irp).outputBuffer = buffer;
        ownerOf(irp).outputLength = length;
      }
    } else if (device->Flags & DO_DIRECT_IO) {
      if (!IoAllocateMdl(buffer, length, FALSE, FALSE, irp)) {
        releaseRequest(irp);
        return nullptr;
      }
      // Access is seen from the device's side: a read from the device writes into this memory.
      MmProbeAndLockPages(irp->MdlAddress, KernelMode, major == IRP_MJ_READ ? IoWriteAccess : IoReadAccess);
    } else {
      irp->UserBuffer = buffer;
    }
  }
  return irp;
}

}  // namespace

/* IoBuildSynchronousFsdRequest (nt) */
PIRP NTAPI IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                        PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
  if (irqlAbove("IoBuildSynchronousFsdRequest", PASSIVE_LEVEL)) return nullptr;
  return buildFsd(MajorFunction, DeviceObject, Buffer, Length, StartingOffset, Event, IoStatusBlock);
}

/* IoBuildAsynchronousFsdRequest (nt) */
PIRP NTAPI IoBuildAsynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                         PLARGE_INTEGER StartingOffset, PIO_STATUS_BLOCK IoStatusBlock) {
  if (irqlAbove("IoBuildAsynchronousFsdRequest", DISPATCH_LEVEL)) return nullptr;
  // With no event, completion signals nobody, yet finalCompletion still fills the status block and
  // frees the request. The status block must therefore outlive the call that sends it.
  return buildFsd(MajorFunction, DeviceObject, Buffer, Length, StartingOffset, nullptr, IoStatusBlock);
}
