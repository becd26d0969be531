// Bulk reads and writes: each request goes to one bulk pipe as one transfer
// of at most 0x4200 bytes on the caller's own memory descriptor. At most one
// command write of up to 64 bytes is in flight: a further one is held until
// the next read or longer write has gone down, and follows it.
#include "drivers/usb/player_channel.h"

namespace playerusb {

// The completion context of a transfer; a held write keeps it in the
// request's driver context until it goes down.
struct PlayerChannelDevice::TransferContext {
  PURB urb;
  PlayerChannelDevice* device;
};

namespace {

// Slots of a held request's DriverContext.
constexpr int kHeldContext = 0;

PLIST_ENTRY entryOf(PIRP irp) { return &irp->Tail.Overlay.ListEntry; }
PIRP irpOf(PLIST_ENTRY entry) { return CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry); }

LONGLONG systemTime() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return now.QuadPart;
}

}  // namespace

NTSTATUS PlayerChannelDevice::ReadBulk(KitIrp I) { return StartTransfer(I, false); }
NTSTATUS PlayerChannelDevice::WriteBulk(KitIrp I) { return StartTransfer(I, true); }

NTSTATUS PlayerChannelDevice::StartTransfer(KitIrp I, bool write) {
  lastIoTime.store(systemTime());
  if (I.RequestorMode() == KernelMode && GatesKernelTransfers()) {
    // The miniport waits while a program holds the device, and hears of a
    // logical format once.
    if (userData[kClaimFlag]) {
      I.Information() = 0;
      return CompleteRequest(I, STATUS_DEVICE_BUSY);
    }
    if (userData[kFormatStatus]) {
      userData[kFormatStatus] = 0;
      I.Information() = 0;
      return CompleteRequest(I, kStatusMediaChanged);
    }
  }
  ULONG length = write ? I.WriteSize() : I.ReadSize();
  if (length == 0) {
    I.Information() = 0;
    return CompleteRequest(I, STATUS_SUCCESS);
  }

  KitUsbPipe* pipe = write ? WritePipe() : ReadPipe();
  ULONG limit = pipe ? pipe->MaximumTransferSize() : 0;
  if (limit == 0 || !I.Mdl()) {
    // No configuration binds the pipe: nothing can be sent.
    I.Information() = 0;
    return CompleteRequest(I, STATUS_INVALID_DEVICE_STATE);
  }
  if (limit > kMaxTransferSize) limit = kMaxTransferSize;
  ULONG transfer = length < limit ? length : limit;

  auto* context = static_cast<TransferContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(TransferContext), kPoolTag));
  if (!context) {
    I.Information() = 0;
    return CompleteRequest(I, STATUS_INSUFFICIENT_RESOURCES);
  }
  PURB urb = pipe->BuildBulkTransfer(I.Mdl(), transfer, write ? FALSE : TRUE);
  if (!urb) {
    ExFreePoolWithTag(context, kPoolTag);
    I.Information() = 0;
    return CompleteRequest(I, STATUS_INSUFFICIENT_RESOURCES);
  }
  context->urb = urb;
  context->device = this;
  PIRP irp = I;
  irp->Tail.Overlay.DriverContext[kHeldContext] = context;

  bool small = write && length <= kSmallWriteLimit;
  KIRQL irql;
  if (small) {
    KeAcquireSpinLock(&holdLock, &irql);
    if (smallWriteInFlight) {
      // Held behind the command write in flight, in arrival order.
      I.MarkPending();
      InsertTailList(&heldWrites, entryOf(irp));
      IoSetCancelRoutine(irp, CancelHeldWrite);
      if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        // Cancelled before the routine was set: ours to finish.
        RemoveEntryList(entryOf(irp));
        KeReleaseSpinLock(&holdLock, irql);
        FinishHeldWrite(irp, STATUS_CANCELLED);
        return STATUS_PENDING;
      }
      KeReleaseSpinLock(&holdLock, irql);
      return STATUS_PENDING;
    }
    InterlockedExchange(&smallWriteInFlight, 1);
    KeReleaseSpinLock(&holdLock, irql);
    return Submit(irp);
  }

  NTSTATUS status = Submit(irp);
  // A read or a longer write has gone down: the next held command write may follow.
  PIRP next = nullptr;
  KeAcquireSpinLock(&holdLock, &irql);
  if (smallWriteInFlight) {
    next = TakeHeldWrite();
    if (!next) InterlockedExchange(&smallWriteInFlight, 0);
  }
  KeReleaseSpinLock(&holdLock, irql);
  if (next) (void)Submit(next);  // it stays a small write in flight
  return status;
}

