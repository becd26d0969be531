// Objects and names: driver, device and file objects, their references,
// attachment, and the namespace of device names and symbolic links.
#include <cstdlib>

#include "nt/kernel_checks.h"
#include "platform/nt/kernel.h"

namespace nt::detail {

namespace {

// Keeps drivers, devices and files in the maps of Objects, and uses those maps to tell what kind
// of object an address is. An open resolves a name with lookupDevice, then openDevice sends the
// create request to the top of the device stack. cleanupFile later sends one cleanup, and dropping
// the last file reference makes closeFile send the close. A deleted device loses its name at once
// but keeps its memory until its references are gone. New drivers start with a handler that
// completes requests as invalid.
NTSTATUS invalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// The object must stay the first member: its address is then also the block's address, and
// ~Objects casts it back to delete the whole block.
struct DriverBlock {
  DRIVER_OBJECT object;
  DRIVER_EXTENSION extension;
};

}  // namespace

Objects& objects() { return theMachine().service<Objects>(); }

Objects::~Objects() {
  // What drivers left behind goes with the machine.
  for (auto& [device, info] : devices) std::free(device);
  // Each kind is released the way it was made: devices come from calloc, files from new, and
  // drivers from new as a DriverBlock.
  for (auto& [file, info] : files) delete file;
  for (auto& [driver, info] : drivers) delete reinterpret_cast<DriverBlock*>(driver);
}

// Compares addresses without reading through them, so it also takes a pointer to something that is
// no device and returns null for it. The result stays valid until freeDeviceObject erases the
// record.
DeviceObjectInfo* deviceInfo(PDEVICE_OBJECT device) {
  auto& d = objects().devices;
  auto it = d.find(device);
  return it == d.end() ? nullptr : &it->second;
}

// The record goes together with the block, so a DeviceObjectInfo pointer held by the caller is
// dead after this call too.
void freeDeviceObject(PDEVICE_OBJECT device) {
  objects().devices.erase(device);
  std::free(device);
}

std::u16string canonicalName(std::u16string_view name) {
  std::u16string n = upper(name);
  static const std::u16string dos = u"\\DOSDEVICES\\";
  if (n.compare(0, dos.size(), dos) == 0) n = u"\\??\\" + n.substr(dos.size());
  return n;
}

PDEVICE_OBJECT lookupDevice(std::u16string_view name, std::u16string* rest) {
  std::u16string n = canonicalName(name);
  auto& names = objects().names;
  // Each round follows one link at most. The limit of 8 makes links that point at each other end
  // in null instead of looping forever.
  for (int depth = 0; depth < 8; ++depth) {
    // The longest registered name that is the whole path or ends at a separator.
    std::size_t cut = n.size();
    // Cuts the path back one separator at a time. For "\Device\Foo\bar" the whole 15 characters
    // are tried first, then the first 11, "\DEVICE\FOO", which leaves "\BAR" as the tail.
    for (;;) {
      auto it = names.find(n.substr(0, cut));
      if (it != names.end()) {
        std::u16string tail = n.substr(cut);
        if (!it->second.linkTarget.empty()) {
          n = canonicalName(it->second.linkTarget) + tail;
          break;
        }
        // Taken from the caller's name, not the upper-cased copy, so the file name keeps its case.
        if (rest) *rest = std::u16string(name.substr(name.size() - tail.size()));
        return it->second.device;
      }
      std::size_t slash = n.rfind(u'\\', cut - 1);
      // The leading separator alone is not tried as a name, so the search ends there.
      if (slash == std::u16string::npos || slash == 0) return nullptr;
      cut = slash;
    }
  }
  return nullptr;
}

NTSTATUS openDevice(PDEVICE_OBJECT device, std::u16string_view fileName, KPROCESSOR_MODE mode, ACCESS_MASK access,
                    PFILE_OBJECT* fileObject) {
  *fileObject = nullptr;
  auto* info = deviceInfo(device);
  // An address with no device record gets the same status as a device being deleted.
  if (!info || info->deletePending) return STATUS_DELETE_PENDING;
  // The request goes to the top of the stack, but the file, the reference and the open count
  // belong to the device that was named.
  PDEVICE_OBJECT top = IoGetAttachedDevice(device);
  auto* file = new FILE_OBJECT{};
  file->Type = IO_TYPE_FILE;
  file->Size = sizeof(FILE_OBJECT);
  file->DeviceObject = device;
  // An access of 3 sets both flags, and so does GENERIC_ALL.
  file->ReadAccess = (access & (GENERIC_READ | GENERIC_ALL | 1)) != 0;
  file->WriteAccess = (access & (GENERIC_WRITE | GENERIC_ALL | 2)) != 0;
  KeInitializeEvent(&file->Lock, SynchronizationEvent, FALSE);
  KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
  auto& fi = objects().files[file];
  fi.fileName = std::u16string(fileName);
  // The buffer points into the string held by the file's record, which stays in place until the
  // record is erased. Changing that string would leave FileName dangling. Lengths are in bytes.
  file->FileName.Buffer = reinterpret_cast<PWSTR>(fi.fileName.data());
  file->FileName.Length = file->FileName.MaximumLength = static_cast<USHORT>(fi.fileName.size() * sizeof(WCHAR));
  // Taken before the request is sent, so the device stays in memory if it is deleted while the
  // create is under way.
  ObReferenceObject(device);
  info->openFiles++;

  // The request needs one stack location for each driver it can pass through, which is the top
  // device's StackSize.
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (!irp) {
    info->openFiles--;
    objects().files.erase(file);
    delete file;
    ObDereferenceObject(device);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  irp->RequestorMode = mode;
  irp->Tail.Overlay.OriginalFileObject = file;
  irp->Flags = IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = IRP_MJ_CREATE;
  stack->FileObject = file;
  stack->Parameters.Create.ShareAccess = 0;
  IO_STATUS_BLOCK status{};
  NTSTATUS result = sendAndWait(top, irp, &status);
  if (!NT_SUCCESS(result)) {
    // A failed create sends no close.
    info = deviceInfo(device);
    if (info) info->openFiles--;
    objects().files.erase(file);
    delete file;
    // Dropped last, since this frees the device if it was deleted during the create.
    ObDereferenceObject(device);
    return result;
  }
  file->Flags |= FO_HANDLE_CREATED;
  *fileObject = file;
  return STATUS_SUCCESS;
}

void cleanupFile(PFILE_OBJECT file, KPROCESSOR_MODE mode) {
  auto& files = objects().files;
  auto it = files.find(file);
  if (it == files.end() || it->second.cleanedUp) return;
  // Marked before the request is sent, so further calls return above and a file gets one cleanup
  // at most. closeFile relies on this after IoGetDeviceObjectPointer has already cleaned up.
  it->second.cleanedUp = true;
  PDEVICE_OBJECT top = IoGetRelatedDeviceObject(file);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (!irp) return;
  irp->RequestorMode = mode;
  irp->Tail.Overlay.OriginalFileObject = file;
  irp->Flags = IRP_SYNCHRONOUS_API;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = IRP_MJ_CLEANUP;
  stack->FileObject = file;
  IO_STATUS_BLOCK status{};
  (void)sendAndWait(top, irp, &status);
}

namespace {

// Runs when the last reference to a file is dropped. Drivers see the cleanup before the close, and
// the file stays registered until both are done.
void closeFile(PFILE_OBJECT file) {
  PDEVICE_OBJECT device = file->DeviceObject;
  if (!objects().files[file].cleanedUp) cleanupFile(file, KernelMode);
  PDEVICE_OBJECT top = IoGetRelatedDeviceObject(file);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  // Without memory for the request the close is not sent, but the file is still freed and the
  // counts still drop.
  if (irp) {
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.OriginalFileObject = file;
    irp->Flags = IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_CLOSE;
    stack->FileObject = file;
    IO_STATUS_BLOCK status{};
    (void)sendAndWait(top, irp, &status);
  }
  objects().files.erase(file);
  delete file;
  auto* info = deviceInfo(device);
  // Worked out before the dereference, which may free the device and its record with it.
  bool last = info && --info->openFiles == 0;
  ObDereferenceObject(device);
  if (last) lastFileClosed(device);
}

}  // namespace

}  // namespace nt::detail

using namespace nt::detail;

namespace nt {

// Deleted devices that are still referenced count too, because their records stay until they are
// freed.
std::size_t deviceObjectsOutstanding() { return objects().devices.size(); }

PDRIVER_OBJECT createDriverObject(std::string_view name) {
  auto* block = new DriverBlock{};
  PDRIVER_OBJECT driver = &block->object;
  driver->Type = IO_TYPE_DRIVER;
  driver->Size = sizeof(DRIVER_OBJECT);
  driver->DriverExtension = &block->extension;
  block->extension.DriverObject = driver;
  for (auto& f : driver->MajorFunction) f = invalidDeviceRequest;
  auto& info = objects().drivers[driver];
  info.name = std::string(name);
  info.driverName = u"\\Driver\\" + toU16(name);
  info.serviceKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + toU16(name);
  // As with file names, the buffer belongs to the record in the map and must not change while the
  // driver exists.
  driver->DriverName.Buffer = reinterpret_cast<PWSTR>(info.driverName.data());
  driver->DriverName.Length = driver->DriverName.MaximumLength =
      static_cast<USHORT>(info.driverName.size() * sizeof(WCHAR));
  // Skips the 8 characters of "\Driver\" and shares the rest of the buffer. For a driver named
  // "disk" the 12-character driver name leaves "disk", 4 characters.
  block->extension.ServiceKeyName.Buffer = reinterpret_cast<PWSTR>(info.driverName.data() + 8);
  block->extension.ServiceKeyName.Length = block->extension.ServiceKeyName.MaximumLength =
      static_cast<USHORT>((info.driverName.size() - 8) * sizeof(WCHAR));
  return driver;
}

}  // namespace nt

/* IoCreateDevice (nt) */
NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                              DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PDEVICE_OBJECT* DeviceObject) {
  *DeviceObject = nullptr;
  if (irqlAbove("IoCreateDevice", PASSIVE_LEVEL)) return STATUS_INVALID_DEVICE_STATE;
  std::u16string name = toU16(DeviceName);
  std::u16string key = canonicalName(name);
  auto& o = objects();
  // Only named devices can collide. Names are compared in canonical form, so case makes no
  // difference, and links share the same table.
  if (!name.empty() && o.names.count(key)) return STATUS_OBJECT_NAME_COLLISION;
  if (theMachine().faultFails("IoCreateDevice")) return STATUS_INSUFFICIENT_RESOURCES;

  // One block: the object, its extension, the I/O manager's record.
  std::size_t extensionOffset = (sizeof(DEVICE_OBJECT) + 15) & ~std::size_t{15};
  // Both offsets are rounded up to a multiple of 16: a sum of 200 becomes 208. One free then
  // releases the object, extension and record together.
  std::size_t recordOffset = (extensionOffset + DeviceExtensionSize + 15) & ~std::size_t{15};
  auto* block = static_cast<unsigned char*>(std::calloc(1, recordOffset + sizeof(DEVOBJ_EXTENSION)));
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  auto* device = reinterpret_cast<PDEVICE_OBJECT>(block);
  device->Type = IO_TYPE_DEVICE;
  device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
  device->DriverObject = DriverObject;
  // A driver that asked for no extension gets null, not a pointer to the record behind it.
  device->DeviceExtension = DeviceExtensionSize ? block + extensionOffset : nullptr;
  device->DeviceType = DeviceType;
  device->Characteristics = DeviceCharacteristics;
  // A device on its own needs one stack location; IoAttachDeviceToDeviceStack raises this when it
  // is put on top of others.
  device->StackSize = 1;
  device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0) | (name.empty() ? 0 : DO_DEVICE_HAS_NAME);
  device->SectorSize = DeviceType == FILE_DEVICE_DISK ? 512 : 0;
  KeInitializeEvent(&device->DeviceLock, SynchronizationEvent, TRUE);
  InitializeListHead(&device->DeviceQueue.DeviceListHead);
  auto* record = reinterpret_cast<PDEVOBJ_EXTENSION>(block + recordOffset);
  record->Type = 13;
  record->Size = sizeof(DEVOBJ_EXTENSION);
  record->DeviceObject = device;
  device->DeviceObjectExtension = record;

  auto& info = o.devices[device];
  info.name = name;
  if (!machine::isNtFamily(theMachine().os())) {
    // DeviceNode points into this vector, so it must not be resized while the device exists.
    info.devnodeRecord.assign(0x100, 0);
    record->DeviceNode = info.devnodeRecord.data();
  }
  // Registered after the last step that can fail, so a failed call leaves no name behind. The
  // entry has no link target, which is how lookups tell a device from a link.
  if (!name.empty()) o.names[key].device = device;
  // The newest device heads the driver's list, as on the platform.
  device->NextDevice = DriverObject->DeviceObject;
  DriverObject->DeviceObject = device;
  *DeviceObject = device;
  return STATUS_SUCCESS;
}

