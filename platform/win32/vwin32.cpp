// VWIN32: the "\\.\vwin32" device of Windows 95, 98 and Me and the two DOS
// calls the system makes through it.
#include <wdm.h>

#include <cctype>
#include <cstring>
#include <map>

#include "nt/pnp_manager.h"
#include "win32/volumes.h"
#include "win32/vwin32.h"

namespace win32 {

namespace {

// Carries DOS calls, packed as a block of registers, from a device control request to the volume
// code and back. dispatchControl copies the block in, picks a handler by control code, and writes
// the block back with the outcome. Registers hold 32-bit addresses, so a caller must first record
// its pointers with flatAddress; the handlers turn them back through the same per-machine map and
// refuse unknown ones.
struct FlatAddresses {
  explicit FlatAddresses(machine::Machine&) {}
  std::map<ULONG, void*> pointers;
};

FlatAddresses& flat() { return machine::Machine::current().service<FlatAddresses>(); }

}  // namespace

// Returns the low 32 bits of the pointer and remembers the full pointer under them. Recording
// another pointer with the same low bits replaces the earlier entry. Null gives 0 and is not
// recorded.
ULONG flatAddress(const void* p) {
  auto address = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(p));
  if (p) flat().pointers[address] = const_cast<void*>(p);
  return address;
}

// Works for exact recorded addresses only: an address a few bytes inside a recorded block is not
// found and gives null.
void* pointerOfFlatAddress(ULONG address) {
  auto& m = flat().pointers;
  auto it = m.find(address);
  return it == m.end() ? nullptr : it->second;
}

}  // namespace win32

