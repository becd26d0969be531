// The device below a kit device in its stack: attaching, sending requests
// down, and waiting for a request the caller built.
#pragma once

#include <wdm.h>

class KitPnpDevice;

class KitLowerDevice {
 public:
  KitLowerDevice() = default;
  ~KitLowerDevice();
  KitLowerDevice(const KitLowerDevice&) = delete;
  KitLowerDevice& operator=(const KitLowerDevice&) = delete;

  // Attaches the device's object on top of the physical device's stack;
  // STATUS_NO_SUCH_DEVICE when that fails.
  [[nodiscard]] NTSTATUS Initialize(KitPnpDevice* device, PDEVICE_OBJECT PhysicalDeviceObject);
  [[nodiscard]] NTSTATUS Initialize(PDEVICE_OBJECT device, PDEVICE_OBJECT PhysicalDeviceObject);
  VOID Detach();

  bool IsAttached() const { return lower_ != nullptr; }
  // The device requests are sent to (the top of the stack below).
  PDEVICE_OBJECT DeviceObject() const { return lower_; }
  PDEVICE_OBJECT PhysicalDeviceObject() const { return pdo_; }
  ULONG StackSize() const { return lower_ ? static_cast<ULONG>(lower_->StackSize) : 0; }

  // Sends the request at its next stack location.
  NTSTATUS Call(PIRP Irp);
  NTSTATUS PowerCall(PIRP Irp);
  // Sends a request whose next stack location the caller filled and waits,
  // without a time limit, until the device below completes it; the request
  // stays the caller's. Passive level only.
  NTSTATUS CallWaitForCompletion(PIRP Irp);

 private:
  PDEVICE_OBJECT self_ = nullptr;
  PDEVICE_OBJECT lower_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
};
