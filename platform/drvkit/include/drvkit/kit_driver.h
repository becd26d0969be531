// The driver object. A driver derives its class from KitDriver, gives the
// kit a factory, and registers a system entry that calls KitDriverEntry:
//
//   KitDriver* CreatePlayerUsbDriver() { return new PlayerUsbDriver; }
//   NTSTATUS TunedrvEntry(PDRIVER_OBJECT d, PUNICODE_STRING r) {
//     return KitDriverEntry(d, r, CreatePlayerUsbDriver);
//   }
//
// The kit installs its dispatch for every request kind and its own
// AddDevice and unload, which call the class's operations.
#pragma once

#include <wdm.h>

#include <cstddef>

class KitDriver {
 public:
  // Objects come from non-paged pool.
  static void* operator new(std::size_t size) noexcept;
  static void operator delete(void* p) noexcept;

  virtual ~KitDriver();
  // Once, after the kit has made the object; a failure unloads the driver.
  virtual NTSTATUS DriverEntry(PUNICODE_STRING RegistryPath) = 0;
  // When the driver unloads; the kit then destroys the object.
  virtual VOID Unload();
  // For each device the PnP manager gives the driver.
  virtual NTSTATUS AddDevice(PDEVICE_OBJECT PhysicalDeviceObject) = 0;

  PDRIVER_OBJECT DriverObject() const { return driverObject_; }
  PUNICODE_STRING RegistryPath() { return &registryPath_; }
  // Set at driver entry on the Windows 9x family: the key "Class" is
  // missing under ...\Control and present under ...\Services.
  bool Win9xFlag() const { return win9x_; }

  // The object of a driver object that the kit set up, or null.
  static KitDriver* DriverOf(PDRIVER_OBJECT DriverObject);

 protected:
  KitDriver() = default;

 private:
  friend NTSTATUS KitDriverEntry(PDRIVER_OBJECT, PUNICODE_STRING, KitDriver* (*)());
  PDRIVER_OBJECT driverObject_ = nullptr;
  UNICODE_STRING registryPath_{0, 0, nullptr};  // a copy from pool
  bool win9x_ = false;
};

using KitDriverFactory = KitDriver* (*)();

// The driver's system entry: makes the object with the factory, sets the
// Windows 9x flag, installs the kit's dispatch and calls DriverEntry.
NTSTATUS KitDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath, KitDriverFactory factory);
