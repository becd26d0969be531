// The driver object the three player drivers share: "BreakOnEntry", the ten
// unit numbers and the common end of AddDevice.
#include "drivers/usb/player_channel.h"

namespace playerusb {

NTSTATUS PlayerDriverBase::DriverEntry(PUNICODE_STRING RegistryPath) {
  KitRegistryKey parameters(RegistryPath, u"Parameters", KEY_READ, OBJ_CASE_INSENSITIVE);
  if (NT_SUCCESS(parameters.Status())) {
    breakOnEntry = 0;
    // Only a debugging aid: nothing depends on the value.
    (void)parameters.QueryValue(u"BreakOnEntry", &breakOnEntry);
  }
  for (auto& slot : unitInUse) slot = 0;
  return STATUS_SUCCESS;
}

bool PlayerDriverBase::TakeUnit(PULONG unit) {
  for (ULONG n = 0; n < kUnitCount; ++n) {
    if (unitInUse[n] == 0) {
      unitInUse[n] = 1;
      *unit = n;
      return true;
    }
  }
  return false;
}

VOID PlayerDriverBase::ReleaseUnit(ULONG unit) {
  if (unit < kUnitCount) unitInUse[unit] = 0;
}

NTSTATUS PlayerDriverBase::FinishAdd(PlayerChannelDevice* device, ULONG unit) {
  if (!device) {
    ReleaseUnit(unit);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NTSTATUS status = device->ConstructorStatus();
  if (!NT_SUCCESS(status)) {
    delete device;  // it does not own the slot: released here, once
    ReleaseUnit(unit);
    return status;
  }
  device->ownsUnit = true;
  POWER_STATE d0;
  d0.DeviceState = PowerDeviceD0;
  PoSetPowerState(device->DeviceObject(), DevicePowerState, d0);
  device->SetCurrentDevicePowerState(PowerDeviceD0);
  return status;
}

bool ReadParamsValue(const WCHAR* name, PULONG value) {
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, u"\\Registry\\Machine\\Software\\Tamrick\\Tamrick RQM Player\\Params");
  KitRegistryKey key(&path, KEY_READ, OBJ_CASE_INSENSITIVE);
  if (!NT_SUCCESS(key.Status())) return false;
  return NT_SUCCESS(key.QueryValue(reinterpret_cast<const char16_t*>(name), value));
}

}  // namespace playerusb