NTSTATUS PlayerChannelDevice::Submit(PIRP irp) {
  auto* context = static_cast<TransferContext*>(irp->Tail.Overlay.DriverContext[kHeldContext]);
  irp->Tail.Overlay.DriverContext[kHeldContext] = nullptr;
  return usbLower.SubmitUrb(irp, context->urb, BulkTransferDone, context);
}

// The head of the held queue, its cancel routine taken back; one whose
// cancel routine has started is left to that routine. Under holdLock.
PIRP PlayerChannelDevice::TakeHeldWrite() {
  while (!IsListEmpty(&heldWrites)) {
    PIRP irp = irpOf(RemoveHeadList(&heldWrites));
    if (IoSetCancelRoutine(irp, nullptr)) return irp;
    InitializeListHead(entryOf(irp));  // the cancel routine's removal finds nothing
  }
  return nullptr;
}

VOID PlayerChannelDevice::FinishHeldWrite(PIRP irp, NTSTATUS status) {
  auto* context = static_cast<TransferContext*>(irp->Tail.Overlay.DriverContext[kHeldContext]);
  irp->Tail.Overlay.DriverContext[kHeldContext] = nullptr;
  if (context) {
    ExFreePool(context->urb);
    ExFreePoolWithTag(context, kPoolTag);
  }
  irp->IoStatus.Information = 0;
  CompleteRequest(irp, status);
}

VOID PlayerChannelDevice::CancelHeldWrite(PDEVICE_OBJECT, PIRP Irp) {
  IoReleaseCancelSpinLock(Irp->CancelIrql);
  auto* context = static_cast<TransferContext*>(Irp->Tail.Overlay.DriverContext[kHeldContext]);
  PlayerChannelDevice* self = context->device;
  KIRQL irql;
  KeAcquireSpinLock(&self->holdLock, &irql);
  RemoveEntryList(entryOf(Irp));
  InitializeListHead(entryOf(Irp));
  KeReleaseSpinLock(&self->holdLock, irql);
  self->FinishHeldWrite(Irp, STATUS_CANCELLED);
}

VOID PlayerChannelDevice::FlushHeldWrites(NTSTATUS status) {
  LIST_ENTRY flushed;
  InitializeListHead(&flushed);
  KIRQL irql;
  KeAcquireSpinLock(&holdLock, &irql);
  while (PIRP irp = TakeHeldWrite()) InsertTailList(&flushed, entryOf(irp));
  InterlockedExchange(&smallWriteInFlight, 0);
  KeReleaseSpinLock(&holdLock, irql);
  while (!IsListEmpty(&flushed)) FinishHeldWrite(irpOf(RemoveHeadList(&flushed)), status);
}

VOID PlayerChannelDevice::AbortTransfers() {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return;
  for (KitUsbPipe* pipe : {WritePipe(), ReadPipe()})
    if (pipe && pipe->IsBound()) (void)pipe->Abort();
}

VOID PlayerChannelDevice::CancelHeldWritesOf(PFILE_OBJECT file) {
  LIST_ENTRY cancelled;
  InitializeListHead(&cancelled);
  KIRQL irql;
  KeAcquireSpinLock(&holdLock, &irql);
  for (PLIST_ENTRY e = heldWrites.Flink; e != &heldWrites;) {
    PIRP irp = irpOf(e);
    e = e->Flink;
    if (IoGetCurrentIrpStackLocation(irp)->FileObject != file || !IoSetCancelRoutine(irp, nullptr)) continue;
    RemoveEntryList(entryOf(irp));
    InsertTailList(&cancelled, entryOf(irp));
  }
  KeReleaseSpinLock(&holdLock, irql);
  while (!IsListEmpty(&cancelled)) FinishHeldWrite(irpOf(RemoveHeadList(&cancelled)), STATUS_CANCELLED);
}

ULONG PlayerChannelDevice::HeldWriteCount() {
  ULONG count = 0;
  KIRQL irql;
  KeAcquireSpinLock(&holdLock, &irql);
  for (PLIST_ENTRY e = heldWrites.Flink; e != &heldWrites; e = e->Flink) ++count;
  KeReleaseSpinLock(&holdLock, irql);
  return count;
}

NTSTATUS PlayerChannelDevice::BulkTransferDone(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
  if (Irp->PendingReturned) IoMarkIrpPending(Irp);
  auto* context = static_cast<TransferContext*>(Context);
  PlayerChannelDevice* device = context->device;
  ULONG count = NT_SUCCESS(Irp->IoStatus.Status) ? context->urb->UrbBulkOrInterruptTransfer.TransferBufferLength : 0;
  ExFreePool(context->urb);
  ExFreePoolWithTag(context, kPoolTag);
  Irp->IoStatus.Information = count;
  device->EndRequest();
  return STATUS_SUCCESS;
}

}  // namespace playerusb
