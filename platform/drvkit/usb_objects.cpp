// The interface and pipe objects.
#include "platform/drvkit/kit_state.h"

KitUsbInterface::~KitUsbInterface() {
  if (lower_) lower_->Unregister(this);
}

// Drops any earlier binding; info_ stays null until ActivateConfiguration succeeds for this
// configuration value. The device stores this object's address, so the object must not move while
// registered.
VOID KitUsbInterface::Initialize(KitUsbLowerDevice& lower, UCHAR interfaceNumber, UCHAR configurationValue,
                                 UCHAR alternateSetting) {
  if (lower_ && lower_ != &lower) lower_->Unregister(this);
  lower_ = &lower;
  number_ = interfaceNumber;
  configuration_ = configurationValue;
  alternate_ = alternateSetting;
  info_ = nullptr;
  lower.Register(this);
}

// Null before activation, after Unbind and for an index past the interface's last pipe. The result
// points into the device's select block and lasts no longer than that.
PUSBD_PIPE_INFORMATION KitUsbInterface::Pipe(ULONG index) const {
  return info_ && index < info_->NumberOfPipes ? &info_->Pipes[index] : nullptr;
}

KitUsbPipe::~KitUsbPipe() {
  if (lower_) lower_->Unregister(this);
}

VOID KitUsbPipe::Initialize(KitUsbLowerDevice& lower, UCHAR endpointAddress, ULONG maximumTransferSize) {
  if (lower_ && lower_ != &lower) lower_->Unregister(this);
  lower_ = &lower;
  endpoint_ = endpointAddress;
  // Read when ActivateConfiguration builds its request, so a new limit takes effect at the next
  // activation.
  maximumTransferSize_ = maximumTransferSize;
  info_ = nullptr;
  lower.Register(this);
}

PURB KitUsbPipe::BuildBulkTransfer(PMDL mdl, ULONG length, BOOLEAN in, PURB link, BOOLEAN shortOk, PURB block) {
  PURB urb = block;
  if (!urb) urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER),
                                                          kKitPoolTag));
  if (!urb) return nullptr;
  // A short transfer is accepted only for input; shortOk has no effect on output.
  ULONG flags = (in ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT) | (in && shortOk ? USBD_SHORT_TRANSFER_OK : 0);
  UsbBuildInterruptOrBulkTransferRequest(urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), Handle(), nullptr, mdl, length,
                                         flags, link);
  return urb;
}

PURB KitUsbPipe::BuildBulkTransfer(PVOID buffer, ULONG length, BOOLEAN in, PURB link, BOOLEAN shortOk, PURB block) {
  // The cast picks the MDL overload, since a bare nullptr would fit both. The buffer is then
  // filled in afterwards, leaving the MDL null.
  PURB urb = BuildBulkTransfer(static_cast<PMDL>(nullptr), length, in, link, shortOk, block);
  if (urb) urb->UrbBulkOrInterruptTransfer.TransferBuffer = buffer;
  return urb;
}

// Waits for the request through the device's blocking SubmitUrb, so Reset and Abort need an IRQL
// where waiting is allowed.
NTSTATUS KitUsbPipe::PipeRequest(USHORT function) {
  if (!lower_) return STATUS_INVALID_DEVICE_STATE;
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(_URB_PIPE_REQUEST), kKitPoolTag));
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  UsbBuildPipeRequest(urb, function, Handle());
  NTSTATUS status = lower_->SubmitUrb(urb);
  ExFreePoolWithTag(urb, kKitPoolTag);
  return status;
}

NTSTATUS KitUsbPipe::Reset() { return PipeRequest(URB_FUNCTION_RESET_PIPE); }
NTSTATUS KitUsbPipe::Abort() { return PipeRequest(URB_FUNCTION_ABORT_PIPE); }
