// The platform side of the kernel: driver images and their loading, the
// PnP manager's device tree, the power manager. Tests and the USB bus use
// these; drivers never do.
//
// Device nodes follow the machine's OS version:
// - NT family: a surprise removal sends IRP_MN_SURPRISE_REMOVAL to the
//   subtree (children first) and IRP_MN_REMOVE_DEVICE (children first) once
//   no file object is open on the subtree's stacks; an orderly removal sends
//   IRP_MN_QUERY_REMOVE_DEVICE (children first; a refusal sends
//   IRP_MN_CANCEL_REMOVE_DEVICE to those asked and ends it) and then
//   IRP_MN_REMOVE_DEVICE at once. A child whose device object still exists
//   after its remove while its parent goes away is no longer reported by
//   the bus and gets a second IRP_MN_REMOVE_DEVICE before the parent's.
// - Windows 9x family: there is no surprise-removal request; a removal, of
//   either kind, stops each started device of the subtree
//   (IRP_MN_STOP_DEVICE, children first) and then removes it
//   (IRP_MN_REMOVE_DEVICE, children first), open handles or not; an orderly
//   removal asks IRP_MN_QUERY_REMOVE_DEVICE first.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io.h"

namespace nt {

// --- driver images
// Registers a driver image under its service name ("Tunedrv"), as an
// installed .sys file. Its registry path is
// "\Registry\Machine\System\CurrentControlSet\Services\<name>".
void registerDriver(std::string_view name, PDRIVER_INITIALIZE entry);
// Binds a hardware or compatible id to a driver, as an INF does; ids
// compare without regard to case.
void bindDeviceId(std::string_view id, std::string_view driverName);
// Loads the driver (DriverEntry runs once) and answers its driver object;
// null when the image is unknown or DriverEntry failed.
PDRIVER_OBJECT loadDriver(std::string_view name);
PDRIVER_OBJECT loadedDriver(std::string_view name);
// Makes a driver object without an image, for the platform's own bus
// drivers; MajorFunction entries start as "not implemented".
PDRIVER_OBJECT createDriverObject(std::string_view name);

namespace pnp {

struct DeviceNode;

// What a bus says of a device it found; when given to deviceArrived the
// PnP manager takes it instead of asking the device (IRP_MN_QUERY_ID and
// the other identity queries).
struct DeviceIdentity {
  std::u16string deviceId;                  // "USB\VID_0E8B&PID_8210"
  std::vector<std::u16string> hardwareIds;  // most specific first
  std::vector<std::u16string> compatibleIds;
  std::u16string instanceId;
  std::u16string description;  // device text
  std::u16string location;
  std::optional<GUID> busTypeGuid;
  INTERFACE_TYPE legacyBusType = PNPBus;
  ULONG busNumber = 0;
  ULONG address = 0;
  ULONG uiNumber = 0xFFFFFFFF;
};

enum class NodeState { Initialized, DriverLoaded, Started, Stopped, SurpriseRemoved, RemovePending, Removed, Failed };

// The root of the tree; a bus's devices hang below it unless a parent is
// given.
DeviceNode* root();

// A bus reports a new physical device object: the PnP manager makes its
// node, reads its identity (from `identity`, or by asking the PDO), finds
// the driver bound to the first matching id, loads it, calls AddDevice,
// starts the stack and asks it for bus relations (children get nodes the
// same way). Answers the node; it is Failed when a step failed (see
// lastStatus).
DeviceNode* deviceArrived(PDEVICE_OBJECT pdo, DeviceNode* parent = nullptr,
                          const DeviceIdentity* identity = nullptr);
// The device is gone from its bus (unplugged).
void surpriseRemove(DeviceNode* node);
// An orderly removal (eject, uninstall); answers the refusal status, if any.
NTSTATUS removeDevice(DeviceNode* node);
// Rebalance: QUERY_STOP, then STOP (or CANCEL_STOP on refusal).
NTSTATUS stopDevice(DeviceNode* node);
NTSTATUS startDevice(DeviceNode* node);
// Asks the node's stack for bus relations again and reconciles the
// children: new ones arrive, missing ones are removed as unplugged.
void enumerate(DeviceNode* node);

NodeState state(const DeviceNode* node);
NTSTATUS lastStatus(const DeviceNode* node);
PDEVICE_OBJECT pdoOf(const DeviceNode* node);
// The top of the node's stack.
PDEVICE_OBJECT topOf(const DeviceNode* node);
std::string driverOf(const DeviceNode* node);
const DeviceIdentity& identityOf(const DeviceNode* node);
std::vector<DeviceNode*> childrenOf(const DeviceNode* node);
DeviceNode* nodeOf(PDEVICE_OBJECT pdo);
// The boot and allocated resources the node was started with (may be null).
const CM_RESOURCE_LIST* resourcesOf(const DeviceNode* node);

// Watchers of the device tree: the machine's own tools that stand in for a
// driver stack not built here. Told when a new device has arrived (its
// stack started, children included, or no driver bound to it), and when a
// device begins to go (unplugged or removed), before its stack hears of it.
enum class NodeEvent { Arrived, Leaving };
using NodeWatcher = std::function<void(DeviceNode*, NodeEvent)>;
void watchNodes(NodeWatcher watcher);

// Every PnP and power request the managers sent, as "<node> <minor name>"
// lines in order ("RQM\VEN_0C5D&DEV_E701 IRP_MN_START_DEVICE").
const std::vector<std::string>& requestLog();
void clearRequestLog();

}  // namespace pnp

namespace power {

// System sleep: IRP_MN_QUERY_POWER for `state` to every started stack
// (children first); when one refuses, or the veto switch is on, the query
// ends with IRP_MN_SET_POWER for PowerSystemWorking to those asked and the
// refusal is answered; otherwise IRP_MN_SET_POWER for `state` (children
// first). Waits for each request.
NTSTATUS sleep(SYSTEM_POWER_STATE state = PowerSystemSleeping1);
// Wake: IRP_MN_SET_POWER for PowerSystemWorking, parents first.
NTSTATUS wake();
// An application that refuses the system's sleep query.
void setVeto(bool veto);
SYSTEM_POWER_STATE systemState();
// What PoSetPowerState last recorded for a device.
DEVICE_POWER_STATE deviceState(PDEVICE_OBJECT device);

}  // namespace power

}  // namespace nt
