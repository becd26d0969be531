// The command channel device: construction, opens and closes, the start's
// configuration, the stored capabilities answer and the policies.
#include "drivers/usb/player_channel.h"

namespace playerusb {

PlayerChannelDevice::PlayerChannelDevice(PDEVICE_OBJECT PhysicalDeviceObject)
    : KitPnpDevice(PhysicalDeviceObject, nullptr) {
  InitializeListHead(&heldWrites);
  KeInitializeSpinLock(&holdLock);
}

bool PlayerChannelDevice::AttachToPlayer(PDEVICE_OBJECT PhysicalDeviceObject, ULONG unit) {
  if (!NT_SUCCESS(m_ConstructorStatus)) return false;
  m_DeviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
  physicalDevice = PhysicalDeviceObject;
  unitNumber = unit;
  userData[playerusb::kClaimFlag] = 0;
  userData[playerusb::kFormatStatus] = 0;
  userData[playerusb::kRemovalAllowed] = 1;
  NTSTATUS status = usbLower.Initialize(this, PhysicalDeviceObject);
  if (!NT_SUCCESS(status)) {
    m_ConstructorStatus = status;
    return false;
  }
  return true;
}

PlayerChannelDevice::~PlayerChannelDevice() {
  if (ownsUnit) {
    if (auto* driver = static_cast<PlayerDriverBase*>(Driver())) driver->ReleaseUnit(unitNumber);
  }
}

NTSTATUS PlayerChannelDevice::Create(KitIrp I) { return CompleteRequest(I, STATUS_SUCCESS); }
NTSTATUS PlayerChannelDevice::Close(KitIrp I) { return CompleteRequest(I, STATUS_SUCCESS); }
NTSTATUS PlayerChannelDevice::CleanUp(KitIrp I) {
  // Command writes still held for the handle being closed end with it.
  CancelHeldWritesOf(I.FileObject());
  return CompleteRequest(I, STATUS_SUCCESS);
}

bool PlayerChannelDevice::ActivatePlayerConfiguration() {
  KitActivateResult result = usbLower.ActivateConfiguration(kConfigurationValue, kActivateBufferSize);
  // 8: an endpoint without a pipe object, as for an interface with more
  // than the two endpoints the channel uses.
  return result == KitActivateSuccess || result == KitActivatePipesNotAllBound;
}

NTSTATUS PlayerChannelDevice::AnswerStoredCapabilities(KitIrp I, bool hideUiNumber) {
  PDEVICE_CAPABILITIES caps = I.Capabilities();
  if (!caps) return CompleteRequest(I, STATUS_UNSUCCESSFUL);
  m_DeviceCapabilities.SurpriseRemovalOK = 1;
  if (hideUiNumber) m_DeviceCapabilities.UINumber = 0xFFFFFFFF;
  RtlCopyMemory(caps, &m_DeviceCapabilities, sizeof(DEVICE_CAPABILITIES));
  return CompleteRequest(I, STATUS_SUCCESS);
}

VOID PlayerChannelDevice::ApplyChannelPolicies() {
  // A program may hold the device open through a stop, a removal or a sleep;
  // the device's power follows only the system's requests.
  m_PnpPolicies.refuseQueryStopWhileOpen = false;
  m_PnpPolicies.refuseQueryRemoveWhileOpen = false;
  m_PowerPolicies.refuseSystemQueryWhileOpen = false;
  m_PowerPolicies.powerUpBeforeIo = false;
  m_PowerPolicies.powerDownOnLastClose = false;
  m_PowerPolicies.wakeToMappedState = true;
}

}  // namespace playerusb