namespace win32::vwin32 {

namespace {

constexpr DWORD kDosInvalidFunction = 0x01;
constexpr DWORD kDosInvalidDrive = 0x0F;
constexpr DWORD kDosAccessDenied = 0x05;
constexpr DWORD kDosInvalidData = 0x0D;

void trace(const std::string& text) { machine::Machine::current().trace().write("VWIN32: " + text + "\n"); }

bool win95() { return machine::Machine::current().os() == machine::OsVersion::Win95; }

// Drive 1 is A:.
std::optional<char> letterOf(DWORD driveNumber) {
  // Only the low byte counts. 0 is refused rather than taken as the current drive, and 3 gives
  // 'C'.
  UCHAR n = static_cast<UCHAR>(driveNumber);
  if (n < 1 || n > 26) return std::nullopt;
  return static_cast<char>('A' + n - 1);
}

// Int 21h 440Dh: CH the category, CL the minor code, BL the drive.
DWORD blockDeviceIoctl(DIOC_REGISTERS& r) {
  if ((r.reg_EAX & 0xFFFF) != 0x440D) {
    trace("Int 21h function " + std::to_string(r.reg_EAX & 0xFFFF) + " is not kept");
    return kDosInvalidFunction;
  }
  UCHAR category = static_cast<UCHAR>(r.reg_ECX >> 8);
  UCHAR minor = static_cast<UCHAR>(r.reg_ECX);
  // The FAT32-aware category came with Windows 95 OSR2.
  if (category != 0x08 && !(category == 0x48 && !win95())) return kDosInvalidFunction;
  auto letter = letterOf(r.reg_EBX & 0xFF);
  if (!letter) return kDosInvalidDrive;
  switch (minor) {
    case 0x4A:
      return volumes::lockLogicalVolume(*letter, static_cast<UCHAR>(r.reg_EBX >> 8), static_cast<WORD>(r.reg_EDX));
    case 0x6A: return volumes::unlockLogicalVolume(*letter);
    case 0x48: {
      // Media lock and eject exist only in category 08h; the volume lock and unlock above accept
      // both categories.
      if (category != 0x08) return kDosInvalidFunction;
      auto* block = static_cast<UCHAR*>(pointerOfFlatAddress(r.reg_EDX));
      if (!block) return kDosInvalidData;
      // Byte 0 of the caller's block is the operation and byte 1 receives the lock count.
      return volumes::lockRemovableMedia(*letter, block[0], &block[1]);
    }
    case 0x49:
      if (category != 0x08) return kDosInvalidFunction;
      return volumes::ejectRemovableMedia(*letter);
    default:
      trace("440Dh minor code " + std::to_string(minor) + " is not kept");
      return kDosInvalidFunction;
  }
}

// Int 21h 7305h: ECX FFFFh, DL the drive, EBX the packet, SI bit 0 write.
DWORD absoluteSectors(DIOC_REGISTERS& r) {
  if ((r.reg_EAX & 0xFFFF) != 0x7305 || (r.reg_ECX & 0xFFFF) != 0xFFFF) {
    trace("Int 21h function " + std::to_string(r.reg_EAX & 0xFFFF) + " is not kept");
    return kDosInvalidFunction;
  }
  auto letter = letterOf(r.reg_EDX & 0xFF);
  if (!letter) return kDosInvalidDrive;
  auto* packet = static_cast<DISKIO*>(pointerOfFlatAddress(r.reg_EBX));
  if (!packet) return kDosInvalidData;
  DISKIO io;
  std::memcpy(&io, packet, sizeof io);
  // The packet holds a flat address too, so the data buffer must be recorded separately from the
  // packet. An unknown buffer is tolerated only when no sectors are asked for.
  void* buffer = pointerOfFlatAddress(io.diBuffer);
  if (!buffer && io.diSectors) return kDosInvalidData;
  bool write = r.reg_ESI & 1;
  return write ? volumes::writeVolumeSectors(*letter, io.diStartSector, io.diSectors, buffer)
               : volumes::readVolumeSectors(*letter, io.diStartSector, io.diSectors, buffer);
}

// Returns the status from its argument, because the IRP must not be touched after
// IoCompleteRequest.
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS dispatchOpenClose(PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS, 0); }

NTSTATUS dispatchControl(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
  if (code != VWIN32_DIOC_DOS_IOCTL && code != VWIN32_DIOC_DOS_DRIVEINFO) {
    trace("control " + std::to_string(code) + " is not kept");
    return complete(irp, STATUS_NOT_IMPLEMENTED, 0);
  }
  // The output is a full register block as well, written through the MDL, so both lengths and the
  // MDL are checked before anything is copied.
  if (s->Parameters.DeviceIoControl.InputBufferLength < sizeof(DIOC_REGISTERS) ||
      s->Parameters.DeviceIoControl.OutputBufferLength < sizeof(DIOC_REGISTERS) || !irp->MdlAddress)
    return complete(irp, STATUS_INVALID_PARAMETER, 0);
  DIOC_REGISTERS r;
  std::memcpy(&r, irp->AssociatedIrp.SystemBuffer, sizeof r);
  DWORD error = code == VWIN32_DIOC_DOS_IOCTL ? blockDeviceIoctl(r) : absoluteSectors(r);
  // A DOS failure is not a failed request: the IRP still completes with success, and the caller
  // must look at the carry flag, with the error code in EAX. On success EAX keeps its incoming
  // value.
  if (error) {
    r.reg_Flags |= CARRY_FLAG;
    r.reg_EAX = error;
  } else {
    r.reg_Flags &= ~DWORD{CARRY_FLAG};
  }
  std::memcpy(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority), &r, sizeof r);
  return complete(irp, STATUS_SUCCESS, sizeof r);
}

}  // namespace

// Creates the device once per machine and does nothing on the NT family. The flag is set before
// creation, so a failed attempt is not repeated.
void install() {
  if (machine::isNtFamily(machine::Machine::current().os())) return;
  struct Installed {
    explicit Installed(machine::Machine&) {}
    bool done = false;
  };
  auto& installed = machine::Machine::current().service<Installed>();
  if (installed.done) return;
  installed.done = true;
  PDRIVER_OBJECT driver = nt::createDriverObject("VWIN32");
  driver->MajorFunction[IRP_MJ_CREATE] = dispatchOpenClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = dispatchOpenClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = dispatchOpenClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatchControl;
  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, u"\\Device\\VWIN32");
  RtlInitUnicodeString(&link, u"\\DosDevices\\VWIN32");
  PDEVICE_OBJECT device = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device))) return;
  // A device made outside DriverEntry must clear this flag itself before it can be opened.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  (void)IoCreateSymbolicLink(&link, &name);
}

}  // namespace win32::vwin32
