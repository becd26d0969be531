// USB descriptors as the device sends them, with their wire layouts, and
// the standard request and descriptor codes.
#pragma once

#include <wdm.h>

// Gives names and memory layouts to the bytes of standard USB requests and descriptors. The
// structs are packed to one byte, so a pointer into raw descriptor bytes can be read as the
// matching struct. A configuration is a chain: its own descriptor, then each interface descriptor
// followed by its endpoints, with bLength as the step from one to the next.
#define USB_DEVICE_DESCRIPTOR_TYPE 0x01
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 0x02
#define USB_STRING_DESCRIPTOR_TYPE 0x03
#define USB_INTERFACE_DESCRIPTOR_TYPE 0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE 0x05

// Type in the high byte, index in the low byte, as wValue of GET_DESCRIPTOR wants it: type 3 with
// index 2 gives 0x0302.
#define USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(d, i) (static_cast<USHORT>((static_cast<USHORT>(d) << 8) | (i)))

#define USB_REQUEST_GET_STATUS 0x00
#define USB_REQUEST_CLEAR_FEATURE 0x01
#define USB_REQUEST_SET_FEATURE 0x03
#define USB_REQUEST_SET_ADDRESS 0x05
#define USB_REQUEST_GET_DESCRIPTOR 0x06
#define USB_REQUEST_SET_DESCRIPTOR 0x07
#define USB_REQUEST_GET_CONFIGURATION 0x08
#define USB_REQUEST_SET_CONFIGURATION 0x09
#define USB_REQUEST_GET_INTERFACE 0x0A
#define USB_REQUEST_SET_INTERFACE 0x0B

// Sent as wValue of CLEAR_FEATURE, with the endpoint address in wIndex, to end a halt.
#define USB_FEATURE_ENDPOINT_STALL 0x0000

#define USB_ENDPOINT_DIRECTION_MASK 0x80
// OUT yields a bool but IN yields 0x80 or 0, so compare IN with 0 before matching it against
// another flag.
#define USB_ENDPOINT_DIRECTION_OUT(addr) (!((addr) & USB_ENDPOINT_DIRECTION_MASK))
#define USB_ENDPOINT_DIRECTION_IN(addr) ((addr) & USB_ENDPOINT_DIRECTION_MASK)

#define USB_ENDPOINT_TYPE_MASK 0x03
#define USB_ENDPOINT_TYPE_CONTROL 0x00
#define USB_ENDPOINT_TYPE_ISOCHRONOUS 0x01
#define USB_ENDPOINT_TYPE_BULK 0x02
#define USB_ENDPOINT_TYPE_INTERRUPT 0x03

#define USB_CONFIG_BUS_POWERED 0x80
#define USB_CONFIG_SELF_POWERED 0x40
#define USB_CONFIG_REMOTE_WAKEUP 0x20

#pragma pack(push, 1)

struct USB_DEVICE_DESCRIPTOR {
  UCHAR bLength;             // 18
  UCHAR bDescriptorType;     // USB_DEVICE_DESCRIPTOR_TYPE
  USHORT bcdUSB;
  UCHAR bDeviceClass;
  UCHAR bDeviceSubClass;
  UCHAR bDeviceProtocol;
  UCHAR bMaxPacketSize0;     // of endpoint 0
  USHORT idVendor;
  USHORT idProduct;
  USHORT bcdDevice;          // the device's release number
  UCHAR iManufacturer;
  UCHAR iProduct;
  UCHAR iSerialNumber;
  UCHAR bNumConfigurations;
};
typedef USB_DEVICE_DESCRIPTOR* PUSB_DEVICE_DESCRIPTOR;
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);

// Without the packing the compiler would pad this to 10 bytes, and the interface descriptor that
// follows would be read one byte off.
struct USB_CONFIGURATION_DESCRIPTOR {
  UCHAR bLength;             // 9
  UCHAR bDescriptorType;     // USB_CONFIGURATION_DESCRIPTOR_TYPE
  USHORT wTotalLength;       // this descriptor with every interface and endpoint that follows
  UCHAR bNumInterfaces;
  UCHAR bConfigurationValue; // the value SET_CONFIGURATION takes
  UCHAR iConfiguration;
  UCHAR bmAttributes;
  UCHAR MaxPower;            // 2 mA units
};
typedef USB_CONFIGURATION_DESCRIPTOR* PUSB_CONFIGURATION_DESCRIPTOR;
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);

struct USB_INTERFACE_DESCRIPTOR {
  UCHAR bLength;             // 9
  UCHAR bDescriptorType;     // USB_INTERFACE_DESCRIPTOR_TYPE
  UCHAR bInterfaceNumber;
  UCHAR bAlternateSetting;
  UCHAR bNumEndpoints;       // endpoint descriptors that follow, endpoint 0 not counted
  UCHAR bInterfaceClass;
  UCHAR bInterfaceSubClass;
  UCHAR bInterfaceProtocol;
  UCHAR iInterface;
};
typedef USB_INTERFACE_DESCRIPTOR* PUSB_INTERFACE_DESCRIPTOR;
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);

// Address 0x81 is endpoint 1 IN and 0x02 is endpoint 2 OUT. Packing keeps the size at 7 instead of
// 8.
struct USB_ENDPOINT_DESCRIPTOR {
  UCHAR bLength;             // 7
  UCHAR bDescriptorType;     // USB_ENDPOINT_DESCRIPTOR_TYPE
  UCHAR bEndpointAddress;    // bit 7 set: IN
  UCHAR bmAttributes;        // transfer type in bits 0-1
  USHORT wMaxPacketSize;
  UCHAR bInterval;
};
typedef USB_ENDPOINT_DESCRIPTOR* PUSB_ENDPOINT_DESCRIPTOR;
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);

// The two bytes that start each descriptor here, enough to tell its type and step over it by
// bLength.
struct USB_COMMON_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
};
typedef USB_COMMON_DESCRIPTOR* PUSB_COMMON_DESCRIPTOR;
static_assert(sizeof(USB_COMMON_DESCRIPTOR) == 2);

// bString is the start of a longer array. bLength counts the 2 header bytes plus 2 per character,
// with no terminator: three characters give 8.
struct USB_STRING_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  WCHAR bString[1];
};
typedef USB_STRING_DESCRIPTOR* PUSB_STRING_DESCRIPTOR;

#pragma pack(pop)