/* IoDeleteDevice (nt): freed once the last reference is gone */
VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
  if (irqlAbove("IoDeleteDevice", PASSIVE_LEVEL)) return;
  auto* info = deviceInfo(DeviceObject);
  // No record means the device was already freed or never existed; a pending delete means it is
  // still referenced but was deleted before.
  if (!info || info->deletePending) {
    kernelCheckFailed("IoDeleteDevice", "the device object was deleted before or never made");
    return;
  }
  // From here on, opens and attachments to this device are refused.
  info->deletePending = true;
  // The name is free at once, so a new device can take it while the old one is still referenced.
  if (!info->name.empty()) objects().names.erase(canonicalName(info->name));
  // Walks the addresses of the links, so the head of the driver's list and an entry in the middle
  // are unlinked in the same way.
  for (PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject; *link; link = &(*link)->NextDevice) {
    if (*link == DeviceObject) {
      *link = DeviceObject->NextDevice;
      break;
    }
  }
  // With references left, the ObDereferenceObject call that drops the last one frees the device.
  if (DeviceObject->ReferenceCount == 0) freeDeviceObject(DeviceObject);
}

/* IoGetAttachedDevice (nt) */
PDEVICE_OBJECT NTAPI IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) {
  while (DeviceObject->AttachedDevice) DeviceObject = DeviceObject->AttachedDevice;
  return DeviceObject;
}

