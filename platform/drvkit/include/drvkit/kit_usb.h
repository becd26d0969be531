// The USB lower device with its interface and pipe objects. A driver
// initialises interface and pipe objects on its lower device (by interface
// number and endpoint address); activating a configuration selects it on
// the device and binds each object to what the USB stack answered.
#pragma once

#include <usbdlib.h>

#include "drvkit/kit_lower_device.h"

class KitUsbInterface;
class KitUsbPipe;

// Results of ActivateConfiguration.
enum KitActivateResult : ULONG {
  KitActivateSuccess = 0,
  KitActivateInterfaceNotFound = 1,       // an interface object's interface is not in the configuration
  KitActivateInterfaceNotPrepared = 2,    // the request could not be built
  KitActivateRequestFailed = 3,           // the USB stack refused the configuration
  KitActivateInterfaceNotBound = 4,       // no interface object is initialised for the configuration
  KitActivateConfigurationNotFound = 6,
  KitActivateDeviceDescriptorNotRead = 7,
  KitActivatePipesNotAllBound = 8,        // an endpoint of an interface has no pipe object
};

class KitUsbLowerDevice : public KitLowerDevice {
 public:
  static constexpr ULONG kMaxInterfaces = 16;
  static constexpr ULONG kMaxPipes = 32;
  static constexpr ULONG kConfigurationBufferSize = 4096;

  KitUsbLowerDevice();
  ~KitUsbLowerDevice();

  // The device descriptor, read from the device now; STATUS_SUCCESS when read.
  [[nodiscard]] NTSTATUS ReadDeviceDescriptor(PUSB_DEVICE_DESCRIPTOR descriptor);
  // Reads configuration descriptor `index` whole (at most bufferSize bytes)
  // into the buffer this object keeps.
  [[nodiscard]] NTSTATUS ReadConfigurationDescriptor(UCHAR index, ULONG bufferSize = kConfigurationBufferSize);
  // The descriptor last read, or null.
  PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor() const;
  // The first interface descriptor of the descriptor last read that matches
  // (-1 matches any), and its first endpoint descriptor; the endpoint
  // descriptors follow one another.
  PUSB_INTERFACE_DESCRIPTOR LocateInterface(PUSB_ENDPOINT_DESCRIPTOR* firstEndpoint, LONG interfaceNumber = -1,
                                            LONG alternateSetting = -1, LONG interfaceClass = -1,
                                            LONG interfaceSubClass = -1, LONG interfaceProtocol = -1);

  // Selects the configuration with this value (its descriptor read into a
  // buffer of bufferSize bytes) and binds the interface and pipe objects.
  KitActivateResult ActivateConfiguration(UCHAR configurationValue, ULONG bufferSize = 1024);
  // Gives the configuration up (the device returns to the unconfigured state).
  NTSTATUS DeactivateConfiguration();
  // Frees the configuration and descriptor buffers; the objects are unbound.
  VOID ReleaseResources();
  bool IsConfigured() const { return selectUrb_ != nullptr; }
  // The interface of the active configuration, or null.
  PUSBD_INTERFACE_INFORMATION ActiveInterface(UCHAR interfaceNumber) const;

  // A vendor or class request block from non-paged pool (free it with
  // ExFreePool), or null; filled into `block` when one is given.
  PURB BuildVendorRequest(USHORT function, BOOLEAN in, BOOLEAN shortOk, ULONG length, PVOID buffer, PMDL mdl,
                          UCHAR reservedBits, UCHAR request, USHORT value, USHORT index, PURB link = nullptr,
                          PURB block = nullptr);
  // A descriptor request block from non-paged pool, or null.
  PURB BuildDescriptorRequest(UCHAR descriptorType, UCHAR index, USHORT languageId, PVOID buffer, ULONG length);

  // Sends the block on a new internal request and waits for it without a
  // time limit. Passive level.
  [[nodiscard]] NTSTATUS SubmitUrb(PURB urb);
  // Fills the request's next stack location as an internal USB submit of
  // the block, installs the completion routine and sends the request down;
  // answers the lower driver's status.
  NTSTATUS SubmitUrb(PIRP irp, PURB urb, PIO_COMPLETION_ROUTINE completion, PVOID context);

 private:
  friend class KitUsbInterface;
  friend class KitUsbPipe;
  void Register(KitUsbInterface* object);
  void Register(KitUsbPipe* object);
  void Unregister(KitUsbInterface* object);
  void Unregister(KitUsbPipe* object);
  void Unbind();
  KitUsbPipe* PipeFor(UCHAR endpoint) const;
  [[nodiscard]] NTSTATUS ReadConfiguration(UCHAR index, PUCHAR buffer, ULONG bufferSize);

