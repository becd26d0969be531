// The driver object: the factory's object, the Windows 9x flag, the kit's
// AddDevice and unload.
#include "platform/drvkit/kit_state.h"

namespace drvkit {

KitState& state() { return machine::Machine::current().service<KitState>(); }

void trace(const char* line) {
  machine::Machine::current().trace().write(std::string("drvkit: ") + line + "\n");
}

namespace {

// A key counts as present only if it opens for reading; any failure reads as absent.
bool keyExists(const char16_t* path) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path);
  KitRegistryKey key(&name, KEY_READ, OBJ_CASE_INSENSITIVE);
  return NT_SUCCESS(key.Status());
}

NTSTATUS kitAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
  KitDriver* driver = KitDriver::DriverOf(DriverObject);
  if (!driver) return STATUS_INVALID_DEVICE_REQUEST;
  return driver->AddDevice(PhysicalDeviceObject);
}

// Unload runs while the object is still registered; the delete then removes it from the map and
// frees the path copy.
VOID kitUnload(PDRIVER_OBJECT DriverObject) {
  KitDriver* driver = KitDriver::DriverOf(DriverObject);
  if (!driver) return;
  driver->Unload();
  delete driver;
}

}  // namespace

}  // namespace drvkit

using drvkit::state;

// Because this is noexcept, a null result makes the new expression null without running a
// constructor, and KitDriverEntry can test for it.
void* KitDriver::operator new(std::size_t size) noexcept {
  PVOID p = ExAllocatePoolWithTag(NonPagedPool, size, kKitPoolTag);
  if (p) std::memset(p, 0, size);
  return p;
}

void KitDriver::operator delete(void* p) noexcept {
  if (p) ExFreePoolWithTag(p, kKitPoolTag);
}

// Also runs after a setup that stopped halfway, so both members are tested first.
KitDriver::~KitDriver() {
  if (registryPath_.Buffer) ExFreePoolWithTag(registryPath_.Buffer, kKitPoolTag);
  if (driverObject_) state().drivers.erase(driverObject_);
}

VOID KitDriver::Unload() {}

KitDriver* KitDriver::DriverOf(PDRIVER_OBJECT DriverObject) {
  auto& drivers = state().drivers;
  auto it = drivers.find(DriverObject);
  return it == drivers.end() ? nullptr : it->second;
}

/* KitDriverEntry (drvkit) */
NTSTATUS KitDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath, KitDriverFactory factory) {
  KitDriver* driver = factory ? factory() : nullptr;
  if (!driver) return STATUS_INSUFFICIENT_RESOURCES;
  driver->driverObject_ = DriverObject;
  // Registered before DriverEntry because the kit's callbacks find the object through this map.
  state().drivers[DriverObject] = driver;

  USHORT bytes = RegistryPath ? RegistryPath->Length : 0;
  driver->registryPath_.Buffer =
      static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, bytes + sizeof(WCHAR), kKitPoolTag));
  if (!driver->registryPath_.Buffer) {
    delete driver;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Length counts bytes without a closing null: 10 characters give 20 bytes, a 22-byte buffer and
  // the null at index 10. A null RegistryPath leaves just the null.
  if (bytes) std::memcpy(driver->registryPath_.Buffer, RegistryPath->Buffer, bytes);
  driver->registryPath_.Buffer[bytes / sizeof(WCHAR)] = 0;
  driver->registryPath_.Length = bytes;
  driver->registryPath_.MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));

  // The 9x family keeps the device classes under Services, the NT family
  // under Control.
  driver->win9x_ = !drvkit::keyExists(u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class") &&
                   drvkit::keyExists(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Class");

  for (auto& dispatch : DriverObject->MajorFunction) dispatch = KitDispatch;
  DriverObject->DriverExtension->AddDevice = drvkit::kitAddDevice;
  DriverObject->DriverUnload = drvkit::kitUnload;

  // The path, the flag and the dispatch are ready by now, so the class can rely on them.
  NTSTATUS status = driver->DriverEntry(driver->RegistryPath());
  // The system does not call DriverUnload after a failed entry, so the object has to go here.
  if (!NT_SUCCESS(status)) delete driver;
  return status;
}
