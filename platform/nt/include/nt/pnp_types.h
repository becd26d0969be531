// Plug-and-play records: device relations, identities, capabilities, bus
// information, interfaces and resource lists. Resource lists and the
// capabilities record keep the platform's byte layout.
#pragma once

#include "power_types.h"
#include "rtl.h"

// Defines the records that drivers, buses and the PnP manager exchange about a device: what it is,
// what it can do and which resources it uses. Resource records nest from a list through full and
// partial lists down to descriptors, whose type byte selects the union member to read. Assigned
// resources use the CM_ records, while the IO_ records state what a device could accept. Arrays
// declared with one element are variable tails sized by a count.
struct DEVICE_OBJECT;

enum DEVICE_RELATION_TYPE {
  BusRelations = 0,
  EjectionRelations = 1,
  PowerRelations = 2,
  RemovalRelations = 3,
  TargetDeviceRelation = 4,
  SingleBusRelations = 5
};

// Objects runs on for Count entries, so a record for three devices needs room for two pointers
// beyond sizeof.
struct DEVICE_RELATIONS {
  ULONG Count;
  DEVICE_OBJECT* Objects[1];
};
typedef DEVICE_RELATIONS* PDEVICE_RELATIONS;

enum BUS_QUERY_ID_TYPE {
  BusQueryDeviceID = 0,
  // The hardware and compatible ids are answered as a run of null-terminated strings closed by one
  // more null, unlike the single string of a device or instance id.
  BusQueryHardwareIDs = 1,
  BusQueryCompatibleIDs = 2,
  BusQueryInstanceID = 3,
  BusQueryDeviceSerialNumber = 4
};

enum DEVICE_TEXT_TYPE { DeviceTextDescription = 0, DeviceTextLocationInformation = 1 };

enum DEVICE_USAGE_NOTIFICATION_TYPE {
  DeviceUsageTypeUndefined,
  DeviceUsageTypePaging,
  DeviceUsageTypeHibernation,
  DeviceUsageTypeDumpFile
};

struct DEVICE_CAPABILITIES {
  USHORT Size;
  USHORT Version;
  ULONG DeviceD1 : 1;
  ULONG DeviceD2 : 1;
  ULONG LockSupported : 1;
  ULONG EjectSupported : 1;
  ULONG Removable : 1;
  ULONG DockDevice : 1;
  ULONG UniqueID : 1;
  ULONG SilentInstall : 1;
  ULONG RawDeviceOK : 1;
  ULONG SurpriseRemovalOK : 1;
  ULONG WakeFromD0 : 1;
  ULONG WakeFromD1 : 1;
  ULONG WakeFromD2 : 1;
  ULONG WakeFromD3 : 1;
  ULONG HardwareDisabled : 1;
  ULONG NonDynamic : 1;
  ULONG WarmEjectSupported : 1;
  ULONG NoDisplayInUI : 1;
  // Pads the 18 one-bit flags above to a full 32-bit word; a new flag must take its bit from here.
  ULONG Reserved : 14;
  ULONG Address;
  ULONG UINumber;
  // Indexed by SYSTEM_POWER_STATE, giving the device state that goes with each system state.
  DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
  SYSTEM_POWER_STATE SystemWake;
  DEVICE_POWER_STATE DeviceWake;
  ULONG D1Latency;
  ULONG D2Latency;
  ULONG D3Latency;
};
typedef DEVICE_CAPABILITIES* PDEVICE_CAPABILITIES;
// 4 bytes of size and version, 4 of flags, 8 of address and UI number, 28 for seven device states,
// 8 for the wake states and 12 of latencies make 64.
static_assert(sizeof(DEVICE_CAPABILITIES) == 64);

struct PNP_BUS_INFORMATION {
  GUID BusTypeGuid;
  INTERFACE_TYPE LegacyBusType;
  ULONG BusNumber;
};
typedef PNP_BUS_INFORMATION* PPNP_BUS_INFORMATION;
// A 16-byte GUID and two 4-byte values.
static_assert(sizeof(PNP_BUS_INFORMATION) == 24);