  PUCHAR configurationBuffer_ = nullptr;  // ReadConfigurationDescriptor's
  PUCHAR activeBuffer_ = nullptr;         // the active configuration's descriptor
  ULONG activeBufferSize_ = 0;
  PURB selectUrb_ = nullptr;              // the active configuration's records
  KitUsbInterface* interfaces_[kMaxInterfaces] = {};
  KitUsbPipe* pipes_[kMaxPipes] = {};
};

class KitUsbInterface {
 public:
  KitUsbInterface() = default;
  ~KitUsbInterface();
  KitUsbInterface(const KitUsbInterface&) = delete;
  KitUsbInterface& operator=(const KitUsbInterface&) = delete;

  // Bound when the lower device activates that configuration.
  VOID Initialize(KitUsbLowerDevice& lower, UCHAR interfaceNumber, UCHAR configurationValue = 1,
                  UCHAR alternateSetting = 0);

  bool IsInitialized() const { return lower_ != nullptr; }
  bool IsBound() const { return info_ != nullptr; }
  UCHAR InterfaceNumber() const { return number_; }
  UCHAR ConfigurationValue() const { return configuration_; }
  UCHAR AlternateSetting() const { return alternate_; }
  // From the active configuration; 0 while unbound.
  UCHAR Class() const { return info_ ? info_->Class : 0; }
  UCHAR SubClass() const { return info_ ? info_->SubClass : 0; }
  UCHAR Protocol() const { return info_ ? info_->Protocol : 0; }
  ULONG NumberOfPipes() const { return info_ ? info_->NumberOfPipes : 0; }
  PUSBD_PIPE_INFORMATION Pipe(ULONG index) const;
  USBD_INTERFACE_HANDLE Handle() const { return info_ ? info_->InterfaceHandle : nullptr; }

 private:
  friend class KitUsbLowerDevice;
  KitUsbLowerDevice* lower_ = nullptr;
  UCHAR number_ = 0;
  UCHAR configuration_ = 0;
  UCHAR alternate_ = 0;
  PUSBD_INTERFACE_INFORMATION info_ = nullptr;
};

class KitUsbPipe {
 public:
  KitUsbPipe() = default;
  ~KitUsbPipe();
  KitUsbPipe(const KitUsbPipe&) = delete;
  KitUsbPipe& operator=(const KitUsbPipe&) = delete;

  // Bound when a configuration with that endpoint is activated; the
  // maximum transfer size is asked of the USB stack then.
  VOID Initialize(KitUsbLowerDevice& lower, UCHAR endpointAddress,
                  ULONG maximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);

  bool IsInitialized() const { return lower_ != nullptr; }
  bool IsBound() const { return info_ != nullptr; }
  UCHAR EndpointAddress() const { return endpoint_; }
  // The bound pipe's maximum transfer size; 0 while unbound.
  ULONG MaximumTransferSize() const { return info_ ? info_->MaximumTransferSize : 0; }
  USHORT MaximumPacketSize() const { return info_ ? info_->MaximumPacketSize : 0; }
  USBD_PIPE_HANDLE Handle() const { return info_ ? info_->PipeHandle : nullptr; }
  KitUsbLowerDevice* LowerDevice() const { return lower_; }

  // A bulk transfer block from non-paged pool (free it with ExFreePool),
  // or null; the memory stays the caller's. An IN transfer may end short.
  PURB BuildBulkTransfer(PMDL mdl, ULONG length, BOOLEAN in, PURB link = nullptr, BOOLEAN shortOk = TRUE,
                         PURB block = nullptr);
  PURB BuildBulkTransfer(PVOID buffer, ULONG length, BOOLEAN in, PURB link = nullptr, BOOLEAN shortOk = TRUE,
                         PURB block = nullptr);
  // Clears a halt of the endpoint; cancels every transfer on the pipe.
  // Both wait, at passive level.
  [[nodiscard]] NTSTATUS Reset();
  [[nodiscard]] NTSTATUS Abort();

 private:
  friend class KitUsbLowerDevice;
  [[nodiscard]] NTSTATUS PipeRequest(USHORT function);
  KitUsbLowerDevice* lower_ = nullptr;
  UCHAR endpoint_ = 0;
  ULONG maximumTransferSize_ = 0;
  PUSBD_PIPE_INFORMATION info_ = nullptr;
};