/* IoGetAttachedDeviceReference (nt) */
PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
  PDEVICE_OBJECT top = IoGetAttachedDevice(DeviceObject);
  // The caller has to give this reference back with ObDereferenceObject.
  ObReferenceObject(top);
  return top;
}

/* IoAttachDeviceToDeviceStack (nt) */
PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
  // The source always goes on top of the whole stack, even if the target has others above it. The
  // old top is returned as the device to pass requests down to.
  PDEVICE_OBJECT top = IoGetAttachedDevice(TargetDevice);
  auto* topInfo = deviceInfo(top);
  auto* sourceInfo = deviceInfo(SourceDevice);
  if (!topInfo || !sourceInfo || topInfo->deletePending) return nullptr;
  if (theMachine().faultFails("IoAttachDeviceToDeviceStack")) return nullptr;
  top->AttachedDevice = SourceDevice;
  sourceInfo->attachedTo = top;
  // One location more than the device below: attaching in turn gives 1, 2 and 3 for a stack of
  // three.
  SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
  if (top->AlignmentRequirement > SourceDevice->AlignmentRequirement)
    SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
  SourceDevice->SectorSize = top->SectorSize;
  return top;
}

/* IoDetachDevice (nt) */
VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
  // The argument is the lower device, the one returned by the attach call, not the device being
  // taken off.
  PDEVICE_OBJECT above = TargetDevice->AttachedDevice;
  if (!above) {
    kernelCheckFailed("IoDetachDevice", "nothing is attached to the device");
    return;
  }
  // The device above may have lost its record already, so its side of the link is cleared only if
  // it is still known.
  if (auto* info = deviceInfo(above)) info->attachedTo = nullptr;
  TargetDevice->AttachedDevice = nullptr;
}