struct LEGACY_BUS_INFORMATION {
  GUID BusTypeGuid;
  INTERFACE_TYPE LegacyBusType;
  ULONG BusNumber;
};
typedef LEGACY_BUS_INFORMATION* PLEGACY_BUS_INFORMATION;

// PnP device state bits (IRP_MN_QUERY_PNP_DEVICE_STATE)
typedef ULONG PNP_DEVICE_STATE, *PPNP_DEVICE_STATE;
// The state values are separate bits and combine with OR: disabled and failed together is 0x05.
#define PNP_DEVICE_DISABLED 0x00000001
#define PNP_DEVICE_DONT_DISPLAY_IN_UI 0x00000002
#define PNP_DEVICE_FAILED 0x00000004
#define PNP_DEVICE_REMOVED 0x00000008
#define PNP_DEVICE_RESOURCE_REQUIREMENTS_CHANGED 0x00000010
#define PNP_DEVICE_NOT_DISABLEABLE 0x00000020

// --- interfaces
typedef VOID (*PINTERFACE_REFERENCE)(PVOID Context);
typedef VOID (*PINTERFACE_DEREFERENCE)(PVOID Context);

// The common start of every queried interface. TRANSLATOR_INTERFACE repeats these five fields in
// the same order, so it can be handled through a PINTERFACE; keep the two in step.
struct INTERFACE {
  USHORT Size;
  USHORT Version;
  PVOID Context;
  PINTERFACE_REFERENCE InterfaceReference;
  PINTERFACE_DEREFERENCE InterfaceDereference;
};
typedef INTERFACE* PINTERFACE;

// --- resources (#pragma pack(4): the platform's layout)
#pragma pack(push, 4)

#define CmResourceTypeNull 0
// These values go in a descriptor's Type and decide which member of u is valid.
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3
#define CmResourceTypeDma 4
#define CmResourceTypeDeviceSpecific 5
#define CmResourceTypeBusNumber 6

enum CM_SHARE_DISPOSITION {
  CmResourceShareUndetermined = 0,
  CmResourceShareDeviceExclusive = 1,
  CmResourceShareDriverExclusive = 2,
  CmResourceShareShared = 3
};

// Memory is the absence of the I/O bit, so test a port's Flags against CM_RESOURCE_PORT_IO, never
// with an AND against this zero.
#define CM_RESOURCE_PORT_MEMORY 0x0000
#define CM_RESOURCE_PORT_IO 0x0001
#define CM_RESOURCE_PORT_10_BIT_DECODE 0x0004
#define CM_RESOURCE_PORT_12_BIT_DECODE 0x0008
#define CM_RESOURCE_PORT_16_BIT_DECODE 0x0010
#define CM_RESOURCE_PORT_POSITIVE_DECODE 0x0020

// Four header bytes, then a 12-byte union. Under the 4-byte packing the 8-byte Start follows at
// offset 4; natural alignment would move it to 8 and grow the record to 24.
struct CM_PARTIAL_RESOURCE_DESCRIPTOR {
  UCHAR Type;
  UCHAR ShareDisposition;
  USHORT Flags;
  union {
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Generic;
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Port;
    struct {
      ULONG Level;
      ULONG Vector;
      // Must stay 4 bytes wide, or this member outgrows the 12-byte union and the size assert
      // below fails.
      KAFFINITY Affinity;
    } Interrupt;
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Memory;
    struct {
      ULONG Channel;
      ULONG Port;
      ULONG Reserved1;
    } Dma;
    struct {
      ULONG Data[3];
    } DevicePrivate;
    struct {
      ULONG Start;
      ULONG Length;
      ULONG Reserved;
    } BusNumber;
    struct {
      ULONG DataSize;
      ULONG Reserved1;
      ULONG Reserved2;
    } DeviceSpecificData;
  } u;
};
typedef CM_PARTIAL_RESOURCE_DESCRIPTOR* PCM_PARTIAL_RESOURCE_DESCRIPTOR;
static_assert(sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) == 16);

struct CM_PARTIAL_RESOURCE_LIST {
  USHORT Version;
  USHORT Revision;
  ULONG Count;
  // Count descriptors follow in place, so the size of the whole list is known only at run time.
  CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
};
typedef CM_PARTIAL_RESOURCE_LIST* PCM_PARTIAL_RESOURCE_LIST;

