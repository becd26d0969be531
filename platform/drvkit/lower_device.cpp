// The device below: attaching and sending requests down.
#include "platform/drvkit/kit_state.h"

namespace {

// Attaches a device object above a physical device and sends requests to the device the attach
// returned. That pointer is the state the rest depends on: while it is null, both send paths
// complete the request themselves with STATUS_NO_SUCH_DEVICE, and otherwise the driver below takes
// the request over.
NTSTATUS signalCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

KitLowerDevice::~KitLowerDevice() { Detach(); }

NTSTATUS KitLowerDevice::Initialize(KitPnpDevice* device, PDEVICE_OBJECT PhysicalDeviceObject) {
  return Initialize(device ? device->DeviceObject() : nullptr, PhysicalDeviceObject);
}

NTSTATUS KitLowerDevice::Initialize(PDEVICE_OBJECT device, PDEVICE_OBJECT PhysicalDeviceObject) {
  if (!device || !PhysicalDeviceObject) return STATUS_NO_SUCH_DEVICE;
  PDEVICE_OBJECT below = IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
  if (!below) return STATUS_NO_SUCH_DEVICE;
  self_ = device;
  lower_ = below;
  pdo_ = PhysicalDeviceObject;
  return STATUS_SUCCESS;
}

// Clearing the pointer makes a second call do nothing, such as the destructor's after an explicit
// detach.
VOID KitLowerDevice::Detach() {
  if (!lower_) return;
  IoDetachDevice(lower_);
  lower_ = nullptr;
}

NTSTATUS KitLowerDevice::Call(PIRP Irp) {
  if (!lower_) {
    Irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_NO_SUCH_DEVICE;
  }
  return IoCallDriver(lower_, Irp);
}

NTSTATUS KitLowerDevice::PowerCall(PIRP Irp) {
  if (!lower_) {
    Irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_NO_SUCH_DEVICE;
  }
  return PoCallDriver(lower_, Irp);
}

NTSTATUS KitLowerDevice::CallWaitForCompletion(PIRP Irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(Irp, signalCompletion, &done, TRUE, TRUE, TRUE);
  // The event lives in this stack frame, so the wait has no time limit: returning earlier would
  // let the completion routine signal memory that is gone.
  if (Call(Irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return Irp->IoStatus.Status;
}
