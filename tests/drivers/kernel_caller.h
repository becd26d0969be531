// A kernel-mode client of the player drivers, as the miniport is one: opens
// "\Device\NAME" and sends I/O controls, reads and writes with requestor
// mode KernelMode. Call from a machine thread at PASSIVE_LEVEL.
#pragma once

#include <wdm.h>

#include <cstring>
#include <string>
#include <vector>

namespace drivers_test {

// Holds one open file on the device for its whole life and sends each request as a synchronous
// IRP. The outcome of the open is kept in `status`, so check opened() before sending anything.
class KernelCaller {
 public:
  // `name` like u"\\Device\\TAMRRQMu0".
  explicit KernelCaller(const std::u16string& name) {
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name.c_str());
    // The reference returned is on the file object, not on the device object. Releasing the file
    // in the destructor is therefore enough, and device_ is only good while file_ is held.
    status = IoGetDeviceObjectPointer(&text, FILE_ALL_ACCESS, &file_, &device_);
  }
  ~KernelCaller() {
    if (file_) ObDereferenceObject(file_);
  }
  // A copy would release the same file reference a second time.
  KernelCaller(const KernelCaller&) = delete;
  KernelCaller& operator=(const KernelCaller&) = delete;

  bool opened() const { return NT_SUCCESS(status); }
  PDEVICE_OBJECT device() const { return device_; }

  // With `internal` set the request goes out as IRP_MJ_INTERNAL_DEVICE_CONTROL, otherwise as
  // IRP_MJ_DEVICE_CONTROL.
  NTSTATUS control(ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength, bool internal,
                   ULONG_PTR* information = nullptr) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, device_, const_cast<void*>(in), inLength, out, outLength,
                                             internal ? TRUE : FALSE, &done, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->FileObject = file_;
    // The I/O manager frees this IRP on completion, so it must not be touched after the call. The
    // event and status block are on this stack frame, which is why finish has to wait before
    // returning.
    return finish(IoCallDriver(device_, irp), done, iosb, information);
  }

  NTSTATUS transfer(UCHAR major, void* buffer, ULONG length, ULONG_PTR* information = nullptr) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER offset{};
    PIRP irp = IoBuildSynchronousFsdRequest(major, device_, buffer, length, &offset, &done, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->FileObject = file_;
    return finish(IoCallDriver(device_, irp), done, iosb, information);
  }
  NTSTATUS read(ULONG length, ULONG_PTR* information = nullptr) {
    // At least one byte is allocated, so a transfer of length 0 still passes a real pointer.
    buffer.assign(length ? length : 1, 0);
    return transfer(IRP_MJ_READ, buffer.data(), length, information);
  }
  NTSTATUS write(ULONG length, ULONG_PTR* information = nullptr) {
    buffer.assign(length ? length : 1, 0x5A);
    return transfer(IRP_MJ_WRITE, buffer.data(), length, information);
  }

  NTSTATUS status = STATUS_UNSUCCESSFUL;
  std::vector<UCHAR> buffer;

 private:
  // Turns a pending request into its final status. The status block is only consulted for the
  // status after a wait; otherwise the value from IoCallDriver is already final.
  static NTSTATUS finish(NTSTATUS status, KEVENT& done, IO_STATUS_BLOCK& iosb, ULONG_PTR* information) {
    if (status == STATUS_PENDING) {
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
      status = iosb.Status;
    }
    if (information) *information = iosb.Information;
    return status;
  }

  PFILE_OBJECT file_ = nullptr;
  PDEVICE_OBJECT device_ = nullptr;
};

}  // namespace drivers_test
