// USB request blocks: the functions, the USBD status codes and the records
// a client driver exchanges with the USB stack. URBs only carry pointers
// between drivers of this machine, so their sizes are the host's.
#pragma once

#include <wdm.h>

#include "usb100.h"

typedef LONG USBD_STATUS;
typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

// --- URB functions
#define URB_FUNCTION_SELECT_CONFIGURATION 0x0000
#define URB_FUNCTION_SELECT_INTERFACE 0x0001
#define URB_FUNCTION_ABORT_PIPE 0x0002
#define URB_FUNCTION_GET_CURRENT_FRAME_NUMBER 0x0007
#define URB_FUNCTION_CONTROL_TRANSFER 0x0008
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER 0x0009
#define URB_FUNCTION_ISOCH_TRANSFER 0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE 0x000B
#define URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE 0x000C
#define URB_FUNCTION_SET_FEATURE_TO_DEVICE 0x000D
#define URB_FUNCTION_SET_FEATURE_TO_INTERFACE 0x000E
#define URB_FUNCTION_SET_FEATURE_TO_ENDPOINT 0x000F
#define URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE 0x0010
#define URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE 0x0011
#define URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT 0x0012
#define URB_FUNCTION_GET_STATUS_FROM_DEVICE 0x0013
#define URB_FUNCTION_GET_STATUS_FROM_INTERFACE 0x0014
#define URB_FUNCTION_GET_STATUS_FROM_ENDPOINT 0x0015
#define URB_FUNCTION_VENDOR_DEVICE 0x0017
#define URB_FUNCTION_VENDOR_INTERFACE 0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT 0x0019
#define URB_FUNCTION_CLASS_DEVICE 0x001A
#define URB_FUNCTION_CLASS_INTERFACE 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT 0x001C
#define URB_FUNCTION_RESET_PIPE 0x001E
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL URB_FUNCTION_RESET_PIPE
#define URB_FUNCTION_CLASS_OTHER 0x001F
#define URB_FUNCTION_VENDOR_OTHER 0x0020
#define URB_FUNCTION_GET_CONFIGURATION 0x0026
#define URB_FUNCTION_GET_INTERFACE 0x0027

// --- transfer flags
#define USBD_TRANSFER_DIRECTION_OUT 0
#define USBD_TRANSFER_DIRECTION_IN 1
#define USBD_TRANSFER_DIRECTION(flags) ((flags) & USBD_TRANSFER_DIRECTION_IN)
#define USBD_SHORT_TRANSFER_OK 2
#define USBD_START_ISO_TRANSFER_ASAP 4

#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 0x1000

// --- status of a URB (Hdr.Status); bits 31-30: 00 success, 01 pending, 11 error, 10 error without halt
#define USBD_STATUS_VALUE(v) (static_cast<USBD_STATUS>(static_cast<ULONG>(v)))
#define USBD_SUCCESS(Status) (static_cast<LONG>(Status) >= 0)
#define USBD_PENDING(Status) ((static_cast<ULONG>(Status) >> 30) == 1)
#define USBD_ERROR(Status) (static_cast<LONG>(Status) < 0)
#define USBD_HALTED(Status) ((static_cast<ULONG>(Status) >> 30) == 3)

#define USBD_STATUS_SUCCESS USBD_STATUS_VALUE(0x00000000u)
#define USBD_STATUS_PENDING USBD_STATUS_VALUE(0x40000000u)
#define USBD_STATUS_ERROR USBD_STATUS_VALUE(0x80000000u)
#define USBD_STATUS_HALTED USBD_STATUS_VALUE(0xC0000000u)
// Halted: the endpoint stops until it is reset.
#define USBD_STATUS_CRC USBD_STATUS_VALUE(0xC0000001u)
#define USBD_STATUS_BTSTUFF USBD_STATUS_VALUE(0xC0000002u)
#define USBD_STATUS_DATA_TOGGLE_MISMATCH USBD_STATUS_VALUE(0xC0000003u)
#define USBD_STATUS_STALL_PID USBD_STATUS_VALUE(0xC0000004u)
#define USBD_STATUS_DEV_NOT_RESPONDING USBD_STATUS_VALUE(0xC0000005u)
#define USBD_STATUS_PID_CHECK_FAILURE USBD_STATUS_VALUE(0xC0000006u)
#define USBD_STATUS_UNEXPECTED_PID USBD_STATUS_VALUE(0xC0000007u)
#define USBD_STATUS_DATA_OVERRUN USBD_STATUS_VALUE(0xC0000008u)
#define USBD_STATUS_DATA_UNDERRUN USBD_STATUS_VALUE(0xC0000009u)
#define USBD_STATUS_BUFFER_OVERRUN USBD_STATUS_VALUE(0xC000000Cu)
#define USBD_STATUS_BUFFER_UNDERRUN USBD_STATUS_VALUE(0xC000000Du)
#define USBD_STATUS_NOT_ACCESSED USBD_STATUS_VALUE(0xC000000Fu)
#define USBD_STATUS_FIFO USBD_STATUS_VALUE(0xC0000010u)
#define USBD_STATUS_ENDPOINT_HALTED USBD_STATUS_VALUE(0xC0000030u)
// Errors of the software, the endpoint goes on.
#define USBD_STATUS_NO_MEMORY USBD_STATUS_VALUE(0x80000100u)
#define USBD_STATUS_INVALID_URB_FUNCTION USBD_STATUS_VALUE(0x80000200u)
#define USBD_STATUS_INVALID_PARAMETER USBD_STATUS_VALUE(0x80000300u)
#define USBD_STATUS_ERROR_BUSY USBD_STATUS_VALUE(0x80000400u)
#define USBD_STATUS_REQUEST_FAILED USBD_STATUS_VALUE(0x80000500u)
#define USBD_STATUS_INVALID_PIPE_HANDLE USBD_STATUS_VALUE(0x80000600u)
#define USBD_STATUS_NO_BANDWIDTH USBD_STATUS_VALUE(0x80000700u)
#define USBD_STATUS_INTERNAL_HC_ERROR USBD_STATUS_VALUE(0x80000800u)
#define USBD_STATUS_ERROR_SHORT_TRANSFER USBD_STATUS_VALUE(0x80000900u)
#define USBD_STATUS_NOT_SUPPORTED USBD_STATUS_VALUE(0xC0000E00u)
#define USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR USBD_STATUS_VALUE(0xC0000F00u)
#define USBD_STATUS_INSUFFICIENT_RESOURCES USBD_STATUS_VALUE(0xC0001000u)
#define USBD_STATUS_SET_CONFIG_FAILED USBD_STATUS_VALUE(0xC0002000u)
#define USBD_STATUS_BUFFER_TOO_SMALL USBD_STATUS_VALUE(0xC0003000u)
#define USBD_STATUS_INTERFACE_NOT_FOUND USBD_STATUS_VALUE(0xC0004000u)
#define USBD_STATUS_TIMEOUT USBD_STATUS_VALUE(0xC0006000u)
#define USBD_STATUS_DEVICE_GONE USBD_STATUS_VALUE(0xC0007000u)
#define USBD_STATUS_CANCELED USBD_STATUS_VALUE(0xC0010000u)

