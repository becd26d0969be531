// The bulk-only transport of USB mass-storage devices.
#include <cstring>

#include "platform/storage/usb_storage.h"

namespace storage::usbstor {

namespace {

#pragma pack(push, 1)
// Sent as it lies in memory, so the packing matters: without it, padding would change the 31 bytes
// that go to the device.
struct CommandBlockWrapper {
  UCHAR signature[4];  // "USBC"
  ULONG tag;
  ULONG dataTransferLength;
  UCHAR flags;  // bit 7: data in
  UCHAR lun;
  UCHAR cbLength;
  UCHAR cb[16];
};
struct CommandStatusWrapper {
  UCHAR signature[4];  // "USBS"
  ULONG tag;
  ULONG dataResidue;
  UCHAR status;  // 0 passed, 1 failed, 2 phase error
};
#pragma pack(pop)
static_assert(sizeof(CommandBlockWrapper) == 31);
static_assert(sizeof(CommandStatusWrapper) == 13);

constexpr UCHAR kBulkOnlyReset = 0xFF;

}  // namespace

BulkOnlyTarget::BulkOnlyTarget(PDEVICE_OBJECT lower, USBD_PIPE_HANDLE bulkIn, USBD_PIPE_HANDLE bulkOut,
                               UCHAR interfaceNumber, ScsiAddress address, std::string portInstance)
    : lower_(lower),
      bulkIn_(bulkIn),
      bulkOut_(bulkOut),
      interfaceNumber_(interfaceNumber),
      address_(address),
      portInstance_(std::move(portInstance)) {
  // Starts signalled and lets one waiter through per set, so execute can use it as a lock that is
  // free at first.
  KeInitializeEvent(&idle_, SynchronizationEvent, TRUE);
}

// Sends one URB down and waits for it, so callers may keep URB and buffers on their stack. Once
// the device has reported itself gone, later calls fail without reaching the lower driver.
NTSTATUS BulkOnlyTarget::submit(PURB urb, ULONG timeoutSeconds) {
  if (gone_) return STATUS_DEVICE_NOT_CONNECTED;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK io{};
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, lower_, nullptr, 0, nullptr, 0, TRUE,
                                           &done, &io);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
  NTSTATUS status = IoCallDriver(lower_, irp);
  if (status == STATUS_PENDING) {
    LARGE_INTEGER limit;
    // Negative means relative, in units of 100 ns: 5 seconds give -50,000,000. A timeout of 0
    // becomes 20 seconds.
    limit.QuadPart = -10'000'000LL * (timeoutSeconds ? timeoutSeconds : 20);
    if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &limit) == STATUS_TIMEOUT) {
      IoCancelIrp(irp);
      // The event, the status block and the URB lie on the stacks of this call chain, so the
      // cancelled request must have completed before returning.
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
      return STATUS_IO_TIMEOUT;
    }
    status = io.Status;
  }
  if (status == STATUS_DEVICE_NOT_CONNECTED) gone_ = true;
  return status;
}

// Moves one block over a pipe. On failure the count is 0 and stalled_ tells a halted pipe from
// other errors; the next bulk call overwrites it.
NTSTATUS BulkOnlyTarget::bulk(USBD_PIPE_HANDLE pipe, bool in, void* buffer, ULONG length, ULONG* moved,
                              ULONG timeoutSeconds) {
  _URB_BULK_OR_INTERRUPT_TRANSFER urb;
  UsbBuildInterruptOrBulkTransferRequest(reinterpret_cast<PURB>(&urb), sizeof urb, pipe, buffer, nullptr, length,
                                         in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK
                                            : USBD_TRANSFER_DIRECTION_OUT,
                                         nullptr);
  NTSTATUS status = submit(reinterpret_cast<PURB>(&urb), timeoutSeconds);
  *moved = NT_SUCCESS(status) ? urb.TransferBufferLength : 0;
  stalled_ = !NT_SUCCESS(status) && urb.Hdr.Status == USBD_STATUS_STALL_PID;
  return status;
}

NTSTATUS BulkOnlyTarget::resetPipe(USBD_PIPE_HANDLE pipe) {
  _URB_PIPE_REQUEST urb;
  UsbBuildPipeRequest(reinterpret_cast<PURB>(&urb), URB_FUNCTION_RESET_PIPE, pipe);
  return submit(reinterpret_cast<PURB>(&urb), 5);
}

