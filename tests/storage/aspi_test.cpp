// ASPI for Win32 on Windows Me: WNASPI32.DLL loaded at run time when the
// machine has it, its host adapters over the mounted disks, and commands
// that complete through the request's status and event.
#include <wnaspi32.h>

#include "tests/storage/storage_fixture.h"

namespace storage_test {
namespace {

// Drives ASPI through its two exports, looked up at run time, on a simulated Me machine with one
// player on port 0. A test calls load() to fill dll_, info_ and send_, builds a block with
// request(), hands it to send_, then waits on the event or polls SRB_Status until it leaves
// SS_PENDING. The pointers are null until load() has run, and a request and its buffer must
// outlive the command.
class MeAspi : public StorageTest {
 protected:
  MeAspi() : StorageTest(OsVersion::WinMe) {}
  void SetUp() override {
    StorageTest::SetUp();
    VolumeImage image;
    plugPlayer(0, &image);
  }
  void load() {
    // ASSERT_ macros return from the function they stand in, so load() has to stay void. Each call
    // adds one to the library's load count.
    dll_ = LoadLibraryA("WNASPI32.DLL");
    ASSERT_NE(dll_, nullptr);
    info_ = reinterpret_cast<PFNGETASPI32SUPPORTINFO>(GetProcAddress(dll_, "GetASPI32SupportInfo"));
    send_ = reinterpret_cast<PFNSENDASPI32COMMAND>(GetProcAddress(dll_, "SendASPI32Command"));
    ASSERT_NE(info_, nullptr);
    ASSERT_NE(send_, nullptr);
  }
  // An execute request with the completion event, as the SCSI access class
  // fills it: data in, event notification, target 0, unit 0.
  SRB_ExecSCSICmd request(BYTE adapter, std::vector<BYTE> cdb, BYTE* buffer, DWORD length, HANDLE event) {
    SRB_ExecSCSICmd srb{};
    srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
    srb.SRB_HaId = adapter;
    srb.SRB_Flags = SRB_DIR_IN | SRB_EVENT_NOTIFY;
    srb.SRB_BufLen = length;
    // Only the pointer goes into the block, and data may arrive after send_ has returned, so the
    // caller's buffer must still be alive then.
    srb.SRB_BufPointer = buffer;
    srb.SRB_SenseLen = SENSE_LEN;
    srb.SRB_CDBLen = static_cast<BYTE>(cdb.size());
    srb.SRB_PostProc = event;
    // An empty cdb may have a null data(), which memcpy must not get. CDBByte holds 16 bytes, the
    // most a caller may pass.
    if (!cdb.empty()) std::memcpy(srb.CDBByte, cdb.data(), cdb.size());
    return srb;
  }

