/*
 * A driver for the simulated machine that plays the player's side of the USB link. DriverEntry
 * creates one device object for each name in State. A write is logged, completed and then passed
 * to the device's firmware callback, which may reply through Device::answer. A reply goes to the
 * oldest waiting read, or is queued until a read arrives. Control requests are served from the
 * fields of Device, which tests set to choose values and failures.
 */
#include "tests/devlib/fake_player_driver.h"

#include <algorithm>
#include <cstring>

#include "devlib/VqMp3.h"
#include "nt/pnp_manager.h"

namespace fake_player {

namespace {

// The device extension holds only a pointer to the Device, stored there by DriverEntry, hence the
// double dereference.
Device& of(PDEVICE_OBJECT object) { return **static_cast<Device**>(object->DeviceExtension); }

// Once completed, the IRP no longer belongs to the driver, so the status is handed back for
// callers to return instead of being read from the IRP.
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// The devices use direct I/O, so the data is reached through the MDL. A zero-length transfer has
// none and gives null.
UCHAR* dataOf(PIRP irp) {
  return irp->MdlAddress ? static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
                         : nullptr;
}

// Hands the oldest answer to the read; false when there is none.
bool serve(Device& d, PIRP irp) {
  if (d.answers.empty()) return false;
  Bytes bytes = std::move(d.answers.front());
  d.answers.pop_front();
  ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
  // The answer has already left the queue, so what does not fit is lost: a 3-byte read of a
  // 64-byte answer drops the other 61.
  ULONG n = std::min<ULONG>(length, static_cast<ULONG>(bytes.size()));
  if (n) std::memcpy(dataOf(irp), bytes.data(), n);
  complete(irp, STATUS_SUCCESS, n);
  return true;
}

// A cancel routine is entered with the cancel spin lock held and has to release it. The IRP leaves
// the list before it is completed, so that a later answer can't complete it a second time.
VOID cancelRead(PDEVICE_OBJECT object, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  auto& pending = of(object).pendingReads;
  pending.erase(std::remove(pending.begin(), pending.end(), irp), pending.end());
  complete(irp, STATUS_CANCELLED);
}

NTSTATUS onCreateClose(PDEVICE_OBJECT object, PIRP irp) {
  if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE) ++of(object).creates;
  return complete(irp, STATUS_SUCCESS);
}

NTSTATUS onRead(PDEVICE_OBJECT object, PIRP irp) {
  Device& d = of(object);
  ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
  d.transfers.push_back({false, length, {}, machine::Machine::current().now()});
  // A new read is served at once only if no older one is waiting, which keeps answers in the order
  // of the reads.
  if (d.pendingReads.empty() && serve(d, irp)) return STATUS_SUCCESS;
  IoMarkIrpPending(irp);
  // Without a cancel routine, a cancelled read stays pending until an answer comes, which lets a
  // test play a driver that ignores cancels.
  if (d.honoursCancel) IoSetCancelRoutine(irp, cancelRead);
  d.pendingReads.push_back(irp);
  return STATUS_PENDING;
}

NTSTATUS onWrite(PDEVICE_OBJECT object, PIRP irp) {
  Device& d = of(object);
  ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
  UCHAR* data = dataOf(irp);
  // Copied before completion, because the caller's buffer may not be touched afterwards, and the
  // firmware still needs the bytes.
  Bytes bytes = data ? Bytes(data, data + length) : Bytes{};
  d.transfers.push_back({true, length, bytes, machine::Machine::current().now()});
  complete(irp, STATUS_SUCCESS, length);
  if (d.firmware) d.firmware(d, bytes);
  return STATUS_SUCCESS;
}

NTSTATUS onControl(PDEVICE_OBJECT object, PIRP irp) {
  Device& d = of(object);
  auto& p = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
  auto* buffer = static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer);
  // Replies with a single ULONG. A scripted failure is checked before the buffer size, so it wins
  // even when the buffer is too small.
  auto word = [&](bool fail, ULONG value) {
    if (fail) return complete(irp, STATUS_UNSUCCESSFUL);
    if (p.OutputBufferLength < 4) return complete(irp, STATUS_BUFFER_TOO_SMALL);
    buffer[0] = value;
    return complete(irp, STATUS_SUCCESS, 4);
  };
  switch (p.IoControlCode) {
    case IOCTL_GET_STATUS:
      if (d.failGetStatus) return complete(irp, STATUS_UNSUCCESSFUL);
      if (p.OutputBufferLength < 16) return complete(irp, STATUS_BUFFER_TOO_SMALL);
      std::memcpy(buffer, d.record, sizeof d.record);
      // The fourth ULONG reads back as 0 whatever was last set.
      buffer[3] = 0;
      return complete(irp, STATUS_SUCCESS, 16);
    case IOCTL_SET_STATUS:
      ++d.setStatusCalls;
      if (d.failSetStatus) return complete(irp, STATUS_UNSUCCESSFUL);
      if (p.InputBufferLength < 16) return complete(irp, STATUS_INVALID_PARAMETER);
      std::memcpy(d.record, buffer, sizeof d.record);
      return complete(irp, STATUS_SUCCESS);
    case IOCTL_RECONFIGURE:
      d.reconfigureTimes.push_back(machine::Machine::current().now());
      // Counts down, so a value of 2 fails the first two attempts and lets the third succeed; the
      // time of each attempt is logged either way.
      if (d.reconfigureFailures > 0) {
        --d.reconfigureFailures;
        return complete(irp, STATUS_UNSUCCESSFUL);
      }
      return complete(irp, STATUS_SUCCESS);
    case IOCTL_GET_DEVICE_VERSION: return word(d.failDeviceVersion, d.deviceVersion);
    case IOCTL_GET_CHIP_ID: return word(d.failChipId, d.chipId);
    case IOCTL_GET_DEVICE_STATUS:
      // An empty deviceStatus plays a driver that reports success but returns no bytes.
      if (!d.failDeviceStatus && !d.deviceStatus) return complete(irp, STATUS_SUCCESS, 0);
      // The argument is evaluated even when the call is to fail, so an empty status needs the
      // fallback value.
      return word(d.failDeviceStatus, d.deviceStatus.value_or(0));
    default: return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_CREATE] = onCreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = onCreateClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = onCreateClose;
  driver->MajorFunction[IRP_MJ_READ] = onRead;
  driver->MajorFunction[IRP_MJ_WRITE] = onWrite;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = onControl;
  for (const std::string& name : state().names) {
    // The address of this element goes into the device extension below, so it must not move when
    // further devices are added.
    Device& d = state().devices.emplace_back();
    d.name = name;
    std::u16string deviceName = u"\\Device\\" + std::u16string(name.begin(), name.end());
    std::u16string linkName = u"\\DosDevices\\" + std::u16string(name.begin(), name.end());
    UNICODE_STRING dn, ln;
    RtlInitUnicodeString(&dn, deviceName.c_str());
    RtlInitUnicodeString(&ln, linkName.c_str());
    NTSTATUS status = IoCreateDevice(driver, sizeof(Device*), &dn, FILE_DEVICE_UNKNOWN, 0, FALSE, &d.object);
    if (!NT_SUCCESS(status)) return status;
    *static_cast<Device**>(d.object->DeviceExtension) = &d;
    IoCreateSymbolicLink(&ln, &dn);
    // This makes reads and writes arrive with an MDL, which dataOf depends on.
    d.object->Flags |= DO_DIRECT_IO;
    d.object->Flags &= ~DO_DEVICE_INITIALIZING;
  }
  return STATUS_SUCCESS;
}

