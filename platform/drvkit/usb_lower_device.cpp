// The USB lower device: descriptors, configuration activation and the
// submission of request blocks.
#include "platform/drvkit/kit_state.h"

namespace {

PURB allocateUrb(USHORT size) {
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kKitPoolTag));
  if (urb) std::memset(urb, 0, size);
  return urb;
}

// The endpoint descriptors of an interface follow it, 7 bytes apart.
PUSB_ENDPOINT_DESCRIPTOR endpointOf(PUSB_INTERFACE_DESCRIPTOR ifd, ULONG index) {
  return reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(reinterpret_cast<PUCHAR>(ifd) + ifd->bLength +
                                                    index * sizeof(USB_ENDPOINT_DESCRIPTOR));
}

}  // namespace

// The zero fill matters: until a descriptor has been read its type byte is 0, so
// ConfigurationDescriptor returns null. If the allocation fails, that method returns null as well
// and ReadConfigurationDescriptor reports STATUS_BUFFER_TOO_SMALL.
KitUsbLowerDevice::KitUsbLowerDevice() {
  configurationBuffer_ =
      static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kConfigurationBufferSize, kKitPoolTag));
  if (configurationBuffer_) std::memset(configurationBuffer_, 0, kConfigurationBufferSize);
}

// The slots hold plain pointers to objects owned elsewhere. Clearing their lower_ keeps an object
// that outlives this device from calling Unregister on it.
KitUsbLowerDevice::~KitUsbLowerDevice() {
  ReleaseResources();
  for (auto*& i : interfaces_)
    if (i) i->lower_ = nullptr, i = nullptr;
  for (auto*& p : pipes_)
    if (p) p->lower_ = nullptr, p = nullptr;
}

// Takes the first slot that is empty or already holds the object. When the table is full the
// object is only traced, and ActivateConfiguration will not bind it.
void KitUsbLowerDevice::Register(KitUsbInterface* object) {
  for (auto*& slot : interfaces_)
    if (!slot || slot == object) {
      slot = object;
      return;
    }
  drvkit::trace("too many interface objects on one USB device");
}

void KitUsbLowerDevice::Register(KitUsbPipe* object) {
  for (auto*& slot : pipes_)
    if (!slot || slot == object) {
      slot = object;
      return;
    }
  drvkit::trace("too many pipe objects on one USB device");
}

// The walk goes on after a match, because an object can be in two slots: if slot 0 is emptied and
// the object in slot 1 registers again, it lands in slot 0 as well.
void KitUsbLowerDevice::Unregister(KitUsbInterface* object) {
  for (auto*& slot : interfaces_)
    if (slot == object) slot = nullptr;
}

void KitUsbLowerDevice::Unregister(KitUsbPipe* object) {
  for (auto*& slot : pipes_)
    if (slot == object) slot = nullptr;
}

// The info_ pointers point into selectUrb_, so this has to run before that block is freed.
void KitUsbLowerDevice::Unbind() {
  for (auto* i : interfaces_)
    if (i) i->info_ = nullptr;
  for (auto* p : pipes_)
    if (p) p->info_ = nullptr;
}

// The whole address is compared, direction bit included, so 0x81 and 0x01 are different endpoints.
KitUsbPipe* KitUsbLowerDevice::PipeFor(UCHAR endpoint) const {
  for (auto* p : pipes_)
    if (p && p->endpoint_ == endpoint) return p;
  return nullptr;
}

// Sends the block and waits for it, so the caller must be at an IRQL where waiting is allowed and
// may free the block afterwards. The I/O manager frees the packet itself. The result is the
// packet's status; the block's own status in its header is left to the caller.
NTSTATUS KitUsbLowerDevice::SubmitUrb(PURB urb) {
  if (!DeviceObject()) return STATUS_NO_SUCH_DEVICE;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK status{};
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, DeviceObject(), nullptr, 0, nullptr, 0,
                                           TRUE, &done, &status);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
  NTSTATUS result = IoCallDriver(DeviceObject(), irp);
  if (result == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    result = status.Status;
  }
  return result;
}