struct CM_FULL_RESOURCE_DESCRIPTOR {
  INTERFACE_TYPE InterfaceType;
  ULONG BusNumber;
  CM_PARTIAL_RESOURCE_LIST PartialResourceList;
};
typedef CM_FULL_RESOURCE_DESCRIPTOR* PCM_FULL_RESOURCE_DESCRIPTOR;

struct CM_RESOURCE_LIST {
  ULONG Count;
  // Each element ends in its own variable tail. With Count above 1, the next one starts after the
  // last partial descriptor of the one before, so List[1] is right only when that one holds
  // exactly one descriptor.
  CM_FULL_RESOURCE_DESCRIPTOR List[1];
};
typedef CM_RESOURCE_LIST* PCM_RESOURCE_LIST;
// 4 for Count, 8 for interface type and bus number, 8 for the partial list's header and 16 for one
// descriptor.
static_assert(sizeof(CM_RESOURCE_LIST) == 36);
// The descriptor begins at 20 and its union 4 bytes later.
static_assert(offsetof(CM_RESOURCE_LIST, List[0].PartialResourceList.PartialDescriptors[0].u.Port.Start) == 24);

#define IO_RESOURCE_PREFERRED 0x01
#define IO_RESOURCE_DEFAULT 0x02
#define IO_RESOURCE_ALTERNATIVE 0x08

// Describes an acceptable range, not an assignment: Length units at the given Alignment between
// the minimum and maximum address.
struct IO_RESOURCE_DESCRIPTOR {
  UCHAR Option;
  UCHAR Type;
  UCHAR ShareDisposition;
  UCHAR Spare1;
  USHORT Flags;
  USHORT Spare2;
  union {
    struct {
      ULONG Length;
      ULONG Alignment;
      PHYSICAL_ADDRESS MinimumAddress;
      PHYSICAL_ADDRESS MaximumAddress;
    } Port;
    struct {
      ULONG Length;
      ULONG Alignment;
      PHYSICAL_ADDRESS MinimumAddress;
      PHYSICAL_ADDRESS MaximumAddress;
    } Memory;
    struct {
      ULONG MinimumVector;
      ULONG MaximumVector;
    } Interrupt;
    struct {
      ULONG MinimumChannel;
      ULONG MaximumChannel;
    } Dma;
    struct {
      ULONG Length;
      ULONG Alignment;
      PHYSICAL_ADDRESS MinimumAddress;
      PHYSICAL_ADDRESS MaximumAddress;
    } Generic;
    struct {
      ULONG Data[3];
    } DevicePrivate;
  } u;
};
typedef IO_RESOURCE_DESCRIPTOR* PIO_RESOURCE_DESCRIPTOR;
// An 8-byte header plus 24 for the largest union members, the address ranges.
static_assert(sizeof(IO_RESOURCE_DESCRIPTOR) == 32);

struct IO_RESOURCE_LIST {
  USHORT Version;
  USHORT Revision;
  ULONG Count;
  IO_RESOURCE_DESCRIPTOR Descriptors[1];
};
typedef IO_RESOURCE_LIST* PIO_RESOURCE_LIST;

struct IO_RESOURCE_REQUIREMENTS_LIST {
  // Size in bytes of the whole record, including all the lists and descriptors after the fixed
  // part.
  ULONG ListSize;
  INTERFACE_TYPE InterfaceType;
  ULONG BusNumber;
  ULONG SlotNumber;
  ULONG Reserved[3];
  ULONG AlternativeLists;
  // AlternativeLists lists follow one another, each as long as its own descriptor count makes it,
  // so step through them by computed size and not by index.
  IO_RESOURCE_LIST List[1];
};
typedef IO_RESOURCE_REQUIREMENTS_LIST* PIO_RESOURCE_REQUIREMENTS_LIST;
// 32 bytes before List, 8 of list header and one 32-byte descriptor.
static_assert(sizeof(IO_RESOURCE_REQUIREMENTS_LIST) == 72);
static_assert(offsetof(IO_RESOURCE_REQUIREMENTS_LIST, List[0].Descriptors[0].u.Port.MaximumAddress) == 64);

