// User-mode device I/O: device handles opened through the kernel's
// namespace, I/O controls, reads and writes whose completion routines run as
// APCs, cancellation, and cleanup and close when the handle goes.
#include <wdm.h>

#include <algorithm>

#include "platform/nt/kernel.h"
#include "win32/device_io.h"
#include "win32/sync.h"

namespace win32 {

namespace {

constexpr DWORD kFileFlagOverlapped = 0x40000000;

// The one conversion of a kernel status for user mode.
BOOL failWith(NTSTATUS status) {
  SetLastError(RtlNtStatusToDosError(status));
  return FALSE;
}

// Holds one reference to the file object from opening until handleClosed. Requests in flight hold
// the DeviceFile by shared pointer, so it can outlive its handle.
class DeviceFile : public IoTarget {
 public:
  DeviceFile(PFILE_OBJECT file, bool overlapped) : file_(file), overlapped_(overlapped) {}
  const char* kind() const override { return "device"; }

  void handleClosed() override {
    if (!file_) return;
    PFILE_OBJECT file = file_;
    // Cleared before the cleanup, so a second close does nothing and a request submitted from now
    // on fails with ERROR_INVALID_HANDLE.
    file_ = nullptr;
    nt::detail::cleanupFile(file, UserMode);
    ObDereferenceObject(file);  // the close goes once the last request is done
  }

  BOOL deviceIoControl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                       LPOVERLAPPED overlapped) override {
    Request r;
    r.major = IRP_MJ_DEVICE_CONTROL;
    r.code = code;
    r.in = in;
    r.inSize = inSize;
    r.out = out;
    r.outSize = outSize;
    return submit(r, returned, overlapped, nullptr);
  }

  BOOL read(LPVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped,
            LPOVERLAPPED_COMPLETION_ROUTINE routine) override {
    Request r;
    r.major = IRP_MJ_READ;
    r.out = buffer;
    r.outSize = size;
    return submit(r, done, overlapped, routine);
  }

  BOOL write(LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped,
             LPOVERLAPPED_COMPLETION_ROUTINE routine) override {
    Request r;
    r.major = IRP_MJ_WRITE;
    r.in = const_cast<LPVOID>(buffer);
    r.inSize = size;
    return submit(r, done, overlapped, routine);
  }

  BOOL cancelIo() override {
    machine::Thread* self = machine::Thread::current();
    // Collected first because a completion erases its entry from pending_, which would break a
    // loop running over that vector.
    std::vector<PIRP> mine;
    for (auto& p : pending_)
      if (p.thread == self) mine.push_back(p.irp);
    // A cancel routine may complete the request at once, and with it others.
    for (PIRP irp : mine)
      if (std::any_of(pending_.begin(), pending_.end(), [irp](const Pending& p) { return p.irp == irp; }))
        IoCancelIrp(irp);
    // Success even when the thread had nothing pending.
    return TRUE;
  }

 private:
  // One shape for all three operations: a read uses only the out pair, a write only the in pair,
  // and code matters for I/O controls alone.
  struct Request {
    UCHAR major = 0;
    ULONG code = 0;
    LPVOID in = nullptr;
    DWORD inSize = 0;
    LPVOID out = nullptr;
    DWORD outSize = 0;
  };
  // The IRP pointer serves to find the entry again. The completion removes the entry before it
  // releases the IRP.
  struct Pending {
    PIRP irp;
    machine::Thread* thread;
  };
  // What the final completion needs, and what a synchronous caller waits on.
  struct Outcome {
    machine::EventObject done{true, false};
    IO_STATUS_BLOCK status{};
    // Tells submit whether status holds a real result or still its initial zeros.
    bool finished = false;
  };

