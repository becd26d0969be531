// A small driver written on the kit for its tests: one device per echo
// device, named "\Device\KitEcho<n>", whose reads and writes go to the two
// bulk pipes of interface 0.
#pragma once

#include <drvkit.h>

namespace testing_support {

struct EchoDriverCounts {
  bool makeChild = false;  // the device reports one child device
  int childRemoves = 0;
  int childDestroyed = 0;
  int destroyed = 0;
  int starts = 0;
  int stops = 0;
  int removes = 0;
};
// Reset by the test fixture.
EchoDriverCounts& echoDriverCounts();

class EchoUsbDevice;

// A child device without a device below it, as a bus driver reports one.
class EchoChildDevice : public KitPnpDevice {
 public:
  explicit EchoChildDevice(EchoUsbDevice* parent);
  ~EchoChildDevice() override;

  NTSTATUS OnQueryId(KitIrp I) override;
  NTSTATUS OnStopDevice(KitIrp I) override { return CompleteRequest(I, STATUS_SUCCESS); }
  NTSTATUS OnSurpriseRemoval(KitIrp I) override;
  KitRemoveAnswer OnRemoveDevice(KitIrp I) override;
  NTSTATUS OnSetPower(KitIrp I) override { return CompleteRequest(I, STATUS_SUCCESS); }
  NTSTATUS OnQueryPower(KitIrp I) override { return CompleteRequest(I, STATUS_SUCCESS); }

  EchoUsbDevice* parent;
  bool surpriseRemoved = false;
};

class EchoUsbDevice : public KitPnpDevice {
 public:
  explicit EchoUsbDevice(PDEVICE_OBJECT pdo);
  ~EchoUsbDevice() override;

  NTSTATUS Create(KitIrp I) override { return CompleteRequest(I, STATUS_SUCCESS); }
  NTSTATUS Close(KitIrp I) override { return CompleteRequest(I, STATUS_SUCCESS); }
  NTSTATUS CleanUp(KitIrp I) override { return CompleteRequest(I, STATUS_SUCCESS); }
  NTSTATUS Read(KitIrp I) override { return Transfer(I, readPipe, TRUE, I.ReadSize()); }
  NTSTATUS Write(KitIrp I) override { return Transfer(I, writePipe, FALSE, I.WriteSize()); }
  NTSTATUS OnStartDevice(KitIrp I) override;
  NTSTATUS OnStopDevice(KitIrp I) override;
  KitRemoveAnswer OnRemoveDevice(KitIrp I) override;
  NTSTATUS OnQueryDeviceRelations(KitIrp I) override;

  KitUsbLowerDevice usbLower;
  EchoChildDevice* child = nullptr;
  KitUsbInterface channel;
  KitUsbPipe writePipe;
  KitUsbPipe readPipe;
  KitActivateResult lastActivation = KitActivateRequestFailed;

 private:
  NTSTATUS Transfer(KitIrp I, KitUsbPipe& pipe, BOOLEAN in, ULONG length);
  static NTSTATUS TransferDone(PDEVICE_OBJECT device, PIRP irp, PVOID context);
};

class EchoKitDriver : public KitDriver {
 public:
  NTSTATUS DriverEntry(PUNICODE_STRING) override { return STATUS_SUCCESS; }
  NTSTATUS AddDevice(PDEVICE_OBJECT pdo) override;

 private:
  ULONG nextUnit_ = 0;
};

// The driver's system entry, for nt::registerDriver.
NTSTATUS EchoKitDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

}  // namespace testing_support
