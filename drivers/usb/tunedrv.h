// Tunedrv, private: the driver class, the device class in its two roles
// (the player's function device and the child SCSI host adapter), grouped
// by the files that hold them.
#pragma once

#include "drivers/usb/player_channel.h"

namespace tunedrv {

using playerusb::PlayerChannelDevice;

// Declares one device class that backs two kinds of device object, with `role` choosing between
// them. The function device owns the USB pipes and carries the transfers. The child adapter
// answers plug-and-play and power requests, and its object holds the client's registration. The
// two reach each other through `childAdapter` and `parentDevice`, so both links have to be dropped
// before the child is deleted. A client registers through the parent's internal controls, and the
// parent then reports power changes through the record kept in the child.
enum DeviceRole : ULONG { UsbFunction = 1, ChildAdapter = 2 };

// Size of the three per-interface arrays. The constructor clamps the descriptor's count to it, so
// a device announcing 12 interfaces has only its first 10 set up.
inline constexpr ULONG kMaxInterfaces = 10;

// {A441A6E1-EC62-46FB-9989-2CD78F1AAA34}: the child adapter's bus type.
DEFINE_GUID(GUID_BUS_TYPE_RQM_ADAPTER, 0xA441A6E1, 0xEC62, 0x46FB, 0x99, 0x89, 0x2C, 0xD7, 0x8F, 0x1A, 0xAA, 0x34);

// --- driver_entry.cpp
class PlayerUsbDriver : public playerusb::PlayerDriverBase {
 public:
  NTSTATUS AddDevice(PDEVICE_OBJECT PhysicalDeviceObject) override;
};

NTSTATUS TunedrvEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

class PlayerUsbDevice : public PlayerChannelDevice {
 public:
  // --- usb_function.cpp: the role UsbFunction, on the player's USB device
  PlayerUsbDevice(PDEVICE_OBJECT PhysicalDeviceObject, ULONG unit, ULONG chipModel);
  // --- child_adapter.cpp: the role ChildAdapter, below `parent`
  PlayerUsbDevice(ULONG unit, ULONG vendor, ULONG product, PlayerUsbDevice* parent);
  ~PlayerUsbDevice() override;

  // Every handler from here to DefaultPower branches on `role`. A new override has to do the same,
  // or the child would run code meant for the USB device.
  NTSTATUS Read(KitIrp I) override;
  NTSTATUS Write(KitIrp I) override;
  NTSTATUS DeviceControl(KitIrp I) override;
  NTSTATUS InternalDeviceControl(KitIrp I) override;
  NTSTATUS SystemControl(KitIrp I) override;
  NTSTATUS OnStartDevice(KitIrp I) override;
  NTSTATUS OnStopDevice(KitIrp I) override;
  KitRemoveAnswer OnRemoveDevice(KitIrp I) override;
  NTSTATUS OnSurpriseRemoval(KitIrp I) override;
  NTSTATUS OnQueryDeviceRelations(KitIrp I) override;
  NTSTATUS OnQueryInterface(KitIrp I) override;
  NTSTATUS OnQueryCapabilities(KitIrp I) override;
  NTSTATUS OnQueryResources(KitIrp I) override;
  NTSTATUS OnQueryResourceRequirements(KitIrp I) override;
  NTSTATUS OnQueryDeviceText(KitIrp I) override;
  NTSTATUS OnQueryId(KitIrp I) override;
  NTSTATUS OnQueryBusInformation(KitIrp I) override;
  NTSTATUS OnQueryLegacyBusInformation(KitIrp I) override;
  NTSTATUS OnFilterResourceRequirements(KitIrp I) override;
  NTSTATUS OnReadConfig(KitIrp I) override;
  NTSTATUS OnWriteConfig(KitIrp I) override;
  NTSTATUS OnEject(KitIrp I) override;
  NTSTATUS OnSetLock(KitIrp I) override;
  NTSTATUS OnDeviceUsageNotification(KitIrp I) override;
  NTSTATUS DefaultPnp(KitIrp I) override;
  NTSTATUS OnSetPower(KitIrp I) override;
  NTSTATUS OnQueryPower(KitIrp I) override;
  NTSTATUS OnWaitWake(KitIrp I) override;
  NTSTATUS OnPowerSequence(KitIrp I) override;
  NTSTATUS DefaultPower(KitIrp I) override;

  DeviceRole Role() const { return role; }
  PlayerUsbDevice* Child() const { return childAdapter; }
  // RegisterClient stores the record in the child's object, so look for a registration through
  // Child()->Client(), not in the function device's own record.
  const ClientRegistration& Client() const { return client; }
  ULONG ReportedPowerState() const { return reportedPowerState; }
  ULONG InterfaceReferences() const { return interfaceReferences; }
  bool SurpriseRemoved() const { return surpriseRemoved != 0; }

