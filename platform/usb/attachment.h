// Private to platform/usb: one plugged device with its physical device
// object, its configuration and the transfers the bus holds for it.
#pragma once

#include <usbdlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "usb/bus.h"

namespace usb {

struct PipeState {
  UCHAR endpoint = 0;
  USBD_PIPE_TYPE type = UsbdPipeTypeBulk;
  USHORT maxPacket = 0;
  ULONG maxTransfer = 0;  // as the client asked at select configuration
};

struct InterfaceState {
  UCHAR number = 0;
  UCHAR alternate = 0;
};

struct Configuration {
  UCHAR value = 0;
  std::vector<std::unique_ptr<InterfaceState>> interfaces;
  std::vector<std::unique_ptr<PipeState>> pipes;
};

// What the transfer does on the wire.
enum class TransferKind { Bulk, Control, SelectConfiguration, ResetPort };

struct Transfer {
  TransferKind kind = TransferKind::Bulk;
  PIRP irp = nullptr;
  PURB urb = nullptr;       // null for a port reset
  PipeState* pipe = nullptr;  // bulk transfers
  usb::SetupPacket setup{};   // control transfers
  std::unique_ptr<Configuration> configuration;  // select configuration; null: deconfigure
  bool inFlight = false;    // the device has answered; completion is posted
  std::uint64_t post = 0;
  // The outcome, applied at completion.
  NTSTATUS status = STATUS_SUCCESS;
  USBD_STATUS usbdStatus = USBD_STATUS_SUCCESS;
  ULONG length = 0;
};

// The physical device object's extension.
struct PdoExtension {
  static constexpr ULONG kMagic = 0x50425355;  // "USBP"
  ULONG magic = kMagic;
  Attachment* attachment = nullptr;
};

class Attachment {
 public:
  Attachment(Bus& bus, std::uint64_t id, int port, std::shared_ptr<usb::UsbDevice> device)
      : bus(bus), id(id), port(port), device(std::move(device)) {}

  Bus& bus;
  const std::uint64_t id;
  const int port;
  std::shared_ptr<usb::UsbDevice> device;
  PDEVICE_OBJECT pdo = nullptr;
  bool gone = false;
  std::unique_ptr<Configuration> active;
  std::vector<Transfer*> transfers;  // in submission order
  WORK_QUEUE_ITEM removalWork{};
  DEVICE_POWER_STATE power = PowerDeviceD0;

  // --- PDO dispatch (pdo.cpp)
  static NTSTATUS dispatchPnp(PDEVICE_OBJECT device, PIRP irp);
  static NTSTATUS dispatchPower(PDEVICE_OBJECT device, PIRP irp);
  static NTSTATUS dispatchInternal(PDEVICE_OBJECT device, PIRP irp);
  static NTSTATUS dispatchOther(PDEVICE_OBJECT device, PIRP irp);
  static Attachment* of(PDEVICE_OBJECT device);

  // --- transfers (transfers.cpp)
  NTSTATUS submitUrb(PIRP irp, PURB urb);
  NTSTATUS resetPort(PIRP irp);
  // Completes every transfer held for the device with this outcome.
  void failAll(NTSTATUS status, USBD_STATUS usbdStatus);
  // The device is gone: transfers fail, the PnP manager is told.
  void pull();

  PipeState* findPipe(USBD_PIPE_HANDLE handle) const;

 private:
  NTSTATUS start(Transfer* t);
  // Calls the device for a transfer that is not in flight; false: NAK'd.
  bool attempt(Transfer* t);
  void retryPending();
  void finish(Transfer* t);
  void fail(Transfer* t, NTSTATUS status, USBD_STATUS usbdStatus);
  void complete(Transfer* t);
  NTSTATUS completeNow(PIRP irp, PURB urb, NTSTATUS status, USBD_STATUS usbdStatus);
  NTSTATUS prepareConfiguration(PURB urb, Transfer& t, USBD_STATUS* usbdStatus);
  void schedule(Transfer* t, machine::Time due);
  bool holds(const Transfer* t) const;
  static VOID cancelRoutine(PDEVICE_OBJECT device, PIRP irp);
  void reportRemoval();
};

// One trace line from the bus.
void trace(const std::string& line);

}  // namespace usb
