// The USB driver interface as client drivers see it: the request blocks and
// the helpers that fill them.
#pragma once

#include <wdm.h>

#include "usb.h"
#include "usbioctl.h"

// Sizes and fills the request blocks that a client driver hands to the USB stack. Each builder
// that takes a length clears that many bytes, then writes the header and the fields of one request
// layout, so the block must be at least as large as that layout. The blocks are later read by
// Attachment::submitUrb, which picks the layout from the header's Function.
#define GET_USBD_INTERFACE_SIZE(numEndpoints)                                                  \
  (static_cast<USHORT>(sizeof(USBD_INTERFACE_INFORMATION) +                                   \
                       sizeof(USBD_PIPE_INFORMATION) * ((numEndpoints) ? (numEndpoints) - 1 : 0)))

// A select-configuration request whose interface records hold these
// numbers of pipes.
inline USHORT GetSelectConfigurationRequestSize(const UCHAR* pipesPerInterface, ULONG interfaces) {
  // The request struct already contains one interface record, so that is taken off first and the
  // real records are added in the loop.
  ULONG size = sizeof(_URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
  // A record already has room for one pipe, so 0 and 1 pipes need the same size and 3 pipes add
  // two more pipe entries.
  for (ULONG i = 0; i < interfaces; ++i) size += GET_USBD_INTERFACE_SIZE(pipesPerInterface[i]);
  // With no interfaces the embedded record is put back, so the size is that of the plain struct.
  if (interfaces == 0) size += sizeof(USBD_INTERFACE_INFORMATION);
  // The total has to fit in 16 bits, the width of the length the builders take.
  return static_cast<USHORT>(size);
}

// The descriptor type and index end up together in wValue and the language id in wIndex when the
// request is sent.
inline VOID UsbBuildGetDescriptorRequest(PURB urb, USHORT length, UCHAR descriptorType, UCHAR descriptorIndex,
                                         USHORT languageId, PVOID transferBuffer, PMDL transferBufferMDL,
                                         ULONG transferBufferLength, PURB link) {
  std::memset(urb, 0, length);
  auto& r = urb->UrbControlDescriptorRequest;
  r.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  r.Hdr.Length = length;
  r.TransferBufferLength = transferBufferLength;
  r.TransferBufferMDL = transferBufferMDL;
  r.TransferBuffer = transferBuffer;
  r.DescriptorType = descriptorType;
  r.Index = descriptorIndex;
  r.LanguageId = languageId;
  r.UrbLink = link;
}

// The direction bit in transferFlags must agree with the pipe's endpoint, or submitUrb refuses the
// request.
inline VOID UsbBuildInterruptOrBulkTransferRequest(PURB urb, USHORT length, USBD_PIPE_HANDLE pipeHandle,
                                                   PVOID transferBuffer, PMDL transferBufferMDL,
                                                   ULONG transferBufferLength, ULONG transferFlags, PURB link) {
  std::memset(urb, 0, length);
  auto& r = urb->UrbBulkOrInterruptTransfer;
  r.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  r.Hdr.Length = length;
  r.PipeHandle = pipeHandle;
  r.TransferBufferLength = transferBufferLength;
  r.TransferBufferMDL = transferBufferMDL;
  r.TransferBuffer = transferBuffer;
  r.TransferFlags = transferFlags;
  r.UrbLink = link;
}

// cmd is the URB function; it decides vendor or class and the recipient, while transferFlags gives
// the direction. reservedBits are ORed into bmRequestType as they are.
inline VOID UsbBuildVendorRequest(PURB urb, USHORT cmd, USHORT length, ULONG transferFlags, UCHAR reservedBits,
                                  UCHAR request, USHORT value, USHORT index, PVOID transferBuffer,
                                  PMDL transferBufferMDL, ULONG transferBufferLength, PURB link) {
  std::memset(urb, 0, length);
  auto& r = urb->UrbControlVendorClassRequest;
  r.Hdr.Function = cmd;
  r.Hdr.Length = length;
  r.TransferBufferLength = transferBufferLength;
  r.TransferBufferMDL = transferBufferMDL;
  r.TransferBuffer = transferBuffer;
  r.RequestTypeReservedBits = reservedBits;
  r.Request = request;
  r.Value = value;
  r.Index = index;
  r.TransferFlags = transferFlags;
  r.UrbLink = link;
}

// A null descriptor asks for the unconfigured state. Otherwise the caller still has to fill in
// Length, InterfaceNumber and AlternateSetting of each interface record, which the clearing leaves
// at zero.
inline VOID UsbBuildSelectConfigurationRequest(PURB urb, USHORT length,
                                               PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor) {
  std::memset(urb, 0, length);
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  urb->UrbHeader.Length = length;
  urb->UrbSelectConfiguration.ConfigurationDescriptor = configurationDescriptor;
}

// Callers may pass a block of just this request's size, so only its own
// fields are touched.
inline VOID UsbBuildPipeRequest(PURB urb, USHORT function, USBD_PIPE_HANDLE pipeHandle) {
  auto* request = reinterpret_cast<_URB_PIPE_REQUEST*>(urb);
  std::memset(request, 0, sizeof *request);
  request->Hdr.Function = function;
  request->Hdr.Length = sizeof *request;
  request->PipeHandle = pipeHandle;
}