// Writes the low 24 bits of each word, lowest byte first: 0x210 becomes 10 02 00.
Bytes word24(const std::vector<ULONG>& words) {
  Bytes b;
  for (ULONG w : words)
    for (int i = 0; i < 3; ++i) b.push_back(static_cast<UCHAR>(w >> (8 * i)));
  return b;
}

Bytes packetOf(Bytes b) {
  // Pads with zeros to whole 64-byte packets: 5 bytes become 64, and 64 stay 64.
  b.resize((b.size() + 63) / 64 * 64, 0);
  return b;
}

}  // namespace

State& state() { return machine::Machine::current().service<State>(); }

Device* device(const std::string& name) {
  for (Device& d : state().devices)
    if (d.name == name) return &d;
  return nullptr;
}

void Device::answer(Bytes bytes) {
  answers.push_back(std::move(bytes));
  if (pendingReads.empty()) return;
  // A cancel runs at once on this machine, so a listed read is not being cancelled.
  PIRP irp = pendingReads.front();
  // The cancel routine is taken off before the IRP is completed, and the IRP leaves the list, so
  // neither a cancel nor the next answer can reach it again.
  IoSetCancelRoutine(irp, nullptr);
  pendingReads.pop_front();
  serve(*this, irp);
}

std::size_t Device::reads() const {
  return static_cast<std::size_t>(std::count_if(transfers.begin(), transfers.end(), [](auto& t) { return !t.isWrite; }));
}
std::size_t Device::writes() const { return transfers.size() - reads(); }
// Needs at least one logged read, as there is nothing to refer to otherwise.
const Transfer& Device::lastRead() const {
  auto it = std::find_if(transfers.rbegin(), transfers.rend(), [](auto& t) { return !t.isWrite; });
  return *it;
}

void Install(const std::vector<std::string>& names) {
  // Must come before the load, since DriverEntry reads the names while the driver loads.
  state().names = names;
  nt::registerDriver("FakePlayer", DriverEntry);
  nt::loadDriver("FakePlayer");
}

// The returned callback keeps the pointer, so the PlayerAnswers must outlive the device's use of
// it. Packets that are muted, shorter than 3 bytes or of an unknown opcode get no reply, and the
// read waits.
std::function<void(Device&, const Bytes&)> Firmware(const PlayerAnswers* a) {
  return [a](Device& d, const Bytes& packet) {
    if (a->silent || packet.size() < 3) return;
    const UCHAR opcode = packet[0], commandClass = packet[1];
    if (commandClass == 0 && std::count(a->unanswered.begin(), a->unanswered.end(), opcode)) return;
    if (commandClass == 0 && opcode == 0x03) {
      // The entry count comes first, then type and value for each entry: one entry {1, 0x101} is
      // sent as the words 1, 1, 0x101.
      std::vector<ULONG> words{static_cast<ULONG>(a->infoTable.size())};
      for (auto [type, value] : a->infoTable) words.insert(words.end(), {type, value});
      d.answer(packetOf(word24(words)));
    } else if (commandClass == 0 && opcode == 0x0A) {
      d.answer(packetOf(word24({a->powerStatus})));
    } else if (commandClass == 0 && opcode == 0x0C) {
      d.answer(packetOf(word24({a->chipRevision})));
    } else if (commandClass == 1 && opcode == 0x06) {
      // The status takes a whole 3-byte word, which puts the maker at byte 3 and the device code
      // at byte 4.
      Bytes b = word24({a->flashIdStatus});
      b.push_back(a->maker);
      b.push_back(a->deviceCode);
      d.answer(packetOf(b));
    }
  };
}

}  // namespace fake_player