 protected:
  bool GatesKernelTransfers() const override { return true; }
  // The pipes are chosen by endpoint order in entry 0: the first endpoint serves writes and the
  // second serves reads.
  KitUsbPipe* WritePipe() override { return &firstPipe[0]; }
  KitUsbPipe* ReadPipe() override { return &secondPipe[0]; }
  // Vendor id in the high 16 bits, product id in the low: 0x1234 and 0x5678 give 0x12345678. The
  // result is 0 when the device descriptor could not be read.
  ULONG ChipId() const override { return vendorId << 16 | productId; }
  NTSTATUS GetParentDevice(KitIrp I, ULONG_PTR* information) override;
  NTSTATUS RegisterClient(KitIrp I) override;
  NTSTATUS GetChildDevice(KitIrp I, ULONG_PTR* information) override;

 private:
  // --- usb_function.cpp
  [[nodiscard]] NTSTATUS FunctionRelations(KitIrp I);
  VOID TellClient(ULONG deviceState);
  VOID ForgetChild();
  bool IsMassStorage() const;

  // --- child_adapter.cpp
  [[nodiscard]] NTSTATUS EnumerateChildAdapter(KitIrp I);
  [[nodiscard]] NTSTATUS ChildRelations(KitIrp I);
  [[nodiscard]] NTSTATUS QueryChildIds(KitIrp I);
  [[nodiscard]] NTSTATUS QueryTranslatorInterface(KitIrp I);
  [[nodiscard]] NTSTATUS ChildCapabilities(KitIrp I);
  [[nodiscard]] NTSTATUS ChildQueryPower(KitIrp I);
  [[nodiscard]] NTSTATUS ChildSetPower(KitIrp I);
  KitRemoveAnswer ChildRemove(KitIrp I);
  VOID ReleaseClientBlocks();
  static VOID InterfaceReference(PVOID Context);
  static VOID InterfaceDereference(PVOID Context);

  ULONG vendorId = 0;
  ULONG productId = 0;
  // Entry i of these three arrays belongs to the same interface. An entry stays uninitialized when
  // its interface was not found or has too few endpoints.
  KitUsbInterface interfaces[kMaxInterfaces];
  KitUsbPipe firstPipe[kMaxInterfaces];
  KitUsbPipe secondPipe[kMaxInterfaces];
  PlayerUsbDevice* childAdapter = nullptr;
  // The last device state recorded for the client. It is updated even when nobody is registered,
  // so it follows the system's changes and not the deliveries.
  ULONG reportedPowerState = PowerDeviceD0;
  PDEVICE_OBJECT childDeviceObject = nullptr;
  DeviceRole role = UsbFunction;
  PlayerUsbDevice* parentDevice = nullptr;
  // Meaningful in the child's object. A non-null `removalRoutine` marks the registration as taken.
  ClientRegistration client{};
  // Set by the child's surprise removal and cleared by its next start.
  UCHAR surpriseRemoved = 0;
  LONG interfaceReferences = 0;
};

// --- child_records.cpp: the child's answers, each in pool the requester owns
inline constexpr std::size_t kCapabilitiesFlagsOffset = 4;
[[nodiscard]] NTSTATUS BuildChildId(BUS_QUERY_ID_TYPE type, ULONG vendorId, ULONG productId, ULONG_PTR* information);
// The handler loads `information` with the IRP's current value and stores it back after the call,
// so a builder that leaves it untouched preserves an earlier answer.
[[nodiscard]] NTSTATUS BuildChildText(DEVICE_TEXT_TYPE type, ULONG_PTR* information);
[[nodiscard]] NTSTATUS BuildChildBusInformation(ULONG_PTR* information);
[[nodiscard]] NTSTATUS BuildChildBootResources(ULONG unitNumber, ULONG_PTR* information);
[[nodiscard]] NTSTATUS BuildChildRequirements(ULONG_PTR* information);
VOID AdjustChildCapabilities(DEVICE_CAPABILITIES& caps);
// This and the next function have the parameters of the TRANSLATOR_INTERFACE callbacks, so their
// signatures must stay in step with the WDK's.
NTSTATUS ChildTranslateResources(PVOID Context, PCM_PARTIAL_RESOURCE_DESCRIPTOR Source,
                                 RESOURCE_TRANSLATION_DIRECTION Direction, ULONG AlternativesCount,
                                 IO_RESOURCE_DESCRIPTOR Alternatives[], PDEVICE_OBJECT PhysicalDeviceObject,
                                 PCM_PARTIAL_RESOURCE_DESCRIPTOR Target);
NTSTATUS ChildTranslateRequirements(PVOID Context, PIO_RESOURCE_DESCRIPTOR Source,
                                    PDEVICE_OBJECT PhysicalDeviceObject, PULONG TargetCount,
                                    PIO_RESOURCE_DESCRIPTOR* Target);

}  // namespace tunedrv