/* IoGetRelatedDeviceObject (nt) */
PDEVICE_OBJECT NTAPI IoGetRelatedDeviceObject(PFILE_OBJECT FileObject) {
  // The top is looked up at each call, so a device attached after the open also sees the file's
  // later cleanup and close.
  return IoGetAttachedDevice(FileObject->DeviceObject);
}

/* IoCreateSymbolicLink (nt) */
NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
  if (irqlAbove("IoCreateSymbolicLink", PASSIVE_LEVEL)) return STATUS_INVALID_DEVICE_STATE;
  std::u16string key = canonicalName(toU16(SymbolicLinkName));
  auto& names = objects().names;
  if (names.count(key)) return STATUS_OBJECT_NAME_COLLISION;
  if (theMachine().faultFails("IoCreateSymbolicLink")) return STATUS_INSUFFICIENT_RESOURCES;
  // The target is stored as given, without checking that it exists; lookupDevice resolves it at
  // each use.
  names[key].linkTarget = toU16(DeviceName);
  return STATUS_SUCCESS;
}

/* IoDeleteSymbolicLink (nt) */
NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
  if (irqlAbove("IoDeleteSymbolicLink", PASSIVE_LEVEL)) return STATUS_INVALID_DEVICE_STATE;
  auto& names = objects().names;
  auto it = names.find(canonicalName(toU16(SymbolicLinkName)));
  // A device's own name has no link target and is reported as not found, so this call cannot
  // remove it.
  if (it == names.end() || it->second.linkTarget.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  names.erase(it);
  return STATUS_SUCCESS;
}