// Uses the caller's packet and does not wait. The block and the context must therefore stay valid
// until the request has completed, which may be after this returns.
NTSTATUS KitUsbLowerDevice::SubmitUrb(PIRP irp, PURB urb, PIO_COMPLETION_ROUTINE completion, PVOID context) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->MinorFunction = 0;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  if (completion) IoSetCompletionRoutine(irp, completion, context, TRUE, TRUE, TRUE);
  return Call(irp);
}

PURB KitUsbLowerDevice::BuildDescriptorRequest(UCHAR descriptorType, UCHAR index, USHORT languageId, PVOID buffer,
                                               ULONG length) {
  PURB urb = allocateUrb(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
  if (!urb)
    return nullptr;
  UsbBuildGetDescriptorRequest(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), descriptorType, index, languageId,
                               buffer, nullptr, length, nullptr);
  return urb;
}

NTSTATUS KitUsbLowerDevice::ReadDeviceDescriptor(PUSB_DEVICE_DESCRIPTOR descriptor) {
  PURB urb = BuildDescriptorRequest(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, descriptor, sizeof *descriptor);
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = SubmitUrb(urb);
  // The bus driver writes back the number of bytes it moved, so a short answer can be told from a
  // full descriptor.
  if (NT_SUCCESS(status) && urb->UrbControlDescriptorRequest.TransferBufferLength < sizeof *descriptor)
    status = STATUS_DEVICE_DATA_ERROR;
  ExFreePoolWithTag(urb, kKitPoolTag);
  return status;
}

// Reads twice with the same block: first the fixed header, because wTotalLength is known only from
// there, then that many bytes from the start again. A total of 32 with a buffer of 512 asks for 32
// bytes in the second request.
NTSTATUS KitUsbLowerDevice::ReadConfiguration(UCHAR index, PUCHAR buffer, ULONG bufferSize) {
  if (!buffer || bufferSize < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return STATUS_BUFFER_TOO_SMALL;
  PURB urb = BuildDescriptorRequest(USB_CONFIGURATION_DESCRIPTOR_TYPE, index, 0, buffer,
                                    sizeof(USB_CONFIGURATION_DESCRIPTOR));
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = SubmitUrb(urb);
  if (NT_SUCCESS(status)) {
    // Then the whole of it, as far as the buffer goes.
    ULONG total = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(buffer)->wTotalLength;
    if (total > bufferSize) total = bufferSize;
    UsbBuildGetDescriptorRequest(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                 index, 0, buffer, nullptr, total, nullptr);
    status = SubmitUrb(urb);
  }
  ExFreePoolWithTag(urb, kKitPoolTag);
  return status;
}

NTSTATUS KitUsbLowerDevice::ReadConfigurationDescriptor(UCHAR index, ULONG bufferSize) {
  if (bufferSize > kConfigurationBufferSize) bufferSize = kConfigurationBufferSize;
  return ReadConfiguration(index, configurationBuffer_, bufferSize);
}

PUSB_CONFIGURATION_DESCRIPTOR KitUsbLowerDevice::ConfigurationDescriptor() const {
  auto* desc = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configurationBuffer_);
  return desc && desc->bDescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE ? desc : nullptr;
}

// Passing -1 for a criterion makes the USB library ignore it. The results point into
// configurationBuffer_, so they hold until the next ReadConfigurationDescriptor or
// ReleaseResources. firstEndpoint is cleared first and stays null when nothing is found or the
// interface has no endpoints.
PUSB_INTERFACE_DESCRIPTOR KitUsbLowerDevice::LocateInterface(PUSB_ENDPOINT_DESCRIPTOR* firstEndpoint,
                                                             LONG interfaceNumber, LONG alternateSetting,
                                                             LONG interfaceClass, LONG interfaceSubClass,
                                                             LONG interfaceProtocol) {
  if (firstEndpoint) *firstEndpoint = nullptr;
  PUSB_CONFIGURATION_DESCRIPTOR desc = ConfigurationDescriptor();
  if (!desc) return nullptr;
  PUSB_INTERFACE_DESCRIPTOR ifd = USBD_ParseConfigurationDescriptorEx(
      desc, desc, interfaceNumber, alternateSetting, interfaceClass, interfaceSubClass, interfaceProtocol);
  if (ifd && firstEndpoint && ifd->bNumEndpoints) *firstEndpoint = endpointOf(ifd, 0);
  return ifd;
}