// Bulk-only mass storage reset, then both halts cleared.
NTSTATUS BulkOnlyTarget::resetRecovery() {
  _URB_CONTROL_VENDOR_OR_CLASS_REQUEST urb;
  UsbBuildVendorRequest(reinterpret_cast<PURB>(&urb), URB_FUNCTION_CLASS_INTERFACE, sizeof urb,
                        USBD_TRANSFER_DIRECTION_OUT, 0, kBulkOnlyReset, 0, interfaceNumber_, nullptr, nullptr, 0,
                        nullptr);
  NTSTATUS status = submit(reinterpret_cast<PURB>(&urb), 5);
  if (!NT_SUCCESS(status)) return status;
  status = resetPipe(bulkIn_);
  if (!NT_SUCCESS(status)) return status;
  return resetPipe(bulkOut_);
}

// Runs command, optional data and status for one request. It relies on execute for a command
// length of 1 to 16, which fits cb, and for holding idle_, since tag_ and stalled_ are shared.
NTSTATUS BulkOnlyTarget::transport(ScsiRequest& r) {
  r.scsiStatus = 0;
  r.senseLength = 0;
  r.transferred = 0;
  CommandBlockWrapper cbw{};
  std::memcpy(cbw.signature, "USBC", 4);
  // A new tag for each command lets the check below tell its status from that of an earlier one.
  cbw.tag = ++tag_;
  cbw.dataTransferLength = static_cast<ULONG>(r.direction == DataDirection::None ? 0 : r.data.size());
  cbw.flags = r.direction == DataDirection::In ? 0x80 : 0x00;
  cbw.lun = address_.lun;
  cbw.cbLength = r.cdbLength;
  std::memcpy(cbw.cb, r.cdb.data(), r.cdbLength);
  ULONG moved = 0;
  NTSTATUS status = bulk(bulkOut_, false, &cbw, sizeof cbw, &moved, r.timeoutSeconds);
  if (!NT_SUCCESS(status)) {
    if (stalled_) (void)resetRecovery();
    return status;
  }
  if (cbw.dataTransferLength) {
    status = bulk(r.direction == DataDirection::In ? bulkIn_ : bulkOut_, r.direction == DataDirection::In,
                  r.data.data(), cbw.dataTransferLength, &moved, r.timeoutSeconds);
    // Errors other than a halt end the request here; after a halt the device still owes its
    // status, which must be read before the next command.
    if (!NT_SUCCESS(status) && !stalled_) return status;
    // A halted data pipe is cleared; the status still follows.
    if (stalled_) {
      status = resetPipe(r.direction == DataDirection::In ? bulkIn_ : bulkOut_);
      if (!NT_SUCCESS(status)) return status;
    }
    r.transferred = moved;
  }
  CommandStatusWrapper csw{};
  status = bulk(bulkIn_, true, &csw, sizeof csw, &moved, r.timeoutSeconds);
  if (!NT_SUCCESS(status) && stalled_) {
    status = resetPipe(bulkIn_);
    if (NT_SUCCESS(status)) status = bulk(bulkIn_, true, &csw, sizeof csw, &moved, r.timeoutSeconds);
  }
  if (!NT_SUCCESS(status)) {
    if (stalled_) (void)resetRecovery();
    return status;
  }
  // A status of the wrong length, signature or tag, or a phase error (2), means that host and
  // device are out of step, so the transport is reset.
  if (moved != sizeof csw || std::memcmp(csw.signature, "USBS", 4) != 0 || csw.tag != cbw.tag || csw.status > 1) {
    (void)resetRecovery();
    return STATUS_IO_DEVICE_ERROR;
  }
  // A failed command still returns success: the transport worked, and scsiStatus carries the
  // command's result.
  r.scsiStatus = csw.status == 0 ? kScsiStatusGood : kScsiStatusCheckCondition;
  return STATUS_SUCCESS;
}

NTSTATUS BulkOnlyTarget::execute(ScsiRequest& r) {
  if (gone_) return STATUS_DEVICE_NOT_CONNECTED;
  if (r.cdbLength == 0 || r.cdbLength > 16) return STATUS_INVALID_PARAMETER;
  KeWaitForSingleObject(&idle_, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = transport(r);
  if (NT_SUCCESS(status) && r.scsiStatus == kScsiStatusCheckCondition) {
    // Autosense: the reason comes with the failed command.
    ScsiRequest sense;
    // A separate request keeps the first command's scsiStatus and transferred intact, while its
    // data lands directly in r.sense.
    sense.cdb[0] = 0x03;
    sense.cdb[4] = static_cast<UCHAR>(r.sense.size());
    sense.cdbLength = 6;
    sense.direction = DataDirection::In;
    sense.data = std::span<UCHAR>(r.sense.data(), r.sense.size());
    if (NT_SUCCESS(transport(sense)) && sense.scsiStatus == kScsiStatusGood)
      r.senseLength = static_cast<UCHAR>(sense.transferred);
  }
  // Each path after the wait must come here, or the next execute would wait without end.
  KeSetEvent(&idle_, IO_NO_INCREMENT, FALSE);
  return status;
}

}  // namespace storage::usbstor