  // Builds an IRP, prepares its buffers by the transfer method, installs the completion in
  // owner.finish and sends it to the top device. The completion may run inside IoCallDriver or
  // long after submit has returned, so whatever it needs is captured or shared.
  BOOL submit(const Request& r, LPDWORD transferred, LPOVERLAPPED overlapped, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
    if (!file_) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // The routine is handed the OVERLAPPED when it runs, so it cannot be used without one.
    if (routine && !overlapped) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    PDEVICE_OBJECT top = IoGetRelatedDeviceObject(file_);
    // The IRP needs a stack location for each driver it can pass through, which is the top
    // device's StackSize.
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    irp->Tail.Overlay.OriginalFileObject = file_;
    // The next location is the one to fill, because IoCallDriver makes it current for the driver
    // that receives the IRP.
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = r.major;
    stack->FileObject = file_;
    auto& owner = nt::detail::ownerOf(irp);
    owner.origin = nt::detail::IrpOwner::Origin::User;

    // Where the data of a read or of an I/O control's output comes back.
    PVOID copyBackTo = nullptr;
    ULONG copyBackMax = 0;
    // An I/O control carries its method in the low two bits of the code: 0x222003 ends in 3,
    // METHOD_NEITHER. Reads and writes follow the device's flags, with buffered taking precedence;
    // METHOD_OUT_DIRECT then stands for direct I/O in both directions.
    ULONG method = r.major == IRP_MJ_DEVICE_CONTROL ? METHOD_FROM_CTL_CODE(r.code)
                   : (top->Flags & DO_BUFFERED_IO)   ? METHOD_BUFFERED
                   : (top->Flags & DO_DIRECT_IO)     ? METHOD_OUT_DIRECT
                                                     : METHOD_NEITHER;
    auto systemBuffer = [&](ULONG size) -> bool {
      // An empty transfer succeeds without a buffer, so SystemBuffer stays unset and the copies
      // must check for that.
      if (size == 0) return true;
      PVOID b = ExAllocatePoolWithTag(NonPagedPool, size, nt::poolTag("IoBf"));
      if (!b) return false;
      irp->AssociatedIrp.SystemBuffer = b;
      owner.ownsSystemBuffer = true;
      irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
      return true;
    };
    bool ok = true;
    if (r.major == IRP_MJ_DEVICE_CONTROL) {
      stack->Parameters.DeviceIoControl.IoControlCode = r.code;
      stack->Parameters.DeviceIoControl.InputBufferLength = r.inSize;
      stack->Parameters.DeviceIoControl.OutputBufferLength = r.outSize;
      if (method == METHOD_BUFFERED) {
        // Input and output share one buffer, so it takes the larger size: 16 bytes in and 64 out
        // need 64. The driver's output overwrites the input.
        ok = systemBuffer(std::max(r.inSize, r.outSize));
        if (ok && r.inSize) std::memcpy(irp->AssociatedIrp.SystemBuffer, r.in, r.inSize);
        copyBackTo = r.out;
        copyBackMax = r.outSize;
        irp->UserBuffer = r.out;
      } else if (method == METHOD_NEITHER) {
        // With this method the driver gets the caller's own pointers, and nothing is copied in
        // either direction.
        stack->Parameters.DeviceIoControl.Type3InputBuffer = r.in;
        irp->UserBuffer = r.out;
      } else {
        // Direct I/O controls still pass their input through a system buffer; only the output
        // buffer is described by an MDL.
        ok = systemBuffer(r.inSize);
        if (ok && r.inSize) std::memcpy(irp->AssociatedIrp.SystemBuffer, r.in, r.inSize);
        if (ok && r.out && r.outSize) {
          // Passing the IRP attaches the MDL to irp->MdlAddress, which the next line locks.
          ok = IoAllocateMdl(r.out, r.outSize, FALSE, FALSE, irp) != nullptr;
          if (ok) MmProbeAndLockPages(irp->MdlAddress, UserMode, IoWriteAccess);
        }
      }
    } else {
      bool isRead = r.major == IRP_MJ_READ;
      PVOID data = isRead ? r.out : r.in;
      ULONG size = isRead ? r.outSize : r.inSize;
      // Read and Write have the same layout in the parameter union, so the Read member serves
      // both.
      stack->Parameters.Read.Length = size;
      if (overlapped) {
        // The position comes in two halves: Offset 0x1000 with OffsetHigh 1 is byte 0x100001000.
        stack->Parameters.Read.ByteOffset.u.LowPart = overlapped->Offset;
        stack->Parameters.Read.ByteOffset.u.HighPart = static_cast<LONG>(overlapped->OffsetHigh);
      }
      if (method == METHOD_BUFFERED) {
        ok = systemBuffer(size);
        if (ok && !isRead && size) std::memcpy(irp->AssociatedIrp.SystemBuffer, data, size);
        if (isRead) {
          // The driver fills the system buffer, and the completion copies it to the caller. A
          // write has nothing to bring back.
          copyBackTo = data;
          copyBackMax = size;
          irp->Flags |= IRP_INPUT_OPERATION;
        }
      } else if (method == METHOD_OUT_DIRECT) {
        if (size) {
          ok = IoAllocateMdl(data, size, FALSE, FALSE, irp) != nullptr;
          // The access is the device's view of the memory: a read from the device writes into the
          // caller's buffer.
          if (ok) MmProbeAndLockPages(irp->MdlAddress, UserMode, isRead ? IoWriteAccess : IoReadAccess);
        }
      } else {
        irp->UserBuffer = data;
      }
      irp->Flags |= isRead ? IRP_READ_OPERATION : IRP_WRITE_OPERATION;
    }
    // At this point the request is not yet listed and holds no file reference, so releasing the
    // IRP is all the undoing required.
    if (!ok) {
      nt::detail::releaseRequest(irp);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }

    auto outcome = std::make_shared<Outcome>();
    auto self = std::static_pointer_cast<DeviceFile>(shared_from_this());
    PFILE_OBJECT file = file_;
    machine::Thread* thread = machine::Thread::current();
    // Taken before the send because the completion drops it. It keeps the file object alive if the
    // handle is closed while the request is outstanding.
    ObReferenceObject(file);  // the request's own reference
    // Listed before the send too, since a driver that completes at once makes the completion look
    // for this entry during IoCallDriver.
    pending_.push_back({irp, thread});
    // When there is a completion routine, hEvent is left alone and the routine is the
    // notification.
    HANDLE event = overlapped && !routine ? overlapped->hEvent : nullptr;
    if (overlapped) {
      // The pending state and the event reset must precede the send; done afterwards, they could
      // wipe out the result of a request already completed.
      overlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(STATUS_PENDING));
      overlapped->InternalHigh = 0;
      if (event) ResetEvent(event);
    }
    owner.finish = [self, outcome, file, thread, overlapped, routine, event, copyBackTo, copyBackMax](PIRP done) {
      NTSTATUS status = done->IoStatus.Status;
      // Errors copy nothing, but warnings do, so a truncated answer still reaches the caller. The
      // count is capped: 100 bytes reported for a 64-byte buffer copy 64.
      if (copyBackTo && done->AssociatedIrp.SystemBuffer && !NT_ERROR(status)) {
        ULONG_PTR n = std::min<ULONG_PTR>(done->IoStatus.Information, copyBackMax);
        std::memcpy(copyBackTo, done->AssociatedIrp.SystemBuffer, n);
      }
      // A request that failed before it went pending reports to its caller only.
      bool reportLater = !NT_ERROR(status) || done->PendingReturned;
      // The result is saved here because the IRP is gone after releaseRequest below, and the code
      // that follows reads only outcome.
      outcome->status = done->IoStatus;
      outcome->finished = true;
      auto& p = self->pending_;
      p.erase(std::remove_if(p.begin(), p.end(), [done](const Pending& e) { return e.irp == done; }), p.end());
      nt::detail::releaseRequest(done);
      if (overlapped && reportLater) {
        // Both fields are written before the event or the APC, so whoever is notified finds the
        // final result.
        overlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(outcome->status.Status));
        overlapped->InternalHigh = outcome->status.Information;
        if (event) SetEvent(event);
        if (routine) {
          DWORD error = RtlNtStatusToDosError(outcome->status.Status);
          DWORD bytes = static_cast<DWORD>(outcome->status.Information);
          // The routine is queued to the thread that issued the request, not run on whichever
          // thread completes it, and it receives a Win32 error instead of the kernel status.
          machine::Machine::current().queueApc(*thread, [routine, error, bytes, overlapped] {
            routine(error, bytes, overlapped);
          });
        }
      }
      // Wakes a synchronous caller waiting in submit, by which time the data and status are in
      // place.
      outcome->done.set();
      ObDereferenceObject(file);
    };

