// The records a kernel-mode client (the miniport vqscsi) exchanges with the
// player USB drivers on the internal device-control path. They carry only
// pointers between components of this machine, so they are sized by the
// host (the platform's 32-bit build had words of four bytes).
#pragma once

#include <wdm.h>

// IOCTL_GET_PARENT_DEVICE and IOCTL_GET_CHILD_DEVICE: the caller's two
// addresses, to which the driver writes a device object and the unit number.
struct PlayerDeviceLink {
  PDEVICE_OBJECT* deviceObject;
  PULONG unitNumber;
};

// Called with the client's link context (word 3) to release its three blocks.
typedef VOID (*PCLIENT_REMOVAL_ROUTINE)(PVOID linkContext);
// Called with the state context (word 2) and the new device power state.
typedef VOID (*PCLIENT_STATE_ROUTINE)(PVOID context, ULONG devicePowerState);

// IOCTL_REGISTER_CLIENT: six words.
struct ClientRegistration {
  PCLIENT_REMOVAL_ROUTINE removalRoutine;  // 0: non-null while a client is registered
  PCLIENT_STATE_ROUTINE stateRoutine;      // 1
  PVOID stateContext;                      // 2
  PVOID linkContext;                       // 3: the first block, passed to the removal routine
  PVOID secondBlock;                       // 4
  PVOID thirdBlock;                        // 5
};
static_assert(sizeof(ClientRegistration) == 6 * sizeof(PVOID));
