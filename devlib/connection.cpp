// The connection exports: opening and closing the player, the short device
// queries under the device lock, and the progress counter with its pacing
// handshake between a worker and the display's poller.
#include "devlib/connection.h"

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "devlib/channel.h"
#include "devlib/device_commands.h"
#include "devlib/nand_commands.h"
#include "devlib/nand_format.h"
#include "platform/machine/machine.h"

namespace vqmp3 {

namespace {

struct ConnectionState {
  // Made once for the life of the process rather than at each open, so no
  // locked export can meet a lock that is not there.
  ConnectionState() { InitializeCriticalSection(&deviceLock); }
  ~ConnectionState() { DeleteCriticalSection(&deviceLock); }
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;

  CRITICAL_SECTION deviceLock{};
  DWORD dccVersion = 0;
  // Written by a worker, polled by the display's thread.
  std::atomic<double> percentage{0.0};
  std::atomic<ULONG> phase{PHASE_IDLE};
};

machine::ProcessLocal<ConnectionState> connectionState;

ConnectionState& State() { return connectionState.get(); }

void Trace(const char* format, ...) {
  char line[128];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  OutputDebugStringA(line);
}

void ReadDccVersion() {
  ConnectionState& s = State();
  s.dccVersion = 0;
  std::array<BYTE, INFO_TABLE_BYTES> answer{};
  if (ReadDeviceInfoTable(DeviceChannel(), answer))
    s.dccVersion = FirstInfoValue(ParseInfoTable(answer), INFO_DCC_VERSION, 0);
  Trace("Smartmedia DCC Version: %x\n", static_cast<unsigned>(s.dccVersion));
}

int OpenConnection(int channelOpened, DEVICE_STATUS mode) {
  if (!channelOpened) return 0;
  if (mode == DEVICE_STATUS_PLAYER) ReadDccVersion();
  return 1;
}

// percentage := percentage + value, at most PROGRESS_MAX.
void AddProgress(double value) {
  std::atomic<double>& p = State().percentage;
  double current = p.load();
  double next;
  do {
    next = current + value;
    if (next > PROGRESS_MAX) next = PROGRESS_MAX;
  } while (!p.compare_exchange_weak(current, next));
}

}  // namespace

DWORD CurrentDccVersion() { return State().dccVersion; }

DeviceLockHolder::DeviceLockHolder() : lock_(&State().deviceLock) { EnterCriticalSection(lock_); }
DeviceLockHolder::~DeviceLockHolder() { LeaveCriticalSection(lock_); }

}  // namespace vqmp3

using namespace vqmp3;

/* VqMp3OpenDriver (VqMp3) */
int VqMp3OpenDriver(DEVICE_STATUS mode) { return OpenConnection(VqMp3DDOpenDriver(0, 1, mode), mode); }

/* VqMp3OpenDriverEx (VqMp3) */
int VqMp3OpenDriverEx(CHAR deviceNumber, DEVICE_STATUS mode) {
  return OpenConnection(VqMp3DDOpenDriver(deviceNumber, 0, mode), mode);
}

/* VqMp3OpenDriverNoBlock (VqMp3) */
int VqMp3OpenDriverNoBlock(CHAR deviceNumber, DEVICE_STATUS mode) {
  return OpenConnection(VqMp3DDOpenDriverNoBlock(deviceNumber, 0, mode), mode);
}

/* VqMp3OpenDriverNoBlockEx (VqMp3) */
int VqMp3OpenDriverNoBlockEx(DEVICE_STATUS mode) {
  return OpenConnection(VqMp3DDOpenDriverNoBlock(0, 1, mode), mode);
}

/* VqMp3CloseDriver (VqMp3) */
int VqMp3CloseDriver() { return VqMp3DDCloseDriver() ? 1 : 0; }

/* VqMp3GetStatus (VqMp3) */
int VqMp3GetStatus(_USER_DATA* record) {
  DeviceLockHolder lock;
  return VqMp3DDGetStatus(record);
}

/* VqMp3SetStatus (VqMp3) */
int VqMp3SetStatus(_USER_DATA* record) {
  DeviceLockHolder lock;
  return VqMp3DDSetStatus(record);
}

/* VqMp3GetDeviceStatus (VqMp3) */
DEVICE_STATUS VqMp3GetDeviceStatus() {
  DeviceLockHolder lock;
  return static_cast<DEVICE_STATUS>(VqMp3DDGetDeviceStatus());
}

/* VqMp3GetChipId (VqMp3): mode 1 asks the player itself, without the lock */
ULONG VqMp3GetChipId(UCHAR mode) {
  if (mode != 1) {
    DeviceLockHolder lock;
    return VqMp3DDGetChipId();
  }
  DWORD chipRevision = 0;
  if (!ReadChipInfo(DeviceChannel(), &chipRevision, nullptr, nullptr) || chipRevision <= OLDEST_REVISION_QUERY_CHIP)
    return CHIP_MODEL_8210;
  DWORD revision = 0;
  // A revision that cannot be read counts as the model the older chips are.
  if (!ReadChipRevision(DeviceChannel(), revision)) return CHIP_MODEL_8210;
  return ChipModelFromRevision(revision);
}

/* VqMp3GetPowerStatus (VqMp3) */
ACCESS_DEVICE_STATUS VqMp3GetPowerStatus(ULONG* powerStatus) {
  DeviceLockHolder lock;
  DWORD status = 0;
  if (!ReadPowerStatus(DeviceChannel(), status)) return ACCESS_DEVICE_FAILURE;
  if (powerStatus) *powerStatus = status;
  return ACCESS_DEVICE_SUCCESS;
}

/* VqMp3GetDeviceVersion (VqMp3) */
int VqMp3GetDeviceVersion(ULONG* version) {
  DeviceLockHolder lock;
  return VqMp3DDGetDeviceVersion(version);
}

/* VqMp3GetFlashSizes (VqMp3): only media row 0, the player's NAND flash, exists */
ACCESS_DEVICE_STATUS VqMp3GetFlashSizes(ULONG* mediaTypes, ULONG* errorFlags) {
  if (!mediaTypes || !errorFlags) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ACCESS_DEVICE_FAILURE;
  }
  DeviceLockHolder lock;
  errorFlags[0] = 0;
  FlashId id{};
  if (!ReadFlashId(NandLink{DeviceChannel(), CurrentDccVersion()}, 0, id)) {
    errorFlags[0] = 1;
    return ACCESS_DEVICE_FAILURE;
  }
  mediaTypes[0] = id.found ? id.mediaType : MEDIA_TYPE_UNKNOWN;
  return ACCESS_DEVICE_SUCCESS;
}

/* VqMp3SetPhase (VqMp3): with an event, waits for the display's next poll */
int VqMp3SetPhase(ULONG phase, double progress, HANDLE event) {
  ConnectionState& s = State();
  s.phase.store(phase);
  if (progress == 0.0)
    s.percentage.store(0.0);
  else
    AddProgress(progress);
  if (event) {
    ResetEvent(event);
    WaitForSingleObject(event, PACING_WAIT_MS);
  }
  return 1;
}

/* VqMp3GetProgress (VqMp3) */
int VqMp3GetProgress(double* percentage, ULONG* phase) {
  ConnectionState& s = State();
  if (phase) *phase = s.phase.load();
  if (percentage) *percentage = s.percentage.load();
  return 1;
}

/* VqMp3SetProgress (VqMp3) */
int VqMp3SetProgress(double increment) {
  AddProgress(increment);
  return 1;
}