    // The completion may have released the IRP by the time this returns, so nothing below touches
    // irp.
    NTSTATUS status = IoCallDriver(top, irp);
    if (status == STATUS_PENDING) {
      if (overlapped) {
        SetLastError(ERROR_IO_PENDING);
        // A queued request with a routine counts as success, as ReadFileEx and WriteFileEx report
        // it. Without one the caller sees FALSE with ERROR_IO_PENDING.
        return routine ? TRUE : FALSE;
      }
      // Without an OVERLAPPED the call is synchronous, so it blocks until the completion signals.
      machine::Machine::current().waitOne(outcome->done, std::nullopt, "device I/O");
      status = outcome->status.Status;
    } else if (outcome->finished) {
      // For a request completed during the call, the status in the IRP takes precedence over the
      // driver's return value.
      status = outcome->status.Status;
    }
    if (transferred) *transferred = outcome->finished ? static_cast<DWORD>(outcome->status.Information) : 0;
    // Warnings fail the call as well, though the byte count is already set: STATUS_BUFFER_OVERFLOW
    // gives FALSE with ERROR_MORE_DATA and the bytes that fitted.
    if (NT_ERROR(status) || NT_WARNING(status)) return failWith(status);
    return TRUE;
  }

  PFILE_OBJECT file_;
  bool overlapped_;
  // Requests sent and not yet completed, from all threads using the handle; cancelIo picks out its
  // own by thread.
  std::vector<Pending> pending_;
};

