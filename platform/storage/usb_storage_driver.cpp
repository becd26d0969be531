// The USB mass-storage class driver: driver entry, its function device on
// the USB device's stack, start (configuration and pipes, then the disk
// class), removal and power.
#include <windows.h>

#include <cstring>
#include <map>
#include <vector>

#include "nt/pnp_manager.h"
#include "platform/storage/disk.h"
#include "platform/storage/usb_storage.h"
#include "win32/registry.h"

namespace storage::usbstor {

namespace {

// A function driver that turns a started USB device into a disk target. addDevice puts a device
// object on the stack and files its record in the machine's map, where the dispatch routines look
// it up by device object. The start request then goes to the lower drivers first, after which the
// driver selects a configuration, picks two bulk pipes and offers a BulkOnlyTarget built on them
// to the disk class. Removal runs the other way: the target is marked gone and detached before the
// device leaves the stack.
struct Device {
  PDEVICE_OBJECT self = nullptr;
  PDEVICE_OBJECT lower = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  // Null until a start has configured the device; the disk class is handed the same shared
  // pointer.
  std::shared_ptr<BulkOnlyTarget> target;
};

// The driver's devices belong to the machine, so that a machine taken down
// with a device still plugged in leaves nothing behind.
struct Devices {
  explicit Devices(machine::Machine&) {}
  std::map<PDEVICE_OBJECT, std::unique_ptr<Device>> all;
};

Devices& devices() { return machine::Machine::current().service<Devices>(); }

// Throws std::out_of_range for a device object not in the map, so addDevice must file the record
// before requests arrive and removal must erase it last.
Device& deviceOf(PDEVICE_OBJECT d) { return *devices().all.at(d); }

void trace(const std::string& text) { machine::Machine::current().trace().write("USBSTOR: " + text + "\n"); }

// Returning STATUS_MORE_PROCESSING_REQUIRED halts completion here, so the IRP still belongs to
// this driver when the waiter wakes and must be completed again.
NTSTATUS signalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down and waits for it to come back.
NTSTATUS forwardAndWait(Device& d, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, signalDone, &done, TRUE, TRUE, TRUE);
  // Without STATUS_PENDING the completion routine has already run, so there is nothing to wait
  // for.
  if (IoCallDriver(d.lower, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

NTSTATUS passDown(Device& d, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(d.lower, irp);
}

NTSTATUS complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Sends one URB and blocks, with no time limit, until it is done. The result is the IRP's status;
// the URB's own Hdr.Status is not looked at.
NTSTATUS submitUrb(Device& d, PURB urb) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK io{};
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, d.lower, nullptr, 0, nullptr, 0, TRUE,
                                           &done, &io);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  // The USB stack reads the block from this field of its own stack location (URB_FROM_IRP), hence
  // the next location and not the current one.
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
  NTSTATUS status = IoCallDriver(d.lower, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // The I/O manager frees this IRP on completion, so the final status is taken from the status
    // block.
    status = io.Status;
  }
  return status;
}

std::string narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// Joins device id and instance id with a backslash; an empty instance id becomes "0". The result
// serves both as the registry path below Enum and as the target's portInstance.
std::string instancePathOf(PDEVICE_OBJECT pdo) {
  auto* node = nt::pnp::nodeOf(pdo);
  if (!node) return "USB\\UNKNOWN\\0";
  const auto& id = nt::pnp::identityOf(node);
  return narrow(id.deviceId) + "\\" + (id.instanceId.empty() ? std::string("0") : narrow(id.instanceId));
}

// The OS's record of the USB device itself: its class and service.
void recordUsbDevice(PDEVICE_OBJECT pdo) {
  namespace reg = win32::registry;
  auto* node = nt::pnp::nodeOf(pdo);
  if (!node) return;
  const auto& id = nt::pnp::identityOf(node);
  bool nt = machine::isNtFamily(machine::Machine::current().os());
  auto key = reg::tree().create(reg::tree().root(reg::Root::LocalMachine),
                                std::string(nt ? "SYSTEM\\CurrentControlSet\\Enum\\" : "Enum\\") + instancePathOf(pdo));
  auto text = [&](const char* name, const std::string& value) {
    std::vector<BYTE> data(value.begin(), value.end());
    data.push_back(0);
    key->setValue(name, REG_SZ, data);
  };
  // REG_MULTI_SZ layout: each string ends in a zero and one more zero ends the list, so "A", "BC"
  // is stored as 41 00 42 43 00 00. Characters are cut to their low byte.
  auto multi = [&](const char* name, const std::vector<std::u16string>& list) {
    std::vector<BYTE> data;
    for (auto& s : list) {
      for (char16_t c : s) data.push_back(static_cast<BYTE>(c));
      data.push_back(0);
    }
    data.push_back(0);
    key->setValue(name, REG_MULTI_SZ, data);
  };
  text("DeviceDesc", "USB Mass Storage Device");
  multi("HardwareID", id.hardwareIds);
  multi("CompatibleIDs", id.compatibleIds);
  text("Class", "USB");
  text("ClassGUID", nt ? "{36FC9E60-C465-11CF-8056-444553540000}" : "{36fc9e60-c465-11cf-8056-444553540000}");
  text("Service", kServiceName);
  text("Mfg", "Compatible USB storage device");
}

// Configuration 1; the interface of the bulk-only SCSI class and its two
// bulk pipes.
NTSTATUS configure(Device& d, USBD_PIPE_HANDLE* in, USBD_PIPE_HANDLE* out, UCHAR* interfaceNumber) {
  USB_CONFIGURATION_DESCRIPTOR head{};
  _URB_CONTROL_DESCRIPTOR_REQUEST urb;
  UsbBuildGetDescriptorRequest(reinterpret_cast<PURB>(&urb), sizeof urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0,
                               &head, nullptr, sizeof head, nullptr);
  NTSTATUS status = submitUrb(d, reinterpret_cast<PURB>(&urb));
  if (!NT_SUCCESS(status)) return status;
  // The first read fetches just the fixed header to learn the full length, e.g. 9 + 9 + 7 + 7 = 32
  // bytes for one interface with two endpoints; the second read fetches it all.
  std::vector<UCHAR> all(head.wTotalLength);
  if (all.size() < sizeof head) return STATUS_DEVICE_CONFIGURATION_ERROR;
  UsbBuildGetDescriptorRequest(reinterpret_cast<PURB>(&urb), sizeof urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0,
                               all.data(), nullptr, static_cast<ULONG>(all.size()), nullptr);
  status = submitUrb(d, reinterpret_cast<PURB>(&urb));
  if (!NT_SUCCESS(status)) return status;
  auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(all.data());
  // The two -1 arguments accept any interface number and alternate setting; only class, subclass
  // and protocol must match.
  PUSB_INTERFACE_DESCRIPTOR interface = USBD_ParseConfigurationDescriptorEx(config, config, -1, -1, 0x08, 0x06, 0x50);
  if (!interface) return STATUS_DEVICE_CONFIGURATION_ERROR;
  USBD_INTERFACE_LIST_ENTRY list[2] = {{interface, nullptr}, {nullptr, nullptr}};
  PURB select = USBD_CreateConfigurationRequestEx(config, list);
  if (!select) return STATUS_INSUFFICIENT_RESOURCES;
  // Creating the request pointed list[0].Interface at the record inside it. The limit of 64 KiB
  // per transfer has to be set there before the request is submitted.
  for (ULONG i = 0; i < list[0].Interface->NumberOfPipes; ++i)
    list[0].Interface->Pipes[i].MaximumTransferSize = 0x10000;
  status = submitUrb(d, select);
  if (!NT_SUCCESS(status)) {
    ExFreePool(select);
    return status;
  }
  *in = *out = nullptr;
  for (ULONG i = 0; i < list[0].Interface->NumberOfPipes; ++i) {
    const USBD_PIPE_INFORMATION& p = list[0].Interface->Pipes[i];
    if (p.PipeType != UsbdPipeTypeBulk) continue;
    // Bit 7 of the address gives the direction: 0x81 is an in endpoint, 0x02 an out endpoint. The
    // first bulk pipe each way wins.
    if (p.EndpointAddress & 0x80) {
      if (!*in) *in = p.PipeHandle;
    } else if (!*out) {
      *out = p.PipeHandle;
    }
  }
  *interfaceNumber = interface->bInterfaceNumber;
  // The pipe records live inside this block, so the handles are copied out before it is freed.
  ExFreePool(select);
  return *in && *out ? STATUS_SUCCESS : STATUS_DEVICE_CONFIGURATION_ERROR;
}

// The lower drivers must have started the device before it can be configured. Since forwardAndWait
// halted the IRP's completion, it is completed here on success and failure alike. A failed
// configuration fails the start.
NTSTATUS start(Device& d, PIRP irp) {
  NTSTATUS status = forwardAndWait(d, irp);
  if (NT_SUCCESS(status)) {
    USBD_PIPE_HANDLE in, out;
    UCHAR interfaceNumber = 0;
    status = configure(d, &in, &out, &interfaceNumber);
    if (NT_SUCCESS(status)) {
      recordUsbDevice(d.pdo);
      auto& disks = DiskClass::of(machine::Machine::current());
      ScsiAddress address{disks.allocatePortNumber(), 0, 0, 0};
      d.target = std::make_shared<BulkOnlyTarget>(d.lower, in, out, interfaceNumber, address, instancePathOf(d.pdo));
      NTSTATUS found;
      // A device that is no disk still starts; it just has no disk.
      if (!disks.attach(d.target, &found)) trace("no disk on " + instancePathOf(d.pdo));
    } else {
      trace("no bulk-only interface on " + instancePathOf(d.pdo));
    }
  }
  return complete(irp, status);
}

// Does nothing if start never made a target. The pointer is kept, so a surprise removal followed
// by a remove request detaches the same target twice.
void dropDisk(Device& d) {
  if (!d.target) return;
  d.target->gone();
  DiskClass::of(machine::Machine::current()).detach(d.target.get());
}

NTSTATUS dispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  Device& d = deviceOf(device);
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: return start(d, irp);
    case IRP_MN_SURPRISE_REMOVAL:
      dropDisk(d);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return passDown(d, irp);
    case IRP_MN_REMOVE_DEVICE: {
      dropDisk(d);
      irp->IoStatus.Status = STATUS_SUCCESS;
      // The status is kept in a local because the IRP may no longer be touched once passed down.
      // Erasing the record ends the life of d, so d.lower is used before that.
      NTSTATUS status = passDown(d, irp);
      IoDetachDevice(d.lower);
      devices().all.erase(device);
      IoDeleteDevice(device);
      return status;
    }
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE: irp->IoStatus.Status = STATUS_SUCCESS; return passDown(d, irp);
    default: return passDown(d, irp);
  }
}

