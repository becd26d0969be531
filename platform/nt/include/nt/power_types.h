// Power states and the records of power requests.
#pragma once

#include "types.h"

// Vocabulary for power requests: system states, device states and the union that carries one or
// the other. POWER_STATE does not record which member is in use, so its reader needs a
// POWER_STATE_TYPE passed alongside.
enum SYSTEM_POWER_STATE {
  PowerSystemUnspecified = 0,
  PowerSystemWorking = 1,
  PowerSystemSleeping1 = 2,
  PowerSystemSleeping2 = 3,
  PowerSystemSleeping3 = 4,
  PowerSystemHibernate = 5,
  PowerSystemShutdown = 6,
  PowerSystemMaximum = 7
};
typedef SYSTEM_POWER_STATE* PSYSTEM_POWER_STATE;

// Values run one ahead of the names, since 0 means unspecified: D0 is 1, D3 is 4.
enum DEVICE_POWER_STATE {
  PowerDeviceUnspecified = 0,
  PowerDeviceD0 = 1,
  PowerDeviceD1 = 2,
  PowerDeviceD2 = 3,
  PowerDeviceD3 = 4,
  PowerDeviceMaximum = 5
};
typedef DEVICE_POWER_STATE* PDEVICE_POWER_STATE;

union POWER_STATE {
  SYSTEM_POWER_STATE SystemState;
  DEVICE_POWER_STATE DeviceState;
};
typedef POWER_STATE* PPOWER_STATE;

enum POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState = 1 };

enum POWER_ACTION {
  PowerActionNone = 0,
  PowerActionReserved,
  PowerActionSleep,
  PowerActionHibernate,
  PowerActionShutdown,
  PowerActionShutdownReset,
  PowerActionShutdownOff,
  PowerActionWarmEject
};

struct POWER_SEQUENCE {
  ULONG SequenceD1;
  ULONG SequenceD2;
  ULONG SequenceD3;
};
typedef POWER_SEQUENCE* PPOWER_SEQUENCE;
