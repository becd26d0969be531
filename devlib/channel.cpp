// The device channel: opening the player's device by name, the player I/O
// controls, and bulk transfers whose completion routines run in the calling
// thread's alertable wait.
#include "devlib/channel.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "devlib/command_packet.h"
#include "platform/machine/machine.h"

namespace vqmp3 {

namespace {

// One transfer. The completion routine finds its own record through the
// overlapped pointer, so a late completion of a cancelled transfer only
// ever touches the record it was started with, never the next transfer's.
// Records are local allocations: one the kernel still holds is never freed.
// Whole 16-byte units, as the local heap's aligned blocks come.
struct alignas(16) TransferRecord {
  OVERLAPPED overlapped;  // first: the completion routine's pointer is the record's
  DWORD expected;         // bytes the transfer must move
  BOOL busy;              // started, and its completion has not run yet
  int result;             // 1 when the whole count moved
  BYTE* retiredBounce;    // bounce buffer a read that outlived its cancel may still fill
};
static_assert(offsetof(TransferRecord, overlapped) == 0);

struct ChannelState {
  HANDLE device = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;  // manual reset, signalled by every completion
  BYTE* bounce = nullptr;
  std::vector<TransferRecord*> records;
};

machine::ProcessLocal<ChannelState> channelState;

ChannelState& State() { return channelState.get(); }

VOID WINAPI TransferComplete(DWORD error, DWORD transferred, LPOVERLAPPED overlapped) {
  auto* record = reinterpret_cast<TransferRecord*>(overlapped);
  record->result = error == 0 && transferred == record->expected ? 1 : 0;
  record->busy = FALSE;
  if (record->retiredBounce) {
    VirtualFree(record->retiredBounce, 0, MEM_RELEASE);
    record->retiredBounce = nullptr;
  }
  ChannelState& s = State();
  if (s.event) SetEvent(s.event);
}

TransferRecord* IdleRecord(ChannelState& s) {
  for (TransferRecord* r : s.records)
    if (!r->busy) return r;
  auto* r = static_cast<TransferRecord*>(LocalAlloc(LPTR, sizeof(TransferRecord)));
  if (r) s.records.push_back(r);
  return r;
}

// Waits alertably until the record's own completion has run, at most `ms`.
// Other APCs and completions of earlier transfers wake the wait too; they
// decide nothing.
bool AwaitCompletion(ChannelState& s, const TransferRecord& record, DWORD ms) {
  const DWORD start = GetTickCount();
  while (record.busy) {
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed >= ms) return false;
    ResetEvent(s.event);
    WaitForSingleObjectEx(s.event, ms - elapsed, TRUE);
  }
  return true;
}

// One bulk transfer of exactly `count` bytes, waited for with the channel's
// one-second limit.
int RunTransfer(ChannelState& s, bool isWrite, BYTE* data, DWORD count, bool throughBounce, bool* completed = nullptr) {
  if (completed) *completed = false;
  TransferRecord* r = IdleRecord(s);
  if (!r) return 0;
  std::memset(&r->overlapped, 0, sizeof r->overlapped);  // file position 0
  r->expected = count;
  r->result = 0;
  r->retiredBounce = nullptr;
  r->busy = TRUE;
  ResetEvent(s.event);
  const BOOL started = isWrite ? WriteFileEx(s.device, data, count, &r->overlapped, TransferComplete)
                               : ReadFileEx(s.device, data, count, &r->overlapped, TransferComplete);
  if (!started) {
    r->busy = FALSE;
    return 0;
  }
  if (AwaitCompletion(s, *r, TRANSFER_TIMEOUT_MS)) {
    if (completed) *completed = true;
    return r->result;
  }
  CancelIo(s.device);
  // The cancelled read must not land in a buffer after we return: wait for
  // its own completion. A driver that keeps it anyway keeps the bounce
  // buffer with it; the next short read gets a fresh one.
  if (!AwaitCompletion(s, *r, CANCEL_SETTLE_MS) && throughBounce) {
    r->retiredBounce = s.bounce;
    s.bounce = nullptr;
  }
  SetLastError(ERROR_TIMEOUT);
  return 0;
}

void FreeIdleRecords(ChannelState& s) {
  std::vector<TransferRecord*> kept;
  for (TransferRecord* r : s.records) {
    if (r->busy)
      kept.push_back(r);
    else
      LocalFree(r);
  }
  s.records = std::move(kept);
}

void ReleaseChannel(ChannelState& s) {
  if (s.device != INVALID_HANDLE_VALUE) CloseHandle(s.device);
  s.device = INVALID_HANDLE_VALUE;
  if (s.event) CloseHandle(s.event);
  s.event = nullptr;
  if (s.bounce) VirtualFree(s.bounce, 0, MEM_RELEASE);
  s.bounce = nullptr;
  FreeIdleRecords(s);
}

BOOL Control(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, DWORD* returned = nullptr) {
  ChannelState& s = State();
  if (s.device == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD ignored = 0;
  return DeviceIoControl(s.device, code, in, inSize, out, outSize, returned ? returned : &ignored, nullptr);
}

HANDLE OpenDeviceHandle(CHAR number, UCHAR scan, DEVICE_STATUS mode) {
  auto open = [](const std::string& name) {
    return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
  };
  if (!scan) return open(DeviceName(mode, static_cast<signed char>(number)));
  for (int n = 0; n < SCAN_DEVICE_NUMBERS; ++n) {
    HANDLE h = open(DeviceName(mode, n));
    if (h != INVALID_HANDLE_VALUE) return h;
  }
  return INVALID_HANDLE_VALUE;
}

int OpenChannel(CHAR number, UCHAR scan, DEVICE_STATUS mode, bool claim) {
  ChannelState& s = State();
  // One connection per process: a second open would lose the first handle.
  if (s.device != INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_BUSY);
    return 0;
  }
  HANDLE device = OpenDeviceHandle(number, scan, mode);
  if (device == INVALID_HANDLE_VALUE) return 0;
  s.device = device;
  s.event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  s.bounce = static_cast<BYTE*>(VirtualAlloc(nullptr, BOUNCE_BUFFER_BYTES, MEM_COMMIT, PAGE_READWRITE));
  bool ok = s.event && s.bounce;
  if (ok && claim) {
    // Without the claim the miniport's traffic would interleave with ours on
    // the flash, so a claim that does not take fails the open.
    _USER_DATA record{1, 0, 1, 0};
    ok = Control(IOCTL_SET_STATUS, &record, sizeof record, nullptr, 0);
  }
  if (!ok) {
    const DWORD error = GetLastError();
    ReleaseChannel(s);
    SetLastError(error);
    return 0;
  }
  return 1;
}

bool TransferAllowed(const ChannelState& s, const void* buffer, DWORD count) {
  if (s.device == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // The drivers truncate a longer transfer rather than split it.
  if (count > MAX_TRANSFER_BYTES || (!buffer && count)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

class DeviceChannelLink final : public CommandChannel {
 public:
  bool write(const BYTE* data, DWORD length) override { return VqMp3DDWrite(const_cast<BYTE*>(data), length) != 0; }
  bool read(BYTE* buffer, DWORD length) override { return VqMp3DDRead(buffer, length) != 0; }
};

}  // namespace

const char* PlayerDevicePrefix() {
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  GetVersionExA(&version);
  const bool me = version.dwMajorVersion == 4 && version.dwMinorVersion >= 90;
  return version.dwPlatformId == VER_PLATFORM_WIN32_NT || me ? PLAYER_PREFIX_NT_ME : PLAYER_PREFIX_9X;
}

std::string DeviceName(DEVICE_STATUS mode, int number) {
  char name[64];
  if (mode == DEVICE_STATUS_RECOVERY)
    std::snprintf(name, sizeof name, "\\\\.\\VqMp3RecDevice%d", number);
  else
    std::snprintf(name, sizeof name, "\\\\.\\%s%d", PlayerDevicePrefix(), number);
  return name;
}

CommandChannel& DeviceChannel() {
  static DeviceChannelLink link;  // holds nothing: the state is the process's
  return link;
}

}  // namespace vqmp3

using namespace vqmp3;

/* VqMp3DDOpenDriver (VqMp3) */
int VqMp3DDOpenDriver(CHAR deviceNumber, UCHAR scan, DEVICE_STATUS mode) {
  return OpenChannel(deviceNumber, scan, mode, true);
}

/* VqMp3DDOpenDriverNoBlock (VqMp3) */
int VqMp3DDOpenDriverNoBlock(CHAR deviceNumber, UCHAR scan, DEVICE_STATUS mode) {
  return OpenChannel(deviceNumber, scan, mode, false);
}

/* VqMp3DDCloseDriver (VqMp3): also clears a claim that another holder set */
int VqMp3DDCloseDriver() {
  ChannelState& s = State();
  _USER_DATA record{};
  if (Control(IOCTL_GET_STATUS, nullptr, 0, &record, sizeof record) && record.claimFlag) {
    record.claimFlag = 0;
    Control(IOCTL_SET_STATUS, &record, sizeof record, nullptr, 0);
  }
  int result = 0;
  if (s.device != INVALID_HANDLE_VALUE) {
    result = CloseHandle(s.device) ? 1 : 0;
    s.device = INVALID_HANDLE_VALUE;
  } else {
    SetLastError(ERROR_INVALID_HANDLE);
  }
  ReleaseChannel(s);
  return result;
}

/* VqMp3DDGetStatus (VqMp3) */
int VqMp3DDGetStatus(_USER_DATA* record) {
  if (!record) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return Control(IOCTL_GET_STATUS, nullptr, 0, record, sizeof *record) ? 1 : 0;
}

/* VqMp3DDSetStatus (VqMp3) */
int VqMp3DDSetStatus(_USER_DATA* record) {
  if (!record) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return Control(IOCTL_SET_STATUS, record, sizeof *record, nullptr, 0) ? 1 : 0;
}

/* VqMp3DDSetFormatStatus (VqMp3): nothing is written when the record cannot be read */
int VqMp3DDSetFormatStatus(int formatStatus) {
  _USER_DATA record{};
  if (!Control(IOCTL_GET_STATUS, nullptr, 0, &record, sizeof record)) return 0;
  record.claimFlag = 1;
  record.formatStatus = static_cast<ULONG>(formatStatus);
  return Control(IOCTL_SET_STATUS, &record, sizeof record, nullptr, 0) ? 1 : 0;
}

/* VqMp3DDGetDeviceStatus (VqMp3) */
ULONG VqMp3DDGetDeviceStatus() {
  DWORD value = 0, returned = 0;
  if (!Control(IOCTL_GET_DEVICE_STATUS, nullptr, 0, &value, sizeof value, &returned)) return DEVICE_STATUS_FAILED;
  if (returned == 0) return DEVICE_STATUS_NO_DATA;
  return value == 1 ? DEVICE_STATUS_PLAYER : DEVICE_STATUS_RECOVERY;
}

/* VqMp3DDGetDeviceVersion (VqMp3) */
UCHAR VqMp3DDGetDeviceVersion(ULONG* version) {
  if (!version) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return Control(IOCTL_GET_DEVICE_VERSION, nullptr, 0, version, sizeof *version) ? 1 : 0;
}

/* VqMp3DDReconfigure (VqMp3): the port reset may take a while to be accepted */
int VqMp3DDReconfigure() {
  for (int i = 0; i < RECONFIGURE_TRIES; ++i) {
    Sleep(RECONFIGURE_PAUSE_MS);
    if (Control(IOCTL_RECONFIGURE, nullptr, 0, nullptr, 0)) return 1;
  }
  return 0;
}

/* VqMp3DDGetChipId (VqMp3) */
ULONG VqMp3DDGetChipId() {
  DWORD chipId = 0;
  return Control(IOCTL_GET_CHIP_ID, nullptr, 0, &chipId, sizeof chipId) ? chipId : VQMP3_DEFAULT_CHIP_ID;
}

/* VqMp3DDWrite (VqMp3) */
int VqMp3DDWrite(UCHAR* data, ULONG length) {
  ChannelState& s = State();
  if (!TransferAllowed(s, data, length)) return 0;
  return RunTransfer(s, true, data, length, false);
}

/* VqMp3DDRead (VqMp3): the player answers in whole 64-byte packets */
int VqMp3DDRead(UCHAR* buffer, ULONG length) {
  ChannelState& s = State();
  if (length % READ_UNIT_BYTES == 0) {
    if (!TransferAllowed(s, buffer, length)) return 0;
    return RunTransfer(s, false, buffer, length, false);
  }
  const DWORD rounded = RoundUpToReadUnits(length);
  if (!TransferAllowed(s, buffer, rounded)) return 0;
  if (rounded > BOUNCE_BUFFER_BYTES) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!s.bounce) s.bounce = static_cast<BYTE*>(VirtualAlloc(nullptr, BOUNCE_BUFFER_BYTES, MEM_COMMIT, PAGE_READWRITE));
  if (!s.bounce) return 0;
  BYTE* const bounce = s.bounce;
  bool completed = false;
  const int result = RunTransfer(s, false, bounce, rounded, true, &completed);
  if (completed) std::memcpy(buffer, bounce, length);
  return result;
}
