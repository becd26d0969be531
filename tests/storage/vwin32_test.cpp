// VWIN32 on Windows Me (and 95): the DOS device I/O control 440Dh for the
// volume locks and eject, and absolute sector reads and writes (7305h),
// with the carry flag and DOS error code of a failed call.
#include "tests/storage/storage_fixture.h"

namespace storage_test {
namespace {

class MeVwin32 : public StorageTest {
 protected:
  explicit MeVwin32(OsVersion os = OsVersion::WinMe) : StorageTest(os) {}
  void SetUp() override {
    StorageTest::SetUp();
    VolumeImage image;
    plugPlayer(0, &image);
    vwin32_ = CreateFileA("\\\\.\\vwin32", 0, 0, nullptr, 0, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(vwin32_, INVALID_HANDLE_VALUE) << GetLastError();
  }
  void TearDown() override {
    CloseHandle(vwin32_);
    StorageTest::TearDown();
  }

  // Sends the block; false when DeviceIoControl itself failed.
  bool send(DWORD code, DIOC_REGISTERS& r) {
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(vwin32_, code, &r, sizeof r, &r, sizeof r, &returned, nullptr);
    if (ok) {
      EXPECT_EQ(returned, sizeof r);
    }
    return ok;
  }
  // 440Dh with category and minor code in ECX; answers EAX when the carry is
  // set, 0 when clear.
  DWORD ioctl(WORD ecx, DWORD ebx, DWORD edx = 0) {
    DIOC_REGISTERS r{};
    r.reg_EAX = 0x440D;
    r.reg_ECX = ecx;
    r.reg_EBX = ebx;
    r.reg_EDX = edx;
    EXPECT_TRUE(send(VWIN32_DIOC_DOS_IOCTL, r));
    return (r.reg_Flags & CARRY_FLAG) ? r.reg_EAX : 0;
  }
  // 7305h on drive E (5).
  DWORD sectors(DWORD first, WORD count, void* buffer, bool write) {
    DISKIO packet{first, count, PtrToUlong(buffer)};
    DIOC_REGISTERS r{};
    r.reg_EAX = 0x7305;
    r.reg_ECX = 0xFFFFFFFF;
    r.reg_EDX = 5;
    r.reg_EBX = PtrToUlong(&packet);
    r.reg_ESI = write ? 0x6001 : 0;
    EXPECT_TRUE(send(VWIN32_DIOC_DOS_DRIVEINFO, r));
    return (r.reg_Flags & CARRY_FLAG) ? r.reg_EAX : 0;
  }
  // Minor code 48h: operation 0 lock, 1 unlock, 2 status.
  DWORD mediaLock(BYTE operation, BYTE* count) {
    BYTE block[2] = {operation, 0xEE};
    DWORD error = ioctl(0x0848, 5, PtrToUlong(block));
    *count = block[1];
    return error;
  }

  HANDLE vwin32_ = INVALID_HANDLE_VALUE;
};

TEST_F(MeVwin32, TheLogicalLockTakesCategory48AndGoesBackOnce) {
  EXPECT_EQ(ioctl(0x484A, 0x0005), 0u);  // level 0, drive E
  EXPECT_EQ(ioctl(0x486A, 5), 0u);
  EXPECT_EQ(ioctl(0x486A, 5), 0xB0u);  // not locked
  EXPECT_EQ(ioctl(0x084A, 0x0005), 0u);
  EXPECT_EQ(ioctl(0x086A, 5), 0u);
}

TEST_F(MeVwin32, AnOpenFileRefusesTheExclusiveLock) {
  auto file = win32::volumes::holdFileOn('E');
  EXPECT_EQ(ioctl(0x484A, 0x0005), 0x05u);
  EXPECT_EQ(ioctl(0x084A, 0x0005), 0x05u);
  file.reset();
  EXPECT_EQ(ioctl(0x084A, 0x0005), 0u);
  EXPECT_EQ(ioctl(0x086A, 5), 0u);
}

TEST_F(MeVwin32, ABadDriveOrCallSetsTheCarry) {
  EXPECT_EQ(ioctl(0x084A, 0x0000), 0x0Fu);  // drive 0 is no drive here
  EXPECT_EQ(ioctl(0x084A, 0x0009), 0x0Fu);  // I: has no volume
  EXPECT_EQ(ioctl(0x0860, 5), 0x01u);       // minor code not kept
  DIOC_REGISTERS r{};
  r.reg_EAX = 0x4400;
  ASSERT_TRUE(send(VWIN32_DIOC_DOS_IOCTL, r));
  EXPECT_EQ(r.reg_Flags & CARRY_FLAG, static_cast<DWORD>(CARRY_FLAG));
}

TEST_F(MeVwin32, MediaLocksAreCountedAndHoldTheEject) {
  BYTE count = 0;
  EXPECT_EQ(mediaLock(2, &count), 0u);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(mediaLock(0, &count), 0u);
  EXPECT_EQ(mediaLock(0, &count), 0u);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(ioctl(0x0849, 5), 0xB1u);  // locked in the drive
  EXPECT_EQ(mediaLock(1, &count), 0u);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(mediaLock(1, &count), 0u);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(mediaLock(1, &count), 0xB0u);
  EXPECT_EQ(ioctl(0x0849, 5), 0u);
  BYTE sector[512];
  EXPECT_EQ(sectors(0, 1, sector, false), 0x15u);  // not ready: the media is out
}

TEST_F(MeVwin32, AbsoluteSectorsCountFromTheBootSector) {
  BYTE sector[512] = {};
  ASSERT_EQ(sectors(0, 1, sector, false), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sector + 54), 8), "FAT12   ");
  EXPECT_EQ(sector[510], 0x55);
  EXPECT_EQ(sectors(200000, 1, sector, false), 0x1Bu);  // sector not found
}

TEST_F(MeVwin32, AWriteNeedsTheCallersLock) {
  BYTE data[1024];
  for (int i = 0; i < 1024; ++i) data[i] = static_cast<BYTE>(i ^ 0x5A);
  EXPECT_EQ(sectors(100, 2, data, true), 0x05u);
  ASSERT_EQ(ioctl(0x484A, 0x0005), 0u);
  ASSERT_EQ(sectors(100, 2, data, true), 0u);
  ASSERT_EQ(ioctl(0x486A, 5), 0u);
  BYTE back[1024] = {};
  ASSERT_EQ(sectors(100, 2, back, false), 0u);
  EXPECT_EQ(std::vector<BYTE>(back, back + 1024), std::vector<BYTE>(data, data + 1024));
}

TEST_F(MeVwin32, WhatTheLockerWroteIsReadAgainAfterTheUnlock) {
  DWORD serial = 0;
  char name[32];
  ASSERT_TRUE(GetVolumeInformationA("E:\\", name, sizeof name, &serial, nullptr, nullptr, nullptr, 0));
  BYTE boot[512];
  ASSERT_EQ(sectors(0, 1, boot, false), 0u);
  ASSERT_EQ(ioctl(0x484A, 0x0005), 0u);
  boot[39] = 0x99;  // another serial number
  ASSERT_EQ(sectors(0, 1, boot, true), 0u);
  ASSERT_TRUE(GetVolumeInformationA("E:\\", name, sizeof name, &serial, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(serial, kVolumeSerial);
  ASSERT_EQ(ioctl(0x486A, 5), 0u);
  ASSERT_TRUE(GetVolumeInformationA("E:\\", name, sizeof name, &serial, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(serial, (kVolumeSerial & 0xFFFFFF00u) | 0x99);
}

TEST_F(MeVwin32, AVolumeWithoutItsBootSectorStillStartsAtItsPartition) {
  ASSERT_EQ(ioctl(0x484A, 0x0005), 0u);
  BYTE zeros[512] = {};
  ASSERT_EQ(sectors(0, 1, zeros, true), 0u);
  ASSERT_EQ(ioctl(0x486A, 5), 0u);
  char name[32];
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(GetVolumeInformationA("E:\\", name, sizeof name, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_UNRECOGNIZED_VOLUME));
  // Sector 0 of the volume is the zeroed one, not the partition table.
  BYTE sector[512] = {1};
  ASSERT_EQ(sectors(0, 1, sector, false), 0u);
  EXPECT_EQ(std::vector<BYTE>(sector, sector + 512), std::vector<BYTE>(512, 0));
}

TEST_F(MeVwin32, AGoneDeviceFailsWithTheCarry) {
  bus().unplug(0);
  BYTE sector[512];
  EXPECT_EQ(sectors(0, 1, sector, false), 0x0Fu);
  EXPECT_EQ(ioctl(0x084A, 0x0005), 0x0Fu);
}

TEST_F(MeVwin32, OtherControlsAreNotKept) {
  DIOC_REGISTERS r{};
  DWORD returned = 0;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeviceIoControl(vwin32_, VWIN32_DIOC_DOS_INT25, &r, sizeof r, &r, sizeof r, &returned, nullptr));
  // STATUS_NOT_IMPLEMENTED, which the platform reports as ERROR_INVALID_FUNCTION.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  EXPECT_TRUE(m().trace().contains("VWIN32: control 2 is not kept"));
}

class Win95Vwin32 : public MeVwin32 {
 protected:
  Win95Vwin32() : MeVwin32(OsVersion::Win95) {}
  void SetUp() override {
    StorageTest::SetUp();
    // Windows 95 has no mass-storage driver: the disk comes from a port.
    vwin32_ = CreateFileA("\\\\.\\vwin32", 0, 0, nullptr, 0, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(vwin32_, INVALID_HANDLE_VALUE);
  }
};

TEST_F(Win95Vwin32, TheFat32CategoryIsUnknownBeforeOsr2) {
  EXPECT_EQ(ioctl(0x484A, 0x0005), 0x01u);
  EXPECT_EQ(ioctl(0x084A, 0x0005), 0x0Fu);  // category 08h is known; E: has no volume
}

TEST(Vwin32, TheNtFamilyHasNone) {
  machine::Machine m(machine::Machine::Options{0, OsVersion::WinXP, false});
  storage::InstallStorageDrivers(m);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(CreateFileA("\\\\.\\vwin32", 0, 0, nullptr, 0, FILE_FLAG_DELETE_ON_CLOSE, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace storage_test
