// What the three player USB drivers share: the driver object with its ten
// unit numbers, the command channel device (bulk reads and writes with the
// small-write hold, the player I/O controls) and the hardware-id test.
// Tunedrv builds its PlayerUsbDevice on it; VqMp3Rec and VqMscDrv their
// VendorChannelDevice.
#pragma once

#include <drvkit.h>

#include <atomic>

#include "devlib/VqMp3.h"
#include "drivers/usb/player_ioctl.h"

namespace playerusb {

inline constexpr ULONG kPoolTag = kKitPoolTag;  // "Wdm "
inline constexpr ULONG kUnitCount = 10;
inline constexpr ULONG kMaxTransferSize = 0x4200;
inline constexpr ULONG kSmallWriteLimit = 64;
inline constexpr ULONG kChipModel8200 = 8200;
inline constexpr ULONG kChipModel8210 = 8210;
inline constexpr UCHAR kConfigurationValue = 1;
inline constexpr ULONG kActivateBufferSize = 1024;
// Device objects of the channel: direct I/O, power-pageable, not exclusive.
inline constexpr ULONG kChannelDeviceFlags = DO_DIRECT_IO | DO_POWER_PAGABLE;
// After a logical format the first kernel-mode transfer fails with this,
// which the miniport reports as a media change.
inline constexpr NTSTATUS kStatusMediaChanged = STATUS_GENERIC_NOT_MAPPED;

// Words 0 to 2 of _USER_DATA as the drivers keep them.
enum UserDataWord { kClaimFlag = 0, kFormatStatus = 1, kRemovalAllowed = 2, kUserDataWords = 3 };

// The chip model that the first string of the device's hardware ids names
// (8210 when it holds "8210", else 8200).
[[nodiscard]] ULONG ChipModelFromHardwareId(PDEVICE_OBJECT physicalDevice);

// A 32-bit value under "\Registry\Machine\Software\Tamrick\Tamrick RQM Player\Params".
[[nodiscard]] bool ReadParamsValue(const WCHAR* name, PULONG value);

class PlayerChannelDevice;

// The driver object of each of the three drivers: "BreakOnEntry" and the
// ten unit numbers, which only AddDevice and the device destructors touch.
class PlayerDriverBase : public KitDriver {
 public:
  NTSTATUS DriverEntry(PUNICODE_STRING RegistryPath) override;
  VOID ReleaseUnit(ULONG unit);

 protected:
  // AddDevice's common steps: the lowest free unit, the chip model, the
  // device object "<prefix><n>" with its link, and the object built by
  // `construct` (placement new on the kit's device memory). The unit slot is
  // released exactly once: by AddDevice when the device fails, afterwards by
  // the device's destructor.
  template <class Construct>
  [[nodiscard]] NTSTATUS AddChannelDevice(PDEVICE_OBJECT pdo, const char16_t* prefix, Construct construct);

  ULONG breakOnEntry = 0;
  UCHAR unitInUse[kUnitCount] = {};

 private:
  [[nodiscard]] bool TakeUnit(PULONG unit);
  [[nodiscard]] NTSTATUS FinishAdd(PlayerChannelDevice* device, ULONG unit);
};

// The command channel: one device object per player, named by its unit.
class PlayerChannelDevice : public KitPnpDevice {
 public:
  explicit PlayerChannelDevice(PDEVICE_OBJECT PhysicalDeviceObject);
  ~PlayerChannelDevice() override;

  NTSTATUS Create(KitIrp I) override;
  NTSTATUS Close(KitIrp I) override;
  NTSTATUS CleanUp(KitIrp I) override;
  NTSTATUS Read(KitIrp I) override { return ReadBulk(I); }
  NTSTATUS Write(KitIrp I) override { return WriteBulk(I); }
  NTSTATUS DeviceControl(KitIrp I) override;
  NTSTATUS InternalDeviceControl(KitIrp I) override;

  ULONG UnitNumber() const { return unitNumber; }
  // Start time of the latest bulk read or write (0: none yet).
  LONGLONG LastIoTime() const { return lastIoTime.load(); }
  const ULONG* UserData() const { return userData; }
  // Held small writes, for tests and the lifecycle handlers.
  ULONG HeldWriteCount();
  bool SmallWriteInFlight() const { return smallWriteInFlight != 0; }

 protected:
  friend class PlayerDriverBase;