#pragma pack(pop)

// --- the standard translator interface
enum RESOURCE_TRANSLATION_DIRECTION { TranslateChildToParent, TranslateParentToChild };
// Translates one assigned resource from Source into Target; Direction says whether the values move
// toward the parent bus or back to the child.
typedef NTSTATUS (*PTRANSLATE_RESOURCE_HANDLER)(PVOID Context, PCM_PARTIAL_RESOURCE_DESCRIPTOR Source,
                                                RESOURCE_TRANSLATION_DIRECTION Direction,
                                                ULONG AlternativesCount, IO_RESOURCE_DESCRIPTOR Alternatives[],
                                                DEVICE_OBJECT* PhysicalDeviceObject,
                                                PCM_PARTIAL_RESOURCE_DESCRIPTOR Target);
// One requirement can become several, so the handler answers both a count and a pointer to an
// array of descriptors.
typedef NTSTATUS (*PTRANSLATE_RESOURCE_REQUIREMENTS_HANDLER)(PVOID Context, PIO_RESOURCE_DESCRIPTOR Source,
                                                             DEVICE_OBJECT* PhysicalDeviceObject,
                                                             PULONG TargetCount,
                                                             PIO_RESOURCE_DESCRIPTOR* Target);

struct TRANSLATOR_INTERFACE {
  USHORT Size;
  USHORT Version;
  PVOID Context;
  PINTERFACE_REFERENCE InterfaceReference;
  PINTERFACE_DEREFERENCE InterfaceDereference;
  PTRANSLATE_RESOURCE_HANDLER TranslateResources;
  PTRANSLATE_RESOURCE_REQUIREMENTS_HANDLER TranslateResourceRequirements;
};
typedef TRANSLATOR_INTERFACE* PTRANSLATOR_INTERFACE;

// {6C154A92-AACF-11D0-8D2A-00A0C906B244}
DEFINE_GUID(GUID_TRANSLATOR_INTERFACE_STANDARD, 0x6C154A92, 0xAACF, 0x11D0, 0x8D, 0x2A, 0x00, 0xA0, 0xC9, 0x06,
            0xB2, 0x44);
// Bus type GUIDs of the platform's own buses.
// {9D7DEBBC-C85D-11D1-9EB4-006008C3A19A}
DEFINE_GUID(GUID_BUS_TYPE_USB, 0x9D7DEBBC, 0xC85D, 0x11D1, 0x9E, 0xB4, 0x00, 0x60, 0x08, 0xC3, 0xA1, 0x9A);
// {1530EA73-086B-11D1-A09F-00C04FC340B1}
DEFINE_GUID(GUID_BUS_TYPE_ISA, 0x1530EA73, 0x086B, 0x11D1, 0xA0, 0x9F, 0x00, 0xC0, 0x4F, 0xC3, 0x40, 0xB1);

// --- device properties (IoGetDeviceProperty)
enum DEVICE_REGISTRY_PROPERTY {
  DevicePropertyDeviceDescription = 0,
  DevicePropertyHardwareID = 1,
  DevicePropertyCompatibleIDs = 2,
  // The boot configuration is answered as a CM_RESOURCE_LIST, raw here and translated under the
  // next value.
  DevicePropertyBootConfiguration = 3,
  DevicePropertyBootConfigurationTranslated = 4,
  DevicePropertyClassName = 5,
  DevicePropertyClassGuid = 6,
  DevicePropertyDriverKeyName = 7,
  DevicePropertyManufacturer = 8,
  DevicePropertyFriendlyName = 9,
  DevicePropertyLocationInformation = 10,
  DevicePropertyPhysicalDeviceObjectName = 11,
  DevicePropertyBusTypeGuid = 12,
  DevicePropertyLegacyBusType = 13,
  DevicePropertyBusNumber = 14,
  DevicePropertyEnumeratorName = 15,
  DevicePropertyAddress = 16,
  DevicePropertyUINumber = 17,
  DevicePropertyInstallState = 18,
  DevicePropertyRemovalPolicy = 19
};