NTSTATUS dispatchPower(PDEVICE_OBJECT device, PIRP irp) {
  // Must run while this driver's stack location is still the current one, so it comes before the
  // skip.
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(deviceOf(device).lower, irp);
}

NTSTATUS dispatchOther(PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_INVALID_DEVICE_REQUEST); }

NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT self = nullptr;
  NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_MASS_STORAGE, 0, FALSE, &self);
  if (!NT_SUCCESS(status)) return status;
  auto d = std::make_unique<Device>();
  d->self = self;
  d->pdo = pdo;
  // The device directly below may be a filter and not the pdo itself, so requests go to lower
  // while pdo serves to look up identity.
  d->lower = IoAttachDeviceToDeviceStack(self, pdo);
  if (!d->lower) {
    IoDeleteDevice(self);
    return STATUS_NO_SUCH_DEVICE;
  }
  devices().all[self] = std::move(d);
  self->Flags |= DO_POWER_PAGABLE;
  // Until this flag is cleared, no other device can attach above this one.
  self->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  // Fills every slot first, so the PnP and power entries must be set after the loop.
  for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = dispatchOther;
  driver->MajorFunction[IRP_MJ_PNP] = dispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = dispatchPower;
  driver->DriverExtension->AddDevice = addDevice;
  return STATUS_SUCCESS;
}

}  // namespace storage::usbstor