/* IoGetDeviceObjectPointer (nt) */
NTSTATUS NTAPI IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                        PFILE_OBJECT* FileObject, PDEVICE_OBJECT* DeviceObject) {
  if (irqlAbove("IoGetDeviceObjectPointer", PASSIVE_LEVEL)) return STATUS_INVALID_DEVICE_STATE;
  std::u16string rest;
  PDEVICE_OBJECT device = lookupDevice(toU16(ObjectName), &rest);
  if (!device) return STATUS_OBJECT_NAME_NOT_FOUND;
  PFILE_OBJECT file;
  // The caller ends up with one reference, on the file. The device pointer carries none of its
  // own, and dropping the file sends the close.
  NTSTATUS status = openDevice(device, rest, KernelMode, DesiredAccess, &file);
  if (!NT_SUCCESS(status)) return status;
  // The platform opens a handle and closes it at once: the cleanup goes
  // now, the close when the caller drops the file object.
  cleanupFile(file, KernelMode);
  *FileObject = file;
  *DeviceObject = IoGetRelatedDeviceObject(file);
  return STATUS_SUCCESS;
}

/* ObReferenceObject (nt) */
VOID NTAPI ObReferenceObject(PVOID Object) {
  auto& o = objects();
  if (auto* info = deviceInfo(static_cast<PDEVICE_OBJECT>(Object))) {
    (void)info;
    // A new device starts at 0, so its creator holds no reference and IoDeleteDevice can free it
    // directly.
    static_cast<PDEVICE_OBJECT>(Object)->ReferenceCount++;
    return;
  }
  if (auto it = o.files.find(static_cast<PFILE_OBJECT>(Object)); it != o.files.end()) {
    it->second.references++;
    return;
  }
  if (o.drivers.count(static_cast<PDRIVER_OBJECT>(Object))) return;  // drivers stay loaded
  kernelCheckFailed("ObReferenceObject", "the address is no object");
}

/* ObDereferenceObject (nt) */
VOID NTAPI ObDereferenceObject(PVOID Object) {
  auto& o = objects();
  if (auto* info = deviceInfo(static_cast<PDEVICE_OBJECT>(Object))) {
    auto* device = static_cast<PDEVICE_OBJECT>(Object);
    if (device->ReferenceCount <= 0) {
      kernelCheckFailed("ObDereferenceObject", "the device object has no reference left");
      return;
    }
    // Reaching 0 alone does not free a device; it must have been deleted as well.
    if (--device->ReferenceCount == 0 && info->deletePending) freeDeviceObject(device);
    return;
  }
  if (auto it = o.files.find(static_cast<PFILE_OBJECT>(Object)); it != o.files.end()) {
    // The record is still in the map at this point, because closeFile needs it while the cleanup
    // and close requests run.
    if (--it->second.references == 0) closeFile(it->first);
    return;
  }
  if (o.drivers.count(static_cast<PDRIVER_OBJECT>(Object))) return;
  kernelCheckFailed("ObDereferenceObject", "the address is no object (freed already?)");
}

/* IoIsWdmVersionAvailable (nt) */
BOOLEAN NTAPI IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion) {
  UCHAR major = 1, minor = 0;
  switch (theMachine().os()) {
    case machine::OsVersion::Win95:
    case machine::OsVersion::Nt4: return FALSE;
    case machine::OsVersion::Win98: minor = 0x00; break;
    case machine::OsVersion::WinMe: minor = 0x05; break;
    case machine::OsVersion::Win2000: minor = 0x10; break;
    case machine::OsVersion::WinXP: minor = 0x20; break;
  }
  // On Windows 2000 the version is 1 and 0x10, so a request for 1 and 0x10 passes and 1 and 0x20
  // fails. A lower major version passes with any minor one.
  return MajorVersion < major || (MajorVersion == major && MinorVersion <= minor);
}