// Finds the configuration, checks that each interface object registered for it exists there,
// selects it on the device, then binds the objects to the result. The returns before the request
// is built leave the present bindings alone.
KitActivateResult KitUsbLowerDevice::ActivateConfiguration(UCHAR configurationValue, ULONG bufferSize) {
  USB_DEVICE_DESCRIPTOR device;
  if (!NT_SUCCESS(ReadDeviceDescriptor(&device))) return KitActivateDeviceDescriptorNotRead;

  if (!activeBuffer_ || activeBufferSize_ != bufferSize) {
    if (activeBuffer_) ExFreePoolWithTag(activeBuffer_, kKitPoolTag);
    activeBuffer_ = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bufferSize, kKitPoolTag));
    activeBufferSize_ = activeBuffer_ ? bufferSize : 0;
    if (!activeBuffer_) return KitActivateInterfaceNotPrepared;
  }
  auto* desc = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(activeBuffer_);
  bool found = false;
  // The device is asked by index, but the caller gives a value, and the two can differ. With
  // values 1 and 2 and a wish for 2, index 0 is read and rejected, index 1 matches, and the loop
  // stops with that descriptor still in the buffer.
  for (UCHAR i = 0; i < device.bNumConfigurations && !found; ++i)
    found = NT_SUCCESS(ReadConfiguration(i, activeBuffer_, bufferSize)) &&
            desc->bConfigurationValue == configurationValue;
  if (!found) return KitActivateConfigurationNotFound;

  // Every interface of the configuration goes in the request: with the
  // alternate setting its object asks for, or 0.
  USBD_INTERFACE_LIST_ENTRY list[kMaxInterfaces + 1] = {};
  ULONG count = 0;
  bool anyObject = false;
  for (auto* object : interfaces_) {
    if (!object || object->configuration_ != configurationValue) continue;
    anyObject = true;
    if (!USBD_ParseConfigurationDescriptorEx(desc, desc, object->number_, object->alternate_, -1, -1, -1))
      return KitActivateInterfaceNotFound;
  }
  if (!anyObject) return KitActivateInterfaceNotBound;
  for (PVOID from = desc; count < kMaxInterfaces;) {
    PUSB_INTERFACE_DESCRIPTOR ifd = USBD_ParseConfigurationDescriptorEx(desc, from, -1, -1, -1, -1, -1);
    if (!ifd) break;
    from = reinterpret_cast<PUCHAR>(ifd) + ifd->bLength;
    // If interface 1 has settings 0 and 1 and its object asks for 1, setting 0 is skipped and
    // setting 1 enters the list. An interface without an object gets setting 0.
    UCHAR wanted = 0;
    for (auto* object : interfaces_)
      if (object && object->configuration_ == configurationValue && object->number_ == ifd->bInterfaceNumber)
        wanted = object->alternate_;
    if (ifd->bAlternateSetting != wanted) continue;
    list[count++].InterfaceDescriptor = ifd;
  }

  // The list has one entry more than can be filled, and that zeroed entry marks its end. The call
  // allocates the block and sets each entry's Interface to a place inside it. The library
  // allocates without the kit's tag, hence the plain ExFreePool.
  PURB urb = USBD_CreateConfigurationRequestEx(desc, list);
  if (!urb) return KitActivateInterfaceNotPrepared;
  // The transfer limits must be in the block before it is sent. The pipe entries have no endpoint
  // addresses until the bus driver fills them in, so the address is taken from the descriptor here
  // and from the pipe entry after the request.
  for (ULONG i = 0; i < count; ++i)
    for (ULONG p = 0; p < list[i].Interface->NumberOfPipes; ++p)
      if (KitUsbPipe* pipe = PipeFor(endpointOf(list[i].InterfaceDescriptor, p)->bEndpointAddress))
        list[i].Interface->Pipes[p].MaximumTransferSize = pipe->maximumTransferSize_;
  NTSTATUS status = SubmitUrb(urb);
  if (!NT_SUCCESS(status) || !USBD_SUCCESS(urb->UrbHeader.Status)) {
    ExFreePool(urb);
    return KitActivateRequestFailed;
  }

  Unbind();
  if (selectUrb_) ExFreePool(selectUrb_);
  // The block is kept after the request because the info_ pointers set below and ActiveInterface
  // refer to memory inside it.
  selectUrb_ = urb;
  bool allPipes = true;
  for (ULONG i = 0; i < count; ++i) {
    PUSBD_INTERFACE_INFORMATION info = list[i].Interface;
    for (auto* object : interfaces_)
      if (object && object->configuration_ == configurationValue && object->number_ == info->InterfaceNumber)
        object->info_ = info;
    for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
      KitUsbPipe* pipe = PipeFor(info->Pipes[p].EndpointAddress);
      if (pipe) pipe->info_ = &info->Pipes[p];
      else allPipes = false;
    }
  }
  // The configuration is active with either result. The second one says that at least one pipe of
  // the device has no pipe object.
  return allPipes ? KitActivateSuccess : KitActivatePipesNotAllBound;
}

