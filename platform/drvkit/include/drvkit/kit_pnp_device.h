// The plug-and-play device base class. The object lives in its device
// object's extension: it is made with the placement form of new, which
// creates the device object (and its symbolic link), and it dispatches
// every request to an overridable operation. Around the operations the kit
// carries out the start, stop, removal and power protocols as the policies
// say, and counts the requests in progress.
//
// Request accounting: a request is counted from the moment it enters the
// device. A handler that finishes a request does so with CompleteRequest;
// one that passes it down, or hands it to a lower driver with a completion
// routine, ends the count itself (EndRequest) - for the latter, in the
// completion routine.
#pragma once

#include <wdm.h>

#include <cstddef>

#include "drvkit/kit_driver.h"
#include "drvkit/kit_irp.h"
#include "drvkit/kit_lower_device.h"

enum class KitDeviceState { NotStarted, Started, Stopped, SurpriseRemoved, Removed };

// What a remove handler tells the kit to do with the device.
enum class KitRemoveAnswer { Keep, Delete };

struct KitPnpPolicies {
  bool refuseQueryStopWhileOpen = true;    // STATUS_UNSUCCESSFUL while handles are open
  bool refuseQueryRemoveWhileOpen = true;
  bool waitForRequestsOnRemove = true;     // the other requests in progress end first
  bool passRemoveDown = true;              // after the handler, to the lower device
  bool readCapabilitiesAtStart = true;     // into the stored capabilities record
  bool failRequestsWhenRemoved = true;     // STATUS_DELETE_PENDING after a (surprise) removal
};

struct KitPowerPolicies {
  bool refuseSystemQueryWhileOpen = true;  // system query-power while handles are open
  bool powerUpBeforeIo = true;             // ask for D0 before an I/O request when not in D0
  bool powerDownOnLastClose = true;        // ask for D3 when the last handle closes
  bool wakeToMappedState = false;          // back to S0: the mapped state, not the one before the sleep
  // The kit's own handling after these handlers (pass down, device state).
  bool kitHandlesSetPower = true;
  bool kitHandlesQueryPower = true;
  bool kitHandlesWaitWake = true;
  bool kitHandlesPowerSequence = true;
};

class KitPnpDevice {
 public:
  // Creates the device object with an extension of `size` bytes: "\Device\"
  // is put in front of the name, the link goes under "\DosDevices\" when
  // the driver's Windows 9x flag is set and under "\??\" otherwise, the
  // flags are added to the device object's flags (DO_EXCLUSIVE asks for an
  // exclusive device). Null when the device object or its link cannot be made.
  static void* operator new(std::size_t size, KitDriver& driver, PUNICODE_STRING name, DEVICE_TYPE type,
                            PUNICODE_STRING link, ULONG characteristics, ULONG flags) noexcept;
  static void operator delete(void* p, KitDriver& driver, PUNICODE_STRING name, DEVICE_TYPE type,
                              PUNICODE_STRING link, ULONG characteristics, ULONG flags) noexcept;
  // The memory is the device object's; destroying the object deletes it.
  static void operator delete(void* p) noexcept;

  // No device interface is registered when interfaceClass is null.
  KitPnpDevice(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* interfaceClass);
  // Deletes the link and the device object, unless the removal did.
  virtual ~KitPnpDevice();
  KitPnpDevice(const KitPnpDevice&) = delete;
  KitPnpDevice& operator=(const KitPnpDevice&) = delete;

  // --- request handlers; the kit's versions complete with STATUS_NOT_IMPLEMENTED
  virtual NTSTATUS Create(KitIrp I);
  virtual NTSTATUS Close(KitIrp I);
  virtual NTSTATUS Read(KitIrp I);
  virtual NTSTATUS Write(KitIrp I);
  virtual NTSTATUS DeviceControl(KitIrp I);
  virtual NTSTATUS InternalDeviceControl(KitIrp I);
  virtual NTSTATUS CleanUp(KitIrp I);
  // Passed down when there is a lower device.
  virtual NTSTATUS SystemControl(KitIrp I);

  // --- plug and play
  // With a lower device the start has gone down and succeeded before the
  // handler runs; the kit completes the request with the handler's status.
  virtual NTSTATUS OnStartDevice(KitIrp I);
  // With a lower device the kit passes the stop down after the handler;
  // without one the handler completes it.
  virtual NTSTATUS OnStopDevice(KitIrp I);
  // With passRemoveDown the kit passes the request down; otherwise the
  // handler completes it.
  virtual KitRemoveAnswer OnRemoveDevice(KitIrp I);
  // As the stop: passed down after the handler, or completed by the handler.
  virtual NTSTATUS OnSurpriseRemoval(KitIrp I);
  // These pass down with a lower device; without one the kit completes
  // them with success.
  virtual NTSTATUS OnQueryStopDevice(KitIrp I);
  virtual NTSTATUS OnCancelStopDevice(KitIrp I);
  virtual NTSTATUS OnQueryRemoveDevice(KitIrp I);
  virtual NTSTATUS OnCancelRemoveDevice(KitIrp I);
  virtual NTSTATUS OnQueryPnpDeviceState(KitIrp I);
  // These, and DefaultPnp for every other minor code, pass down with a
  // lower device; without one they complete with the status unchanged.
  virtual NTSTATUS OnQueryDeviceRelations(KitIrp I);
  virtual NTSTATUS OnQueryInterface(KitIrp I);
  virtual NTSTATUS OnQueryCapabilities(KitIrp I);
  virtual NTSTATUS OnQueryResources(KitIrp I);
  virtual NTSTATUS OnQueryResourceRequirements(KitIrp I);
  virtual NTSTATUS OnQueryDeviceText(KitIrp I);
  virtual NTSTATUS OnFilterResourceRequirements(KitIrp I);
  virtual NTSTATUS OnReadConfig(KitIrp I);
  virtual NTSTATUS OnWriteConfig(KitIrp I);
  virtual NTSTATUS OnEject(KitIrp I);
  virtual NTSTATUS OnSetLock(KitIrp I);
  virtual NTSTATUS OnQueryId(KitIrp I);
  virtual NTSTATUS OnQueryBusInformation(KitIrp I);
  virtual NTSTATUS OnDeviceUsageNotification(KitIrp I);
  virtual NTSTATUS OnQueryLegacyBusInformation(KitIrp I);
  virtual NTSTATUS DefaultPnp(KitIrp I);