std::shared_ptr<IoTarget> targetOf(HANDLE handle) { return lookupHandleAs<IoTarget>(handle); }

}  // namespace

bool isKernelDevicePath(LPCSTR path) {
  // The comparisons run left to right and stop at the first mismatch, so a short string is not
  // read past its terminator. The prefix alone, with no name after it, is refused.
  return path && path[0] == '\\' && path[1] == '\\' && path[2] == '.' && path[3] == '\\' && path[4];
}

HANDLE openKernelDevice(LPCSTR path, DWORD desiredAccess, DWORD, DWORD flags) {
  if (!isKernelDevicePath(path)) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string rest;
  PDEVICE_OBJECT device = nt::detail::lookupDevice(u"\\??\\" + nt::detail::toU16(path + 4), &rest);
  if (!device) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  PFILE_OBJECT file;
  NTSTATUS status = nt::detail::openDevice(device, rest, UserMode, desiredAccess, &file);
  if (!NT_SUCCESS(status)) {
    // Called only to set the last error; the failure value of this function is
    // INVALID_HANDLE_VALUE, not FALSE.
    failWith(status);
    return INVALID_HANDLE_VALUE;
  }
  // The new DeviceFile takes over the file object's reference, which handleClosed gives back.
  return insertHandle(std::make_shared<DeviceFile>(file, (flags & kFileFlagOverlapped) != 0));
}

}  // namespace win32

/* DeviceIoControl (win32) */
BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped) {
  auto target = win32::targetOf(hDevice);
  if (!target) return FALSE;
  return target->deviceIoControl(dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                                 lpBytesReturned, lpOverlapped);
}

/* ReadFileEx (win32) */
BOOL WINAPI ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPOVERLAPPED lpOverlapped,
                       LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
  auto target = win32::targetOf(hFile);
  if (!target) return FALSE;
  // No count is returned here, since the bytes transferred are delivered to the completion
  // routine.
  return target->read(lpBuffer, nNumberOfBytesToRead, nullptr, lpOverlapped, lpCompletionRoutine);
}

/* WriteFileEx (win32) */
BOOL WINAPI WriteFileEx(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPOVERLAPPED lpOverlapped,
                        LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
  auto target = win32::targetOf(hFile);
  if (!target) return FALSE;
  return target->write(lpBuffer, nNumberOfBytesToWrite, nullptr, lpOverlapped, lpCompletionRoutine);
}

/* CancelIo (win32): cancels the calling thread's requests on the handle; their completions still come */
BOOL WINAPI CancelIo(HANDLE hFile) {
  auto target = win32::targetOf(hFile);
  if (!target) return FALSE;
  return target->cancelIo();
}
