// Private to platform/nt: the per-machine kernel state the source files
// share, the IRQL of the running thread, and the kernel-check helper.
#pragma once

#include <wdm.h>

#include "nt/kernel_checks.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine/machine.h"

namespace nt::detail {

// The running thread's IRQL: PASSIVE_LEVEL in machine threads, raised by
// spin locks and while DPCs and timer expiries run on the system thread.
KIRQL& currentIrql();

// Records a call the platform forbids; aborts unless tests turned that off.
// The caller then refuses the call.
void kernelCheckFailed(const char* call, const std::string& why);
// True (after recording the failure) when the IRQL is above `highest`.
bool irqlAbove(const char* call, KIRQL highest);

// One trace line from the kernel.
void trace(const std::string& line);

machine::Machine& theMachine();

// System time of machine time 0: 2001-01-01 00:00 UTC.
constexpr ULONGLONG kBootSystemTime = 126227808000000000ull;

// --- objects
enum class ObjectKind { Driver, Device, File };

struct FileObjectInfo {
  LONG references = 1;
  bool cleanedUp = false;
  std::u16string fileName;
};

struct DeviceObjectInfo {
  PDEVICE_OBJECT attachedTo = nullptr;  // the device below this one
  bool deletePending = false;
  std::u16string name;                  // full name, "\Device\..." or empty
  std::vector<UCHAR> devnodeRecord;     // the 9x configuration manager's record
  LONG openFiles = 0;
};

struct DriverInfo {
  std::string name;
  std::u16string driverName;   // "\Driver\<name>"
  std::u16string serviceKey;   // "\Registry\Machine\System\CurrentControlSet\Services\<name>"
  PDRIVER_INITIALIZE entry = nullptr;
};

class Objects {
 public:
  explicit Objects(machine::Machine&) {}
  ~Objects();

  std::map<PDEVICE_OBJECT, DeviceObjectInfo> devices;
  std::map<PFILE_OBJECT, FileObjectInfo> files;
  std::map<PDRIVER_OBJECT, DriverInfo> drivers;

  // The namespace: upper-cased full names; "\DosDevices\" is kept as "\??\".
  struct Entry {
    PDEVICE_OBJECT device = nullptr;
    std::u16string linkTarget;
  };
  std::map<std::u16string, Entry> names;

  KSPIN_LOCK cancelLock = 0;
};
Objects& objects();

DeviceObjectInfo* deviceInfo(PDEVICE_OBJECT device);
void freeDeviceObject(PDEVICE_OBJECT device);

std::u16string toU16(const UNICODE_STRING* s);
std::u16string toU16(std::string_view s);
std::string toUtf8(std::u16string_view s);
std::u16string upper(std::u16string_view s);
// "\DosDevices\X" becomes "\??\X"; upper-cased.
std::u16string canonicalName(std::u16string_view name);

// Resolves a name through symbolic links to a device; `rest` receives what
// follows the device's name ("" or "\...").
PDEVICE_OBJECT lookupDevice(std::u16string_view name, std::u16string* rest);

// Opens a device: a file object, IRP_MJ_CREATE to the top of its stack.
NTSTATUS openDevice(PDEVICE_OBJECT device, std::u16string_view fileName, KPROCESSOR_MODE mode,
                    ACCESS_MASK access, PFILE_OBJECT* fileObject);
// IRP_MJ_CLEANUP for a file object whose last handle closed.
void cleanupFile(PFILE_OBJECT fileObject, KPROCESSOR_MODE mode);

// --- requests
struct IrpOwner {
  enum class Origin { Allocated, Threaded, User };
  Origin origin = Origin::Allocated;
  // Threaded requests: buffered output copied back at completion.
  PVOID outputBuffer = nullptr;
  ULONG outputLength = 0;
  bool ownsSystemBuffer = false;
  // User requests: the final step, run instead of the default one.
  std::function<void(PIRP)> finish;
};
IrpOwner& ownerOf(PIRP irp);

// Sends a request made by the I/O manager and waits for it at passive level.
NTSTATUS sendAndWait(PDEVICE_OBJECT device, PIRP irp, PIO_STATUS_BLOCK status);

// Frees a request with its system buffer and memory descriptors.
void releaseRequest(PIRP irp);

// Runs passive-level work on the kernel's worker thread.
void queueWork(std::function<void()> work);

// --- PnP
void lastFileClosed(PDEVICE_OBJECT device);

}  // namespace nt::detail
