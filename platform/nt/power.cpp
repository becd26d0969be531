// The power manager: system sleep and wake, power requests, device states.
#include "platform/nt/pnp.h"

namespace nt::detail {

namespace {

// Holds the power state of the machine. It is reached only through powerManager(), so the
// functions below share one set of values.
struct PowerManager {
  explicit PowerManager(machine::Machine&) {}
  SYSTEM_POWER_STATE system = PowerSystemWorking;
  // While this is set, sleep() fails before it sends a single query.
  bool veto = false;
  // Filled only by PoSetPowerState. A device without an entry has not reported yet: deviceState()
  // gives PowerDeviceUnspecified for it, and its first PoSetPowerState call returns D0 as the
  // previous state.
  std::map<PDEVICE_OBJECT, DEVICE_POWER_STATE> devices;
};

PowerManager& powerManager() { return theMachine().service<PowerManager>(); }

// Sends one system power request through the device stack of the node and returns what sendAndWait
// reports for it.
NTSTATUS sendSystemPower(pnp::DeviceNode* node, UCHAR minor, SYSTEM_POWER_STATE state) {
  // The request enters at the top of the stack, so drivers attached above the PDO see it too. The
  // stack size must come from that same device.
  PDEVICE_OBJECT top = IoGetAttachedDevice(node->pdo);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  // This stays the result unless a driver on the way sets another one.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->RequestorMode = KernelMode;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = IRP_MJ_POWER;
  stack->MinorFunction = minor;
  stack->Parameters.Power.Type = SystemPowerState;
  stack->Parameters.Power.State.SystemState = state;
  stack->Parameters.Power.ShutdownType = state == PowerSystemWorking ? PowerActionNone : PowerActionSleep;
  // The enumeration starts its working state at 1, hence the subtraction: PowerSystemWorking is
  // logged as S0 and PowerSystemSleeping3, which is 4, as S3.
  logRequest(node, std::string(minor == IRP_MN_QUERY_POWER ? "IRP_MN_QUERY_POWER S" : "IRP_MN_SET_POWER S") +
                       std::to_string(state - 1));
  IO_STATUS_BLOCK status{};
  return sendAndWait(top, irp, &status);
}

// Carries the caller's arguments from PoRequestPowerIrp to powerRequestDone, which deletes it.
struct PowerRequest {
  PREQUEST_POWER_COMPLETE completion;
  PVOID context;
  PDEVICE_OBJECT device;
  UCHAR minor;
  POWER_STATE state;
};

NTSTATUS powerRequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* request = static_cast<PowerRequest*>(context);
  // The callback must run before the IRP is freed, because it is handed the status block inside
  // it.
  if (request->completion)
    request->completion(request->device, request->minor, request->state, request->context, &irp->IoStatus);
  delete request;
  IoFreeIrp(irp);
  // Stops the I/O manager from working on the IRP any further, as it has just been freed.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

}  // namespace nt::detail

using namespace nt::detail;

namespace nt::power {

// Works in two rounds: each started node is queried first, and only when all agree is the new
// state set.
NTSTATUS sleep(SYSTEM_POWER_STATE state) {
  auto& pm = powerManager();
  if (pm.veto) return STATUS_UNSUCCESSFUL;
  std::vector<pnp::DeviceNode*> nodes;
  postOrder(nt::pnp::root(), nodes);
  std::vector<pnp::DeviceNode*> asked;
  for (auto* n : nodes) {
    NTSTATUS status = sendSystemPower(n, IRP_MN_QUERY_POWER, state);
    // Added before the status is checked, so the node that refused is also set back to working.
    asked.push_back(n);
    if (!NT_SUCCESS(status)) {
      // The query is taken back by setting the working state again.
      for (auto* a : asked) (void)sendSystemPower(a, IRP_MN_SET_POWER, PowerSystemWorking);
      return status;
    }
  }
  for (auto* n : nodes) (void)sendSystemPower(n, IRP_MN_SET_POWER, state);
  // Changed only after the last request, so a driver asking through PoSetPowerState meanwhile
  // still gets the old system state.
  pm.system = state;
  return STATUS_SUCCESS;
}

NTSTATUS wake() {
  std::vector<pnp::DeviceNode*> nodes;
  postOrder(nt::pnp::root(), nodes);
  // Walks the list backwards, so parents are awake before their children need them.
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) (void)sendSystemPower(*it, IRP_MN_SET_POWER, PowerSystemWorking);
  powerManager().system = PowerSystemWorking;
  return STATUS_SUCCESS;
}

void setVeto(bool veto) { powerManager().veto = veto; }
SYSTEM_POWER_STATE systemState() { return powerManager().system; }

DEVICE_POWER_STATE deviceState(PDEVICE_OBJECT device) {
  auto& d = powerManager().devices;
  auto it = d.find(device);
  return it == d.end() ? PowerDeviceUnspecified : it->second;
}

}  // namespace nt::power

