// The USB driver library: configuration descriptor parsing and the
// select-configuration request.
#include <usbdlib.h>

#include <vector>

#include "nt/kernel_checks.h"

/* USBD_ParseDescriptors (usbd) */
PUSB_COMMON_DESCRIPTOR NTAPI USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                                   LONG DescriptorType) {
  auto* p = static_cast<PUCHAR>(StartPosition);
  PUCHAR end = static_cast<PUCHAR>(DescriptorBuffer) + TotalLength;
  // Both header bytes, the length and the type, must lie inside the buffer before either is read,
  // so a single stray byte at the end is ignored.
  while (p + sizeof(USB_COMMON_DESCRIPTOR) <= end) {
    auto* common = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(p);
    // A zero length would leave p where it is and the loop would never end.
    if (common->bLength == 0 || p + common->bLength > end) return nullptr;  // a broken descriptor ends the walk
    // The test includes the descriptor at StartPosition itself, so a caller looking for the next
    // match has to start past the previous one.
    if (common->bDescriptorType == DescriptorType) return common;
    // Unwanted types are skipped by their own length: with a 9-byte configuration descriptor
    // first, a search for an interface goes from offset 0 to 9.
    p += common->bLength;
  }
  return nullptr;
}

/* USBD_ParseConfigurationDescriptorEx (usbd) */
PUSB_INTERFACE_DESCRIPTOR NTAPI USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition, LONG InterfaceNumber,
    LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol) {
  PVOID from = StartPosition;
  for (;;) {
    // The length counts from the configuration descriptor, not from the moving start, so the end
    // of the walk stays fixed while from advances.
    auto* ifd = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(USBD_ParseDescriptors(
        ConfigurationDescriptor, ConfigurationDescriptor->wTotalLength, from, USB_INTERFACE_DESCRIPTOR_TYPE));
    if (!ifd) return nullptr;
    // A criterion of -1 matches anything. The descriptor fields are bytes, 0 to 255, so no real
    // value can be mistaken for it.
    if ((InterfaceNumber == -1 || ifd->bInterfaceNumber == InterfaceNumber) &&
        (AlternateSetting == -1 || ifd->bAlternateSetting == AlternateSetting) &&
        (InterfaceClass == -1 || ifd->bInterfaceClass == InterfaceClass) &&
        (InterfaceSubClass == -1 || ifd->bInterfaceSubClass == InterfaceSubClass) &&
        (InterfaceProtocol == -1 || ifd->bInterfaceProtocol == InterfaceProtocol))
      return ifd;
    // Without this step past the rejected interface the next search would return the same one
    // again.
    from = reinterpret_cast<PUCHAR>(ifd) + ifd->bLength;
  }
}

/* USBD_CreateConfigurationRequestEx (usbd) */
PURB NTAPI USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                             PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
  // The endpoint counts come first because the request's size depends on them. An entry with a
  // null InterfaceDescriptor ends the list, so the caller must supply one.
  std::vector<UCHAR> pipes;
  for (auto* entry = InterfaceList; entry->InterfaceDescriptor; ++entry)
    pipes.push_back(entry->InterfaceDescriptor->bNumEndpoints);
  USHORT size = GetSelectConfigurationRequestSize(pipes.data(), static_cast<ULONG>(pipes.size()));
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, nt::poolTag("USBD")));
  if (!urb) return nullptr;
  UsbBuildSelectConfigurationRequest(urb, size, ConfigurationDescriptor);
  auto* p = reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface);
  for (auto* entry = InterfaceList; entry->InterfaceDescriptor; ++entry) {
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(p);
    PUSB_INTERFACE_DESCRIPTOR ifd = entry->InterfaceDescriptor;
    // Each record is as long as its pipe count requires, and Length is also the stride to the next
    // record below.
    info->Length = GET_USBD_INTERFACE_SIZE(ifd->bNumEndpoints);
    info->InterfaceNumber = ifd->bInterfaceNumber;
    info->AlternateSetting = ifd->bAlternateSetting;
    info->NumberOfPipes = ifd->bNumEndpoints;
    for (ULONG i = 0; i < ifd->bNumEndpoints; ++i) {
      info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
      info->Pipes[i].PipeFlags = 0;
    }
    // The entry points into the request itself, so it is valid only as long as the caller keeps
    // the returned block.
    entry->Interface = info;
    p += info->Length;
  }
  return urb;
}
