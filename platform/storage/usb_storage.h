// Private to the storage stack: the platform's USB mass-storage class
// driver ("USBSTOR"), bound to the compatible id of bulk-only SCSI devices.
// Its function device sits on the USB device's stack; at start it selects
// the configuration, finds the two bulk pipes and hands the device's unit 0
// to the disk class as a SCSI target carried over the bulk-only transport.
#pragma once

#include <usbdlib.h>
#include <wdm.h>

#include <memory>
#include <string>

#include "storage/scsi_target.h"

namespace storage::usbstor {

inline constexpr const char* kServiceName = "USBSTOR";

// One command at a time over the bulk-only transport: command block, data,
// status; a stall is cleared and the status read again; a failed command
// fetches its sense data (REQUEST SENSE) as a port does for autosense; a
// wrapper that makes no sense ends in a reset recovery.
class BulkOnlyTarget : public ScsiTarget {
 public:
  BulkOnlyTarget(PDEVICE_OBJECT lower, USBD_PIPE_HANDLE bulkIn, USBD_PIPE_HANDLE bulkOut, UCHAR interfaceNumber,
                 ScsiAddress address, std::string portInstance);

  NTSTATUS execute(ScsiRequest& request) override;
  ScsiAddress address() const override { return address_; }
  BusKind bus() const override { return BusKind::Usb; }
  std::string portInstance() const override { return portInstance_; }

  // The device is gone: every command fails from now on.
  void gone() { gone_ = true; }
  bool isGone() const { return gone_; }

 private:
  [[nodiscard]] NTSTATUS transport(ScsiRequest& request);
  [[nodiscard]] NTSTATUS bulk(USBD_PIPE_HANDLE pipe, bool in, void* buffer, ULONG length, ULONG* moved,
                              ULONG timeoutSeconds);
  [[nodiscard]] NTSTATUS resetPipe(USBD_PIPE_HANDLE pipe);
  [[nodiscard]] NTSTATUS resetRecovery();
  [[nodiscard]] NTSTATUS submit(PURB urb, ULONG timeoutSeconds);

  PDEVICE_OBJECT lower_;
  USBD_PIPE_HANDLE bulkIn_;
  USBD_PIPE_HANDLE bulkOut_;
  UCHAR interfaceNumber_;
  ScsiAddress address_;
  std::string portInstance_;
  ULONG tag_ = 0;
  bool gone_ = false;
  bool stalled_ = false;
  KEVENT idle_;  // one command at a time
};

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

}  // namespace storage::usbstor