/* PoCallDriver (nt) */
NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  // The power location is still the next one here; it becomes current only when IoCallDriver
  // passes the IRP on.
  if (IoGetNextIrpStackLocation(Irp)->MajorFunction != IRP_MJ_POWER) {
    kernelCheckFailed("PoCallDriver", "the request is no power request");
    return STATUS_INVALID_PARAMETER;
  }
  return IoCallDriver(DeviceObject, Irp);
}

/* PoStartNextPowerIrp (nt): power requests are sent one at a time here; nothing waits on it */
VOID NTAPI PoStartNextPowerIrp(PIRP Irp) {
  if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction != IRP_MJ_POWER)
    kernelCheckFailed("PoStartNextPowerIrp", "the request is no power request");
}

/* PoSetPowerState (nt) */
POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
  POWER_STATE previous{};
  // For the system type the current state is only returned; State is ignored.
  if (Type == SystemPowerState) {
    previous.SystemState = powerManager().system;
    return previous;
  }
  auto& d = powerManager().devices;
  previous.DeviceState = d.count(DeviceObject) ? d[DeviceObject] : PowerDeviceD0;
  d[DeviceObject] = State.DeviceState;
  return previous;
}

/* PoRequestPowerIrp (nt) */
NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                 PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp) {
  if (irqlAbove("PoRequestPowerIrp", DISPATCH_LEVEL)) return STATUS_INVALID_DEVICE_STATE;
  if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER && MinorFunction != IRP_MN_WAIT_WAKE)
    return STATUS_INVALID_PARAMETER_2;
  PDEVICE_OBJECT top = IoGetAttachedDevice(DeviceObject);
  // One location more than the drivers need: a stack of three gets four.
  PIRP irp = IoAllocateIrp(static_cast<CCHAR>(top->StackSize + 1), FALSE);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->RequestorMode = KernelMode;
  // Makes the extra location current, so the next one, filled below, belongs to the top driver.
  IoSetNextIrpStackLocation(irp);  // the power manager's own location
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = IRP_MJ_POWER;
  stack->MinorFunction = MinorFunction;
  if (MinorFunction == IRP_MN_WAIT_WAKE) {
    stack->Parameters.WaitWake.PowerState = PowerState.SystemState;
  } else {
    stack->Parameters.Power.Type = DevicePowerState;
    stack->Parameters.Power.State = PowerState;
  }
  auto* request = new PowerRequest{CompletionFunction, Context, DeviceObject, MinorFunction, PowerState};
  // The three TRUE values cover success, error and cancellation, so the request and the IRP are
  // freed in each case.
  IoSetCompletionRoutine(irp, powerRequestDone, request, TRUE, TRUE, TRUE);
  // Stored before the send, since the IRP may complete inside PoCallDriver and the callback may
  // look for it.
  if (Irp) *Irp = irp;
  (void)PoCallDriver(top, irp);
  // The outcome reaches the caller only through CompletionFunction.
  return STATUS_PENDING;
}
