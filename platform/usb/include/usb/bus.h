// The USB bus of the machine: ports into which devices are plugged. Each
// plugged device gets a physical device object that the PnP manager builds
// a stack on (its hardware ids pick the driver), and that object serves the
// USB stack's internal I/O controls:
// - URBs complete asynchronously, on the machine's system thread at
//   DISPATCH_LEVEL, when the device's duration for the transaction is over;
// - a bulk transfer that the device NAKs stays pending until the device has
//   data (it is tried again after each later transaction with the device) or
//   until it is cancelled (STATUS_CANCELLED, USBD_STATUS_CANCELED);
// - a stall fails the transfer with USBD_STATUS_STALL_PID;
// - when the device is gone every pending transfer fails with
//   STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, and the PnP
//   manager hears of the surprise removal.
//
// Fault points: "usb.transfer" fails a transfer (USBD_STATUS_DEV_NOT_RESPONDING)
// or delays its completion by the armed delay; "usb.unplug" pulls the device
// out as the transfer starts.
#pragma once

#include <wdm.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "nt/pnp_manager.h"
#include "platform/machine/machine.h"
#include "usb/device_side.h"

namespace usb {

class Attachment;

class Bus {
 public:
  static constexpr int kPorts = 16;

  explicit Bus(machine::Machine& machine);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // The machine's bus.
  static Bus& of(machine::Machine& machine) { return machine.service<Bus>(); }

  // Plugs a device in: makes its physical device object and reports it,
  // with the device's ids, to the PnP manager, which loads the driver and
  // starts the stack before this returns. The device stays unconfigured
  // until its driver selects a configuration. Call at PASSIVE_LEVEL from a
  // machine thread. Answers the device node, or null when the port is taken
  // or out of range.
  nt::pnp::DeviceNode* plug(int port, std::shared_ptr<usb::UsbDevice> device);
  // A device may also ask to come back as another device (device_side.h):
  // at the time it names, the bus removes it as for unplug() and plugs it in
  // again on the same port, on the kernel's worker thread.
  //
  // Pulls the device out: pending transfers fail, the device is told, the
  // PnP manager removes the stack (at once on the 9x family; on the NT
  // family once the last handle is closed). From a machine thread at
  // PASSIVE_LEVEL the removal runs before this returns; from elsewhere it
  // runs on the kernel's worker thread.
  void unplug(int port);

  bool plugged(int port) const;
  PDEVICE_OBJECT pdo(int port) const;
  nt::pnp::DeviceNode* node(int port) const;
  // Transfers the bus holds for the device: NAK'd ones and those in flight.
  std::size_t pendingTransfers(int port) const;
  // The configuration value the bus last set on the device (0: unconfigured).
  UCHAR configuration(int port) const;

 private:
  friend class Attachment;
  Attachment* at(int port) const;
  // The device of attachment `id` leaves and comes back (worker thread).
  void reconnect(std::uint64_t id);

  machine::Machine& machine_;
  PDRIVER_OBJECT driver_ = nullptr;
  ULONG nextPdoNumber_ = 0;
  std::uint64_t nextId_ = 1;
  // Every device whose physical device object exists, plugged or not.
  std::map<std::uint64_t, std::unique_ptr<Attachment>> live_;
  std::map<int, Attachment*> ports_;
};

}  // namespace usb