  // --- bulk I/O (bulk_io.cpp)
  [[nodiscard]] NTSTATUS ReadBulk(KitIrp I);
  [[nodiscard]] NTSTATUS WriteBulk(KitIrp I);
  static NTSTATUS BulkTransferDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
  static VOID CancelHeldWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);
  // Completes every held write with `status` (stop, surprise removal,
  // remove) and forgets the write in flight.
  VOID FlushHeldWrites(NTSTATUS status);
  // Ends the transfers the USB stack holds on both pipes (a read the player
  // never answers), so that a removal does not wait for them.
  VOID AbortTransfers();
  // Completes the held writes of one file object with STATUS_CANCELLED.
  VOID CancelHeldWritesOf(PFILE_OBJECT file);

  // --- what each driver decides
  // Tunedrv refuses the miniport's transfers while claimed and once after a format.
  virtual bool GatesKernelTransfers() const { return false; }
  virtual KitUsbPipe* WritePipe() = 0;
  virtual KitUsbPipe* ReadPipe() = 0;
  virtual ULONG ChipId() const = 0;
  // The internal-path codes only the kernel client sends.
  virtual NTSTATUS GetParentDevice(KitIrp I, ULONG_PTR* information) = 0;
  virtual NTSTATUS RegisterClient(KitIrp I) = 0;
  virtual NTSTATUS GetChildDevice(KitIrp I, ULONG_PTR* information) = 0;

  // --- I/O controls (io_controls.cpp)
  [[nodiscard]] NTSTATUS ControlRequest(KitIrp I, bool internal);
  [[nodiscard]] NTSTATUS GetStatus(KitIrp I, ULONG_PTR* information);
  [[nodiscard]] NTSTATUS SetStatus(KitIrp I);
  [[nodiscard]] NTSTATUS Reconfigure();
  [[nodiscard]] NTSTATUS GetDeviceVersion(KitIrp I, ULONG_PTR* information);
  [[nodiscard]] NTSTATUS GetDeviceStatus(KitIrp I, ULONG_PTR* information);
  [[nodiscard]] NTSTATUS GetChipId(KitIrp I, ULONG_PTR* information);
  // Writes the device object and unit number to the caller's two addresses.
  [[nodiscard]] static NTSTATUS AnswerDeviceLink(KitIrp I, PDEVICE_OBJECT device, ULONG unit, ULONG_PTR* information);

  // The start of every channel device's construction: the device on top of
  // the player's USB stack, with its unit and the record's first words.
  // False (construction status set) when the base or the attach failed.
  [[nodiscard]] bool AttachToPlayer(PDEVICE_OBJECT PhysicalDeviceObject, ULONG unit);
  // Activates configuration 1; results 0 and 8 are a working configuration.
  [[nodiscard]] bool ActivatePlayerConfiguration();
  // Interface 0 of the active configuration, or null.
  PUSBD_INTERFACE_INFORMATION Interface0() const { return usbLower.ActiveInterface(0); }
  // The capabilities answer of a player whose interface 0 has subclass 0.
  [[nodiscard]] NTSTATUS AnswerStoredCapabilities(KitIrp I, bool hideUiNumber);
  VOID ApplyChannelPolicies();

  ULONG unitNumber = 0;
  KitUsbLowerDevice usbLower;
  ULONG userData[kUserDataWords] = {0, 0, 1};
  PDEVICE_OBJECT physicalDevice = nullptr;
  UCHAR childHandedOut = 0;
  // Read and written from dispatch and completion at either level, and by
  // the child's power handler: one atomic 64-bit value.
  std::atomic<LONGLONG> lastIoTime{0};
  // The hold decision, the held queue and their release run under holdLock.
  LONG smallWriteInFlight = 0;
  LIST_ENTRY heldWrites;
  KSPIN_LOCK holdLock;

 private:
  struct TransferContext;
  [[nodiscard]] NTSTATUS StartTransfer(KitIrp I, bool write);
  PIRP TakeHeldWrite();
  VOID FinishHeldWrite(PIRP irp, NTSTATUS status);
  [[nodiscard]] NTSTATUS Submit(PIRP irp);

  bool ownsUnit = false;
};

template <class Construct>
NTSTATUS PlayerDriverBase::AddChannelDevice(PDEVICE_OBJECT pdo, const char16_t* prefix, Construct construct) {
  ULONG unit;
  if (!TakeUnit(&unit)) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG chipModel = ChipModelFromHardwareId(pdo);
  KitUnicodeString name(prefix, unit, 10);
  KitUnicodeString link(prefix, unit, 10);
  PlayerChannelDevice* device = nullptr;
  if (name.IsValid() && link.IsValid())
    device = construct(*this, name.Get(), link.Get(), unit, chipModel);
  name.Release();
  link.Release();
  return FinishAdd(device, unit);
}

}  // namespace playerusb
