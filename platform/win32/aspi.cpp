// WNASPI32.DLL: ASPI for Win32 over the machine's mounted disks. Each port
// with a mounted disk is a host adapter, numbered in the order the disks
// were mounted; the disk's target id and unit address it on its adapter.
// Commands run on a thread of the caller's process and complete by the
// request's status and, with SRB_EVENT_NOTIFY, its event.
#include <wnaspi32.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/machine/machine.h"
#include "win32/modules.h"
#include "win32/sync.h"
#include "win32/volumes.h"

namespace win32::aspi {

namespace {

// Held as a service of the current machine, so each machine has its own switch. It starts on for
// systems outside the NT family and off within it.
struct Settings {
  explicit Settings(machine::Machine& m) : installed(!machine::isNtFamily(m.os())) {}
  bool installed;
};

Settings& settings() { return machine::Machine::current().service<Settings>(); }

void trace(const std::string& text) { machine::Machine::current().trace().write("WNASPI32: " + text + "\n"); }

// The ports with mounted disks, in order.
std::vector<UCHAR> adapters() {
  // The position in this list is the adapter number. Disks on ports 2, 0 and 2 give {2, 0}, so
  // adapter 1 is port 0. The list is rebuilt on every call, so the numbers follow the disks
  // mounted at that moment.
  std::vector<UCHAR> ports;
  for (auto& d : volumes::mountedDisks()) {
    UCHAR port = d.disk->address().portNumber;
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  }
  return ports;
}

// Returns null both for an unknown adapter and for an address without a disk. Callers that report
// the two differently check the adapter number first.
std::shared_ptr<volumes::Disk> diskAt(BYTE adapter, BYTE target, BYTE lun) {
  auto ports = adapters();
  if (adapter >= ports.size()) return nullptr;
  for (auto& d : volumes::mountedDisks()) {
    auto a = d.disk->address();
    if (a.portNumber == ports[adapter] && a.targetId == target && a.lun == lun) return d.disk;
  }
  return nullptr;
}

void copyName(BYTE* field, const char* text) {
  // The field is 16 characters padded with spaces and has no terminator: the 14 characters of
  // "ASPI for WIN32" leave two spaces, and a longer text is cut.
  std::memset(field, ' ', 16);
  std::memcpy(field, text, std::min<std::size_t>(16, std::strlen(text)));
}

DWORD hostAdapterInquiry(SRB_HAInquiry& srb) {
  auto ports = adapters();
  // Adapter 0 is accepted even when there are no adapters, so that an inquiry can still report a
  // count of zero.
  if (srb.SRB_HaId >= ports.size() && !(srb.SRB_HaId == 0 && ports.empty())) return srb.SRB_Status = SS_INVALID_HA;
  srb.HA_Count = static_cast<BYTE>(ports.size());
  srb.HA_SCSI_ID = 7;
  copyName(srb.HA_ManagerId, "ASPI for WIN32");
  copyName(srb.HA_Identifier, "STORAGE PORT");
  std::memset(srb.HA_Unique, 0, sizeof srb.HA_Unique);
  srb.HA_Unique[3] = 8;  // targets
  DWORD maxTransfer = 0x10000;
  // The limit of 65536 bytes goes into bytes 4 to 7 of a plain byte array, hence the copy instead
  // of an assignment.
  std::memcpy(srb.HA_Unique + 4, &maxTransfer, 4);
  return srb.SRB_Status = SS_COMP;
}

DWORD deviceType(SRB_GDEVBlock& srb) {
  if (srb.SRB_HaId >= adapters().size()) return srb.SRB_Status = SS_INVALID_HA;
  auto disk = diskAt(srb.SRB_HaId, srb.SRB_Target, srb.SRB_Lun);
  if (!disk) return srb.SRB_Status = SS_NO_DEVICE;
  srb.SRB_DeviceType = disk->identity().deviceType;
  return srb.SRB_Status = SS_COMP;
}

// Bad requests are refused here with their status; the rest go to a thread. That thread works on
// the caller's own block through the pointer, so the block and its data buffer must stay valid
// until it has finished.
DWORD execute(SRB_ExecSCSICmd* srb) {
  if (srb->SRB_HaId >= adapters().size()) return srb->SRB_Status = SS_INVALID_HA;
  if (srb->SRB_Flags & SRB_POSTING) {
    trace("SRB_POSTING: post routines are not kept");
    return srb->SRB_Status = SS_INVALID_SRB;
  }
  // The command block is 1 to 16 bytes, the size of the copy made below, and a data length needs a
  // buffer to go with it.
  if (srb->SRB_CDBLen == 0 || srb->SRB_CDBLen > 16 || (srb->SRB_BufLen && !srb->SRB_BufPointer))
    return srb->SRB_Status = SS_INVALID_SRB;
  // Set before the thread starts; set later, it could overwrite a final status the thread had
  // already stored.
  srb->SRB_Status = SS_PENDING;
  // A missing disk is not refused at once: the thread reports it as a selection timeout. The
  // captured shared pointer keeps a found disk alive while the command runs.
  auto disk = diskAt(srb->SRB_HaId, srb->SRB_Target, srb->SRB_Lun);
  auto& m = machine::Machine::current();
  m.startThread(*machine::Process::current(), "ASPI", [srb, disk]() -> std::uint32_t {
    BYTE status = SS_ERR;
    srb->SRB_HaStat = HASTAT_OK;
    srb->SRB_TargStat = 0;
    if (!disk) {
      srb->SRB_HaStat = HASTAT_SEL_TO;
    } else {
      volumes::DiskCommand c;
      std::memcpy(c.cdb, srb->CDBByte, 16);
      c.cdbLength = srb->SRB_CDBLen;
      // The direction is 2 for no data, 0 for data going out and 1 for data coming in. Without
      // SRB_DIR_OUT a transfer counts as incoming.
      c.dataIn = srb->SRB_BufLen == 0 ? 2 : (srb->SRB_Flags & SRB_DIR_OUT) ? 0 : 1;
      c.data = srb->SRB_BufPointer;
      c.length = srb->SRB_BufLen;
      // A nonzero result means there is no target status to pass on, so it is reported like an
      // absent disk and the request ends with SS_ERR.
      if (disk->passThrough(c) != 0) {
        srb->SRB_HaStat = HASTAT_SEL_TO;
      } else {
        srb->SRB_TargStat = c.scsiStatus;
        // The smallest of the caller's length, the field's size and the sense returned: a caller
        // asking for 14 bytes of 18 gets 14.
        std::size_t sense = std::min<std::size_t>({srb->SRB_SenseLen, sizeof srb->SenseArea, c.senseLength});
        std::memcpy(srb->SenseArea, c.sense, sense);
        // Any other target status leaves SS_ERR, and the caller finds the reason in SRB_TargStat
        // and the sense bytes.
        if (c.scsiStatus == 0) status = SS_COMP;
      }
    }
    srb->SRB_Status = status;
    // The event handle travels in SRB_PostProc. It is set after the status is stored, so a woken
    // waiter reads the final one.
    if ((srb->SRB_Flags & SRB_EVENT_NOTIFY) && srb->SRB_PostProc) SetEvent(srb->SRB_PostProc);
    return 0;
  });
  return SS_PENDING;
}

/* GetASPI32SupportInfo (wnaspi32): the status in bits 8-15, the adapters in 0-7 */
DWORD WINAPI GetASPI32SupportInfo() {
  auto count = adapters().size();
  if (count == 0) return DWORD{SS_NO_ADAPTERS} << 8;
  // Two adapters give 0x0102: SS_COMP, which is 1, in the upper byte and the count in the lower.
  return DWORD{SS_COMP} << 8 | static_cast<BYTE>(count);
}

/* SendASPI32Command (wnaspi32) */
DWORD WINAPI SendASPI32Command(LPSRB request) {
  if (!request) return SS_INVALID_SRB;
  // Every request begins with the same header, so the command code can be read before the
  // request's real type is known.
  auto* header = static_cast<SRB_Header*>(request);
  switch (header->SRB_Cmd) {
    case SC_HA_INQUIRY: return hostAdapterInquiry(*static_cast<SRB_HAInquiry*>(request));
    case SC_GET_DEV_TYPE: return deviceType(*static_cast<SRB_GDEVBlock*>(request));
    case SC_EXEC_SCSI_CMD: return execute(static_cast<SRB_ExecSCSICmd*>(request));
    default:
      trace("command " + std::to_string(header->SRB_Cmd) + " is not kept");
      return header->SRB_Status = SS_INVALID_CMD;
  }
}

}  // namespace

void setInstalled(bool installed) { settings().installed = installed; }
bool installed() { return settings().installed; }

const modules::Library& library() {
  // The table is built once for the process, but its last member asks installed() when called, so
  // it follows the current machine's setting.
  static const modules::Library dll{
      "WNASPI32.DLL",
      {{"GetASPI32SupportInfo", reinterpret_cast<FARPROC>(&GetASPI32SupportInfo)},
       {"SendASPI32Command", reinterpret_cast<FARPROC>(&SendASPI32Command)}},
      [] { return installed(); }};
  return dll;
}

}  // namespace win32::aspi