  HMODULE dll_ = nullptr;
  PFNGETASPI32SUPPORTINFO info_ = nullptr;
  PFNSENDASPI32COMMAND send_ = nullptr;
};

TEST_F(MeAspi, WithoutTheLibraryNothingLoads) {
  win32::aspi::setInstalled(false);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(LoadLibraryA("WNASPI32.DLL"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(MeAspi, TheLibraryLoadsByNameAndCountsItsLoads) {
  load();
  // Other letter case, a directory and a left-out extension still find the loaded module: same
  // handle, one load from load() plus this one.
  EXPECT_EQ(LoadLibraryA("c:\\windows\\system\\wnaspi32"), dll_);
  EXPECT_EQ(win32::modules::loadCount("WNASPI32.DLL"), 2u);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(GetProcAddress(dll_, "SendASPICommand"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  EXPECT_TRUE(FreeLibrary(dll_));
  EXPECT_TRUE(FreeLibrary(dll_));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(FreeLibrary(dll_));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(MeAspi, EachDiskPortIsAHostAdapter) {
  load();
  EXPECT_EQ(info_(), 0x0101u);  // SS_COMP, one adapter
  plugPlayer(1);
  EXPECT_EQ(info_(), 0x0102u);
  SRB_HAInquiry ha{};
  ha.SRB_Cmd = SC_HA_INQUIRY;
  EXPECT_EQ(send_(&ha), static_cast<DWORD>(SS_COMP));
  EXPECT_EQ(ha.HA_Count, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ha.HA_ManagerId), 14), "ASPI for WIN32");
  SRB_GDEVBlock dev{};
  dev.SRB_Cmd = SC_GET_DEV_TYPE;
  dev.SRB_HaId = 1;
  EXPECT_EQ(send_(&dev), static_cast<DWORD>(SS_COMP));
  EXPECT_EQ(dev.SRB_DeviceType, DTYPE_DASD);
  dev.SRB_Target = 1;
  EXPECT_EQ(send_(&dev), static_cast<DWORD>(SS_NO_DEVICE));
  bus().unplug(0);
  bus().unplug(1);
  // With both players gone the failure code fills the high byte and the count in the low byte is
  // 0.
  EXPECT_EQ(info_(), static_cast<DWORD>(SS_NO_ADAPTERS) << 8);
}

TEST_F(MeAspi, InquiryCompletesThroughTheEvent) {
  load();
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  BYTE data[96] = {};
  SRB_ExecSCSICmd srb = request(0, {0x12, 0, 0, 0, 96, 0}, data, sizeof data, event);
  ASSERT_EQ(send_(&srb), static_cast<DWORD>(SS_PENDING));
  EXPECT_EQ(srb.SRB_Status, SS_PENDING);
  ASSERT_EQ(WaitForSingleObject(event, 2000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(srb.SRB_Status, SS_COMP);
  EXPECT_EQ(srb.SRB_HaStat, HASTAT_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data + 8), 24), "Tamrick RQM Player      ");
  EXPECT_EQ(data[32], '1');  // the revision's first character names the 9x device
  // Megabytes, high byte first: 0x00 and 0x40 give 64.
  EXPECT_EQ(data[41] << 8 | data[42], 64);
  CloseHandle(event);
}

TEST_F(MeAspi, AFailedCommandCarriesItsSense) {
  load();
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  BYTE data[512];
  // READ(10) of one block at 0x0001F400 = 128,000; the last block on this disk is 0x0001F3FF =
  // 127,999.
  SRB_ExecSCSICmd srb = request(0, {0x28, 0, 0x00, 0x01, 0xF4, 0x00, 0, 0, 1, 0}, data, sizeof data, event);
  ASSERT_EQ(send_(&srb), static_cast<DWORD>(SS_PENDING));
  ASSERT_EQ(WaitForSingleObject(event, 2000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(srb.SRB_Status, SS_ERR);
  EXPECT_EQ(srb.SRB_TargStat, 2);
  EXPECT_EQ(srb.SenseArea[2] & 0x0F, 0x05);
  EXPECT_EQ(srb.SenseArea[12], 0x21);
  CloseHandle(event);
}

TEST_F(MeAspi, ReadCapacityByPolling) {
  load();
  BYTE data[8] = {};
  SRB_ExecSCSICmd srb = request(0, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, data, sizeof data, nullptr);
  // Without an event the notify flag has to go, and SRB_Status alone tells when the command is
  // done.
  srb.SRB_Flags = SRB_DIR_IN;
  ASSERT_EQ(send_(&srb), static_cast<DWORD>(SS_PENDING));
  while (srb.SRB_Status == SS_PENDING) Sleep(1);
  EXPECT_EQ(srb.SRB_Status, SS_COMP);
  EXPECT_EQ(std::vector<BYTE>(data, data + 8), (std::vector<BYTE>{0x00, 0x01, 0xF3, 0xFF, 0, 0, 2, 0}));
}

TEST_F(MeAspi, ABadRequestAnswersAtOnce) {
  load();
  BYTE data[8];
  SRB_ExecSCSICmd srb = request(3, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, data, sizeof data, nullptr);
  EXPECT_EQ(send_(&srb), static_cast<DWORD>(SS_INVALID_HA));
  EXPECT_EQ(srb.SRB_Status, SS_INVALID_HA);
  // A fresh block with a zero-length CDB: the adapter is valid now, so the refusal comes from the
  // request itself.
  srb = request(0, {}, data, sizeof data, nullptr);
  EXPECT_EQ(send_(&srb), static_cast<DWORD>(SS_INVALID_SRB));
  SRB_Header unknown{};
  unknown.SRB_Cmd = 0x77;
  EXPECT_EQ(send_(&unknown), static_cast<DWORD>(SS_INVALID_CMD));
}

TEST(Aspi, TheNtFamilyHasNoWnaspi32ByDefault) {
  // No fixture and no setInstalled() call, so this sees the default of an XP machine.
  machine::Machine m(machine::Machine::Options{0, OsVersion::WinXP, false});
  SetLastError(0xdeadbeef);
  EXPECT_EQ(LoadLibraryA("WNASPI32.DLL"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

}  // namespace
}  // namespace storage_test
