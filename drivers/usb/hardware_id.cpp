// The chip model that a player's hardware id names.
#include "drivers/usb/player_channel.h"

namespace playerusb {

namespace {

constexpr WCHAR kModel8210[] = {u'8', u'2', u'1', u'0'};

// Whether "8210" stands anywhere in the first string of the id list. The
// list is looked at only within the bytes the property answer holds, so an
// answer without terminators cannot run the search past its end.
bool firstIdNames8210(const WCHAR* ids, ULONG bytes) {
  LONG count = static_cast<LONG>(bytes / sizeof(WCHAR));
  LONG length = 0;
  while (length < count && ids[length] != 0) ++length;
  for (LONG start = 0; start <= length - 4; ++start)
    if (std::memcmp(ids + start, kModel8210, sizeof kModel8210) == 0) return true;
  return false;
}

}  // namespace

ULONG ChipModelFromHardwareId(PDEVICE_OBJECT physicalDevice) {
  if (!physicalDevice) return kChipModel8200;
  ULONG size = 0;
  NTSTATUS status = IoGetDeviceProperty(physicalDevice, DevicePropertyHardwareID, 0, nullptr, &size);
  if (status != STATUS_BUFFER_TOO_SMALL || size == 0) return kChipModel8200;
  auto* ids = static_cast<WCHAR*>(ExAllocatePoolWithTag(NonPagedPool, size, kPoolTag));
  if (!ids) return kChipModel8200;
  ULONG returned = 0;
  ULONG model = kChipModel8200;
  status = IoGetDeviceProperty(physicalDevice, DevicePropertyHardwareID, size, ids, &returned);
  if (NT_SUCCESS(status) && firstIdNames8210(ids, returned < size ? returned : size)) model = kChipModel8210;
  ExFreePoolWithTag(ids, kPoolTag);
  return model;
}

}  // namespace playerusb
