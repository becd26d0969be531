// VqMp3Rec and VqMscDrv, private: two builds of one source. VQMP3REC_BUILD
// is 1 for VqMp3Rec (the chip in recovery mode) and 0 for VqMscDrv (the
// player-mode command channel of Me and the NT family). Both are the
// command channel of Tunedrv's function device reduced to interface 0 with
// its two bulk pipes, without a child device and without refusals.
#pragma once

#include "drivers/usb/player_channel.h"

#ifndef VQMP3REC_BUILD
#error "VQMP3REC_BUILD selects the build: 1 VqMp3Rec, 0 VqMscDrv"
#endif

// Each build's symbols live in their own inline namespace, so both builds
// link into one machine.
#if VQMP3REC_BUILD
#define VENDOR_CHANNEL_BUILD vqmp3rec
#else
#define VENDOR_CHANNEL_BUILD vqmscdrv
#endif

namespace vendorchannel {
inline namespace VENDOR_CHANNEL_BUILD {

using playerusb::PlayerChannelDevice;

inline constexpr UCHAR kWriteEndpoint = 0x01;
inline constexpr UCHAR kReadEndpoint = 0x82;

#if VQMP3REC_BUILD
inline constexpr const char* kServiceName = "VqMp3Rec";
inline constexpr const char16_t* kDevicePrefix = u"VqMp3RecDevice";
#else
inline constexpr const char* kServiceName = "VqMscDrv";
inline constexpr const char16_t* kDevicePrefix = u"TAMRRQMr";
#endif

// --- vendor_driver.cpp
class VendorChannelDriver : public playerusb::PlayerDriverBase {
 public:
  NTSTATUS AddDevice(PDEVICE_OBJECT PhysicalDeviceObject) override;
};

NTSTATUS VendorChannelEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// --- vendor_device.cpp
class VendorChannelDevice : public PlayerChannelDevice {
 public:
  VendorChannelDevice(PDEVICE_OBJECT PhysicalDeviceObject, ULONG unit, ULONG chipModel);

  NTSTATUS OnStartDevice(KitIrp I) override;
  NTSTATUS OnStopDevice(KitIrp I) override;
  KitRemoveAnswer OnRemoveDevice(KitIrp I) override;
  NTSTATUS OnSurpriseRemoval(KitIrp I) override;
  NTSTATUS OnQueryCapabilities(KitIrp I) override;

 protected:
  KitUsbPipe* WritePipe() override { return &writePipe; }
  KitUsbPipe* ReadPipe() override { return &readPipe; }
  ULONG ChipId() const override;
  NTSTATUS GetParentDevice(KitIrp I, ULONG_PTR* information) override;
  NTSTATUS RegisterClient(KitIrp I) override;
  NTSTATUS GetChildDevice(KitIrp I, ULONG_PTR* information) override;

 private:
  KitUsbInterface channelInterface;
  KitUsbPipe writePipe;
  KitUsbPipe readPipe;
#if VQMP3REC_BUILD
  ULONG chipModel = playerusb::kChipModel8200;
#else
  ULONG vendorId = 0;
  ULONG productId = 0;
#endif
  PDEVICE_OBJECT childDeviceObject = nullptr;  // never set: these drivers have no child
  ULONG role = 1;
};

}  // namespace VENDOR_CHANNEL_BUILD
}  // namespace vendorchannel