  // --- power. With the kit's handling on, the handler returns a status and
  // the kit goes on when it is a success (and completes the request with
  // it otherwise); with it off, the handler completes the request.
  virtual NTSTATUS OnSetPower(KitIrp I);
  virtual NTSTATUS OnQueryPower(KitIrp I);
  virtual NTSTATUS OnWaitWake(KitIrp I);
  virtual NTSTATUS OnPowerSequence(KitIrp I);
  // Every other power minor code: passed down, or completed with success.
  virtual NTSTATUS DefaultPower(KitIrp I);
  // The device state the stored capabilities record gives for the system
  // state, or the current one when that entry is not D0 to D3.
  virtual DEVICE_POWER_STATE DetermineNewDevicePowerState(SYSTEM_POWER_STATE state);

  // --- operations for handlers
  // Sets the status, starts the next power request for a power request,
  // completes the request and ends its accounting.
  NTSTATUS CompleteRequest(KitIrp I, NTSTATUS status, CCHAR boost = IO_NO_INCREMENT);
  // Ends the accounting of a request passed down or completed elsewhere.
  VOID EndRequest();
  // Skips the current stack location (starting the next power request for
  // a power request) and sends the request to the lower device.
  NTSTATUS PassDown(KitIrp I);
  // Sends the request down with its stack location copied and waits for the
  // lower device to complete it; the request stays here. Passive level.
  NTSTATUS ForwardAndWait(KitIrp I);
  // Waits until no request is in progress but `allowed` (at most `timeout`
  // in 100 ns units; 0: no limit). STATUS_TIMEOUT when they did not end.
  NTSTATUS WaitForRequests(LONG allowed, ULONGLONG timeout = 0);

  NTSTATUS ConstructorStatus() const { return m_ConstructorStatus; }
  PDEVICE_OBJECT DeviceObject() const { return m_DeviceObject; }
  PDEVICE_OBJECT PhysicalDeviceObject() const { return m_PhysicalDeviceObject; }
  KitDriver* Driver() const { return KitDriver::DriverOf(m_DeviceObject->DriverObject); }
  bool Win9xFlag() const { return Driver() && Driver()->Win9xFlag(); }
  KitDeviceState State() const { return m_State; }
  LONG OutstandingRequests() const { return m_Outstanding - 1; }  // the device's own bias is not a request
  LONG OpenHandles() const { return m_OpenHandles; }
  DEVICE_POWER_STATE CurrentDevicePowerState() const { return m_CurrentDevicePowerState; }
  VOID SetCurrentDevicePowerState(DEVICE_POWER_STATE state) { m_CurrentDevicePowerState = state; }
  DEVICE_CAPABILITIES& Capabilities() { return m_DeviceCapabilities; }
  KitLowerDevice* LowerDevice() const { return m_LowerDevice; }

  // The object in a kit device object's extension, or null.
  static KitPnpDevice* FromDeviceObject(PDEVICE_OBJECT device);

 protected:
  VOID SetLowerDevice(KitLowerDevice* lower) { m_LowerDevice = lower; }

  NTSTATUS m_ConstructorStatus = STATUS_SUCCESS;
  PDEVICE_OBJECT m_DeviceObject = nullptr;
  PDEVICE_OBJECT m_PhysicalDeviceObject = nullptr;
  KitLowerDevice* m_LowerDevice = nullptr;
  KitPnpPolicies m_PnpPolicies;
  KitPowerPolicies m_PowerPolicies;
  DEVICE_CAPABILITIES m_DeviceCapabilities{};
  DEVICE_POWER_STATE m_CurrentDevicePowerState = PowerDeviceD0;

 private:
  friend NTSTATUS KitDispatch(PDEVICE_OBJECT device, PIRP irp);
  static constexpr ULONG kMagic = 0x4B697444;  // "DtiK"

  NTSTATUS Dispatch(KitIrp I);
  NTSTATUS DispatchPnp(KitIrp I);
  NTSTATUS DispatchPower(KitIrp I);
  NTSTATUS Remove(KitIrp I);
  NTSTATUS KitSetPower(KitIrp I);
  NTSTATUS PowerDownOrComplete(KitIrp I);
  NTSTATUS PnpDownOrComplete(KitIrp I, bool success);
  VOID ReadCapabilities();
  VOID RequestDevicePower(DEVICE_POWER_STATE state, bool wait);
  VOID Destroy();

  ULONG m_Magic = kMagic;
  LONG m_Outstanding = 1;  // biased: it drops to 0 only at removal
  LONG m_OpenHandles = 0;
  KitDeviceState m_State = KitDeviceState::NotStarted;
  KEVENT m_RequestEnded;   // set at every end of a request
  KEVENT m_DeviceMutex;    // open, close and removal
  UNICODE_STRING m_LinkName{0, 0, nullptr};
  bool m_DeviceDeleted = false;
  bool m_DestroyAtLastClose = false;
  DEVICE_POWER_STATE m_StateBeforeSleep = PowerDeviceUnspecified;
};

// The kit's dispatch routine for every request kind.
NTSTATUS KitDispatch(PDEVICE_OBJECT device, PIRP irp);