PUSBD_INTERFACE_INFORMATION KitUsbLowerDevice::ActiveInterface(UCHAR interfaceNumber) const {
  if (!selectUrb_) return nullptr;
  PUCHAR end = reinterpret_cast<PUCHAR>(selectUrb_) + selectUrb_->UrbHeader.Length;
  auto* p = reinterpret_cast<PUCHAR>(&selectUrb_->UrbSelectConfiguration.Interface);
  // The interface entries follow one another with varying length. One pipe entry is taken off the
  // size because the structure includes one, while an interface may have none.
  while (p + sizeof(USBD_INTERFACE_INFORMATION) - sizeof(USBD_PIPE_INFORMATION) <= end) {
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(p);
    // A zero length would leave the pointer in place and repeat the loop without end.
    if (info->Length == 0) break;
    if (info->InterfaceNumber == interfaceNumber) return info;
    p += info->Length;
  }
  return nullptr;
}

NTSTATUS KitUsbLowerDevice::DeactivateConfiguration() {
  // The bindings go first, even if the request then fails, so no object keeps a pointer into the
  // freed block. A null descriptor in the request puts the device in its unconfigured state.
  Unbind();
  if (selectUrb_) ExFreePool(selectUrb_);
  selectUrb_ = nullptr;
  PURB urb = allocateUrb(sizeof(_URB_SELECT_CONFIGURATION));
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  UsbBuildSelectConfigurationRequest(urb, sizeof(_URB_SELECT_CONFIGURATION), nullptr);
  NTSTATUS status = SubmitUrb(urb);
  ExFreePoolWithTag(urb, kKitPoolTag);
  return status;
}

// Can be called again, since each pointer is cleared after its release. ActivateConfiguration
// allocates its buffer anew when needed, but configurationBuffer_ comes only from the constructor,
// so ReadConfigurationDescriptor fails from then on.
VOID KitUsbLowerDevice::ReleaseResources() {
  Unbind();
  if (selectUrb_) ExFreePool(selectUrb_);
  selectUrb_ = nullptr;
  if (activeBuffer_) ExFreePoolWithTag(activeBuffer_, kKitPoolTag);
  activeBuffer_ = nullptr;
  activeBufferSize_ = 0;
  if (configurationBuffer_) ExFreePoolWithTag(configurationBuffer_, kKitPoolTag);
  configurationBuffer_ = nullptr;
}

PURB KitUsbLowerDevice::BuildVendorRequest(USHORT function, BOOLEAN in, BOOLEAN shortOk, ULONG length, PVOID buffer,
                                           PMDL mdl, UCHAR reservedBits, UCHAR request, USHORT value, USHORT index,
                                           PURB link, PURB block) {
  // A block passed in must have room for a vendor or class request. Otherwise one is allocated
  // with kKitPoolTag, and the caller frees it.
  PURB urb = block ? block : allocateUrb(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
  if (!urb) return nullptr;
  ULONG flags = (in ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT) | (shortOk ? USBD_SHORT_TRANSFER_OK : 0);
  UsbBuildVendorRequest(urb, function, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), flags, reservedBits, request,
                        value, index, buffer, mdl, length, link);
  return urb;
}
