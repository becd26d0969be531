// The records the child SCSI host adapter answers with: identities, device
// text, bus information, boot resources, requirements, capabilities and the
// translator interface's routines.
#include "drivers/usb/tunedrv.h"

namespace tunedrv {

namespace {

// The identity that the miniport's INF matches; the double terminator makes
// it both a single string and a one-entry list.
constexpr char16_t kChildId[] = u"RQM\\VEN_0C5D&DEV_E701\0";
// The set chosen when the configuration names chip model 8200: the same text.
constexpr char16_t kChildId8200[] = u"RQM\\VEN_0C5D&DEV_E701\0";
constexpr char16_t kChildInstanceId[] = u"0000";
// BuildChildId copies either id text with the size of kChildId, so the two must stay equally long:
// 21 characters and two terminators, 2 bytes each, make 46.
static_assert(sizeof kChildId == 46 && sizeof kChildId8200 == 46 && sizeof kChildInstanceId == 10);

constexpr char16_t kTextVendor[] = u"Tamrick ";
constexpr char16_t kTextProduct[] = u"RQM SCSI Host Adapter";

constexpr ULONG kChildPortBase = 0x130;
constexpr ULONG kChildPortLength = 4;

PVOID allocateZeroed(POOL_TYPE pool, SIZE_T bytes) {
  PVOID p = ExAllocatePoolWithTag(pool, bytes, playerusb::kPoolTag);
  if (p) RtlZeroMemory(p, bytes);
  return p;
}

// Whether the configuration value "VID_%04x&PID_%04x" of this device says 8200.
bool configurationNames8200(ULONG vendorId, ULONG productId) {
  WCHAR valueName[32];
  // The hex digits are lower case: 0x0C5D and 0xE701 give VID_0c5d&PID_e701. Even two eight-digit
  // numbers make only 25 characters, which fit the 32 with the terminator.
  swprintf(valueName, u"VID_%04x&PID_%04x", vendorId, productId);
  ULONG value = 0;
  return playerusb::ReadParamsValue(valueName, &value) && value == playerusb::kChipModel8200;
}

}  // namespace

// Returns a pool copy of the id through information; the PnP manager frees it. A type outside the
// four handled leaves information as it was and still succeeds, while a failed allocation sets it
// to 0.
NTSTATUS BuildChildId(BUS_QUERY_ID_TYPE type, ULONG vendorId, ULONG productId, ULONG_PTR* information) {
  const char16_t* text = nullptr;
  SIZE_T bytes = 0;
  switch (type) {
    case BusQueryDeviceID:
    case BusQueryHardwareIDs:
    case BusQueryCompatibleIDs:
      text = kChildId;
      // The registry can only be read at passive level; elsewhere the defaults stand.
      if (KeGetCurrentIrql() == PASSIVE_LEVEL && configurationNames8200(vendorId, productId)) text = kChildId8200;
      bytes = sizeof kChildId;
      break;
    case BusQueryInstanceID:
      text = kChildInstanceId;
      bytes = sizeof kChildInstanceId;
      break;
    default: return STATUS_SUCCESS;  // other identities (the serial number) are not ours to give
  }
  // Paged pool may not be touched at DISPATCH_LEVEL, and the copy is written at the caller's
  // level.
  POOL_TYPE pool = KeGetCurrentIrql() < DISPATCH_LEVEL ? PagedPool : NonPagedPool;
  PVOID copy = ExAllocatePoolWithTag(pool, bytes, playerusb::kPoolTag);
  if (!copy) {
    *information = 0;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlCopyMemory(copy, text, bytes);
  *information = reinterpret_cast<ULONG_PTR>(copy);
  return STATUS_SUCCESS;
}

NTSTATUS BuildChildText(DEVICE_TEXT_TYPE type, ULONG_PTR* information) {
  // A text that is already there is kept, and an unsupported text type succeeds without an answer.
  if (type != DeviceTextDescription || *information != 0) return STATUS_SUCCESS;
  SIZE_T characters = wcslen(WSTR(kTextVendor)) + wcslen(WSTR(kTextProduct));
  // 8 and 21 characters give 2 * 29 + 16 = 74 bytes; the text with its terminator takes 60.
  auto* text = static_cast<PWSTR>(allocateZeroed(PagedPool, 2 * characters + 16));
  if (!text) return STATUS_INSUFFICIENT_RESOURCES;
  swprintf(text, u"%ws%ws", kTextVendor, kTextProduct);
  *information = reinterpret_cast<ULONG_PTR>(text);
  return STATUS_SUCCESS;
}

NTSTATUS BuildChildBusInformation(ULONG_PTR* information) {
  auto* bus = static_cast<PPNP_BUS_INFORMATION>(allocateZeroed(PagedPool, sizeof(PNP_BUS_INFORMATION)));
  if (!bus) return STATUS_INSUFFICIENT_RESOURCES;
  bus->BusTypeGuid = GUID_BUS_TYPE_RQM_ADAPTER;
  bus->LegacyBusType = Isa;
  bus->BusNumber = 0;
  *information = reinterpret_cast<ULONG_PTR>(bus);
  return STATUS_SUCCESS;
}

// Reports one block of four ports per unit, so that units do not overlap: unit 0 starts at 0x130,
// unit 2 at 0x130 + 4 * 2 = 0x138 and ends at 0x13B.
NTSTATUS BuildChildBootResources(ULONG unitNumber, ULONG_PTR* information) {
  auto* list = static_cast<PCM_RESOURCE_LIST>(allocateZeroed(PagedPool, sizeof(CM_RESOURCE_LIST)));
  if (!list) return STATUS_INSUFFICIENT_RESOURCES;
  // CM_RESOURCE_LIST has one full and one partial descriptor built in, which is why its plain size
  // suffices; a second descriptor would need a larger allocation.
  list->Count = 1;
  list->List[0].InterfaceType = Isa;
  list->List[0].BusNumber = 0;
  list->List[0].PartialResourceList.Version = 0;
  list->List[0].PartialResourceList.Revision = 0;
  list->List[0].PartialResourceList.Count = 1;
  CM_PARTIAL_RESOURCE_DESCRIPTOR& port = list->List[0].PartialResourceList.PartialDescriptors[0];
  port.Type = CmResourceTypePort;
  port.ShareDisposition = CmResourceShareShared;
  port.Flags = CM_RESOURCE_PORT_IO | CM_RESOURCE_PORT_16_BIT_DECODE;
  port.u.Port.Start.QuadPart = kChildPortBase + kChildPortLength * unitNumber;
  port.u.Port.Length = kChildPortLength;
  *information = reinterpret_cast<ULONG_PTR>(list);
  return STATUS_SUCCESS;
}

namespace {

// Asks for four ports on a multiple of 4 anywhere in the 16-bit port space, so the last possible
// start is 0xFFFC. The boot ports, from 0x130 in steps of 4, meet this.
void fillPortRequirement(IO_RESOURCE_DESCRIPTOR& d, UCHAR share) {
  RtlZeroMemory(&d, sizeof d);
  d.Option = 0;
  d.Type = CmResourceTypePort;
  d.ShareDisposition = share;
  d.Flags = CM_RESOURCE_PORT_IO | CM_RESOURCE_PORT_16_BIT_DECODE;
  d.u.Port.Length = kChildPortLength;
  d.u.Port.Alignment = 4;
  d.u.Port.MinimumAddress.QuadPart = 0;
  d.u.Port.MaximumAddress.QuadPart = 0xFFFF;
}

}  // namespace

// The requirement does not depend on the unit: one alternative with one descriptor, which is what
// the plain structure size holds.
NTSTATUS BuildChildRequirements(ULONG_PTR* information) {
  auto* list = static_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(
      allocateZeroed(PagedPool, sizeof(IO_RESOURCE_REQUIREMENTS_LIST)));
  if (!list) return STATUS_INSUFFICIENT_RESOURCES;
  list->ListSize = sizeof(IO_RESOURCE_REQUIREMENTS_LIST);
  list->InterfaceType = Isa;
  list->BusNumber = 0;
  list->SlotNumber = 0;
  list->AlternativeLists = 1;
  list->List[0].Version = 1;
  list->List[0].Revision = 1;
  list->List[0].Count = 1;
  fillPortRequirement(list->List[0].Descriptors[0], CmResourceShareShared);
  *information = reinterpret_cast<ULONG_PTR>(list);
  return STATUS_SUCCESS;
}

void AdjustChildCapabilities(DEVICE_CAPABILITIES& caps) {
  // Lock, dock, raw, hardware-disabled and non-dynamic keep their values;
  // D1/D2, eject, removable, unique id, silent install, surprise removal and
  // the wake flags go. The upper half of the flags word stays.
  ULONG flags;
  // The bit-fields have no address of their own, so the whole word is copied out, masked and
  // copied back. Low bits 0x021D become 0x0004: of those set, only lock support is in 0xC124.
  std::memcpy(&flags, reinterpret_cast<const UCHAR*>(&caps) + kCapabilitiesFlagsOffset, sizeof flags);
  flags = (flags & 0xFFFF0000u) | (flags & 0xC124u);
  std::memcpy(reinterpret_cast<UCHAR*>(&caps) + kCapabilitiesFlagsOffset, &flags, sizeof flags);
  caps.Address = 0xFFFFFFFF;
  caps.DeviceState[PowerSystemWorking] = PowerDeviceD0;
  // Covers the three sleep states, hibernation and shutdown; entry 0, PowerSystemUnspecified, is
  // left as it came.
  for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s) caps.DeviceState[s] = PowerDeviceD3;
  caps.SystemWake = PowerSystemUnspecified;
  caps.DeviceWake = PowerDeviceUnspecified;
  caps.D1Latency = caps.D2Latency = caps.D3Latency = 0;
}

// Ports pass through unchanged in either direction: target becomes a copy of source. If the caller
// gives alternatives, the first is rewritten as the four-port requirement, exclusive to the
// device.
NTSTATUS ChildTranslateResources(PVOID, PCM_PARTIAL_RESOURCE_DESCRIPTOR source, RESOURCE_TRANSLATION_DIRECTION,
                                 ULONG alternativesCount, IO_RESOURCE_DESCRIPTOR alternatives[], PDEVICE_OBJECT,
                                 PCM_PARTIAL_RESOURCE_DESCRIPTOR target) {
  if (alternativesCount != 0 && alternatives) fillPortRequirement(alternatives[0], CmResourceShareDeviceExclusive);
  RtlCopyMemory(target, source, sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR));
  return STATUS_SUCCESS;
}

// Maps one requirement to one. The copy is in pool because the receiver frees the target list; on
// failure targetCount and target are left untouched.
NTSTATUS ChildTranslateRequirements(PVOID, PIO_RESOURCE_DESCRIPTOR source, PDEVICE_OBJECT, PULONG targetCount,
                                    PIO_RESOURCE_DESCRIPTOR* target) {
  auto* copy = static_cast<PIO_RESOURCE_DESCRIPTOR>(
      ExAllocatePoolWithTag(PagedPool, sizeof(IO_RESOURCE_DESCRIPTOR), playerusb::kPoolTag));
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  RtlCopyMemory(copy, source, sizeof(IO_RESOURCE_DESCRIPTOR));
  *targetCount = 1;
  *target = copy;
  return STATUS_SUCCESS;
}

}  // namespace tunedrv