// --- pipes and interfaces
enum USBD_PIPE_TYPE { UsbdPipeTypeControl, UsbdPipeTypeIsochronous, UsbdPipeTypeBulk, UsbdPipeTypeInterrupt };

struct USBD_PIPE_INFORMATION {
  // Filled by the USB stack at select configuration
  USHORT MaximumPacketSize;
  UCHAR EndpointAddress;
  UCHAR Interval;
  USBD_PIPE_TYPE PipeType;
  USBD_PIPE_HANDLE PipeHandle;
  // Set by the client before select configuration
  ULONG MaximumTransferSize;
  ULONG PipeFlags;
};
typedef USBD_PIPE_INFORMATION* PUSBD_PIPE_INFORMATION;

struct USBD_INTERFACE_INFORMATION {
  USHORT Length;  // of this record with all its pipes
  // Set by the client
  UCHAR InterfaceNumber;
  UCHAR AlternateSetting;
  // Filled by the USB stack
  UCHAR Class;
  UCHAR SubClass;
  UCHAR Protocol;
  UCHAR Reserved;
  USBD_INTERFACE_HANDLE InterfaceHandle;
  ULONG NumberOfPipes;
  USBD_PIPE_INFORMATION Pipes[1];
};
typedef USBD_INTERFACE_INFORMATION* PUSBD_INTERFACE_INFORMATION;

// --- the request blocks
struct URB;
typedef URB* PURB;

struct _URB_HEADER {
  USHORT Length;       // of the whole block
  USHORT Function;     // URB_FUNCTION_*
  USBD_STATUS Status;  // set by the USB stack
  PVOID UsbdDeviceHandle;
  ULONG UsbdFlags;
};

// Reserved to the host controller.
struct _URB_HCD_AREA {
  PVOID Reserved8[8];
};

struct _URB_SELECT_CONFIGURATION {
  _URB_HEADER Hdr;
  PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // null: back to the unconfigured state
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  USBD_INTERFACE_INFORMATION Interface;  // one per interface follows, each of its own Length
};

struct _URB_SELECT_INTERFACE {
  _URB_HEADER Hdr;
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  USBD_INTERFACE_INFORMATION Interface;
};

struct _URB_PIPE_REQUEST {
  _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG Reserved;
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
  _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;  // asked for; the bytes moved on completion
  PVOID TransferBuffer;        // or TransferBufferMDL
  PMDL TransferBufferMDL;
  URB* UrbLink;
  _URB_HCD_AREA hca;
};

struct _URB_CONTROL_TRANSFER {
  _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;  // null: the default pipe
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  URB* UrbLink;
  _URB_HCD_AREA hca;
  UCHAR SetupPacket[8];
};

struct _URB_CONTROL_DESCRIPTOR_REQUEST {
  _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  URB* UrbLink;
  _URB_HCD_AREA hca;
  USHORT Reserved1;
  UCHAR Index;
  UCHAR DescriptorType;
  USHORT LanguageId;
  USHORT Reserved2;
};

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
  _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  URB* UrbLink;
  _URB_HCD_AREA hca;
  UCHAR RequestTypeReservedBits;  // or'ed into bmRequestType
  UCHAR Request;
  USHORT Value;
  USHORT Index;
  USHORT Reserved1;
};

struct _URB_CONTROL_FEATURE_REQUEST {
  _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved2;
  ULONG Reserved3;
  PVOID Reserved4;
  PMDL Reserved5;
  URB* UrbLink;
  _URB_HCD_AREA hca;
  USHORT Reserved0;
  USHORT FeatureSelector;
  USHORT Index;
  USHORT Reserved1;
};

struct URB {
  union {
    _URB_HEADER UrbHeader;
    _URB_SELECT_INTERFACE UrbSelectInterface;
    _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
    _URB_PIPE_REQUEST UrbPipeRequest;
    _URB_CONTROL_TRANSFER UrbControlTransfer;
    _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
    _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
    _URB_CONTROL_FEATURE_REQUEST UrbControlFeatureRequest;
  };
};

// The stack's own fields of a request block: the header, then the IRP's
// stack location carries the block in Parameters.Others.Argument1.
#define URB_FROM_IRP(Irp) (static_cast<PURB>(IoGetCurrentIrpStackLocation(Irp)->Parameters.Others.Argument1))
