// The volume of the player's disk on Windows XP: volume information, label
// and free space from its FAT12 volume; handles with share modes; the
// exclusive lock, dismount, media removal and eject; raw sector reads.
#include "tests/storage/storage_fixture.h"

namespace storage_test {
namespace {

// Puts a formatted player in port 0 before each test, and the tests reach it as E:. Tests that
// need another machine, or no volume, set up their own below.
class XpVolume : public StorageTest {
 protected:
  XpVolume() : StorageTest(OsVersion::WinXP) {}
  void SetUp() override {
    StorageTest::SetUp();
    VolumeImage image;
    // The free space test subtracts these ten clusters from the total, so the two numbers must
    // change together.
    image.usedClusters = 10;
    player_ = plugPlayer(0, &image);
  }
  std::shared_ptr<sim::Player> player_;
};

// Gives the label through the same call an application would make. A failed call returns
// "(failed)", which keeps it apart from a volume with an empty label, and the preset "unchanged"
// shows up if the call succeeds without writing a name. The serial is stored only on success, so
// on failure the caller's value stays as it was.
std::string label(const char* root, DWORD* serial = nullptr) {
  char name[32] = "unchanged", fs[16] = "";
  DWORD s = 0, length = 0, flags = 0;
  if (!GetVolumeInformationA(root, name, sizeof name, &s, &length, &flags, fs, sizeof fs)) return "(failed)";
  if (serial) *serial = s;
  return name;
}

TEST_F(XpVolume, VolumeInformationComesFromTheBootSectorAndTheRootFolder) {
  char name[32] = "", fs[16] = "";
  DWORD serial = 0, length = 0, flags = 0;
  SetLastError(0xdeadbeef);
  ASSERT_TRUE(GetVolumeInformationA("E:\\", name, sizeof name, &serial, &length, &flags, fs, sizeof fs));
  EXPECT_STREQ(name, "PLAYER");
  EXPECT_STREQ(fs, "FAT");
  EXPECT_EQ(serial, kVolumeSerial);
  // 255 is the longest path component with long file names; plain 8.3 names would give 12.
  EXPECT_EQ(length, 255u);
  EXPECT_EQ(flags, static_cast<DWORD>(FS_CASE_IS_PRESERVED | FS_UNICODE_STORED_ON_DISK));
}

// nameSize is the size told to the call, not that of the real buffer, which is fixed at 32 bytes
// in the test; a case must not go above 32.
struct InfoCase {
  const char* root;
  DWORD nameSize;
  DWORD error;
};

// WithParamInterface is added because the fixture already brings in testing::Test; TestWithParam
// would bring a second copy of that base.
class XpVolumeInfoErrors : public XpVolume, public testing::WithParamInterface<InfoCase> {};

TEST_P(XpVolumeInfoErrors, FailsWithTheExactError) {
  char name[32];
  // The preset value makes the check below fail if the call returns FALSE without setting an error
  // of its own.
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(GetVolumeInformationA(GetParam().root, name, GetParam().nameSize, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Cases, XpVolumeInfoErrors,
                         testing::Values(InfoCase{"E:", 32, ERROR_INVALID_NAME},  // the root wants its backslash
                                         InfoCase{"E:\\x", 32, ERROR_INVALID_NAME},
                                         InfoCase{"Q:\\", 32, ERROR_PATH_NOT_FOUND},
                                         InfoCase{"E:\\", 6, ERROR_BAD_LENGTH}));  // "PLAYER" and its zero

TEST_F(XpVolume, AnUnformattedPlayerIsNoVolumeYet) {
  // No image is passed, so the player gets a drive letter, F:, but no file system. That is why the
  // error differs from the one for Q:, a letter with nothing behind it.
  plugPlayer(1);
  char name[32];
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(GetVolumeInformationA("F:\\", name, sizeof name, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_UNRECOGNIZED_VOLUME));
}

TEST_F(XpVolume, TheLabelIsWrittenInUpperCaseAndCanBeRemoved) {
  ASSERT_TRUE(SetVolumeLabelA("E:\\", "Tunes 2"));
  EXPECT_EQ(label("E:\\"), "TUNES 2");
  SetLastError(0xdeadbeef);
  // Twelve characters, one more than the eleven a FAT label can hold.
  EXPECT_FALSE(SetVolumeLabelA("E:\\", "ABCDEFGHIJKL"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  EXPECT_FALSE(SetVolumeLabelA("E:\\", "A*B"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  // A null label removes the entry. The next check expects an empty string and not "(failed)": a
  // volume without a label still answers.
  ASSERT_TRUE(SetVolumeLabelA("E:\\", nullptr));
  EXPECT_EQ(label("E:\\"), "");
  ASSERT_TRUE(SetVolumeLabelA("E:\\", "again"));
  EXPECT_EQ(label("E:\\"), "AGAIN");
}

TEST_F(XpVolume, FreeSpaceCountsTheFreeClustersOfTheFat) {
  DWORD perCluster = 0, bytes = 0, free = 0, total = 0;
  ASSERT_TRUE(GetDiskFreeSpaceA("E:\\", &perCluster, &bytes, &free, &total));
  EXPECT_EQ(perCluster, kSectorsPerCluster);
  EXPECT_EQ(bytes, 512u);
  // 128,000 sectors less the 32 before the partition, the boot sector, two
  // FATs and the root folder, in clusters of 32.
  const DWORD data = 128000 - 32 - 1 - 2 * kFatSectors - kRootEntries * 32 / 512;
  // The division drops a tail shorter than one cluster. With 32 sectors to a cluster the result
  // stays under 4,000, below the 4,085 clusters at which FAT16 begins.
  EXPECT_EQ(total, data / kSectorsPerCluster);
  EXPECT_EQ(free, total - 10);
}

TEST_F(XpVolume, TheLockFailsWhileAnotherHandleIsOpenAndWorksAfter) {
  HANDLE a = openVolume('E');
  // Even a handle opened only for reading is enough to refuse the lock.
  HANDLE b = openVolume('E', GENERIC_READ);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  DWORD returned = 0;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeviceIoControl(a, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(b);
  ASSERT_TRUE(DeviceIoControl(a, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));

  // While locked nothing else gets in.
  SetLastError(0xdeadbeef);
  // The refusal under a lock is access denied, not the sharing violation that a handle opened
  // without sharing causes.
  EXPECT_EQ(openVolume('E'), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  ASSERT_TRUE(DeviceIoControl(a, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
  SetLastError(0xdeadbeef);
  // Unlocking is not repeatable: the second call fails because the first has already given the
  // lock back.
  EXPECT_FALSE(DeviceIoControl(a, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));
  CloseHandle(a);
}

TEST_F(XpVolume, AnOpenFileKeepsTheVolumeBusyAndClosingTheLockerUnlocks) {
  HANDLE a = openVolume('E');
  DWORD returned = 0;
  {
    // The returned object stands for an open file on E: as long as it lives, so the inner block
    // must end before the lock is tried again.
    auto file = win32::volumes::holdFileOn('E');
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(DeviceIoControl(a, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  ASSERT_TRUE(DeviceIoControl(a, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
  // Closed without an unlock on purpose. The lock through b below succeeds only if the lock went
  // away with this handle.
  CloseHandle(a);
  HANDLE b = openVolume('E');
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(DeviceIoControl(b, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
  CloseHandle(b);
}

TEST_F(XpVolume, ShareModesOfVolumeHandlesAreKept) {
  // Share mode 0 keeps out even a reader, until this handle is closed.
  HANDLE alone = openVolume('E', GENERIC_READ | GENERIC_WRITE, 0);
  ASSERT_NE(alone, INVALID_HANDLE_VALUE);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(openVolume('E', GENERIC_READ), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(alone);
}

TEST_F(XpVolume, DismountMakesTheFileSystemReadTheVolumeAgain) {
  HANDLE h = openVolume('E');
  // A new boot sector with another serial number, written below the file
  // system.
  BYTE boot[512];
  DWORD done = 0;
  // With no OVERLAPPED the read starts at the file pointer, which is 0 on a new handle, and leaves
  // it at 512.
  ASSERT_TRUE(ReadFile(h, boot, sizeof boot, &done, nullptr));
  ASSERT_EQ(done, 512u);
  // Offset 54 holds the file system type text in a FAT12 or FAT16 boot sector.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(boot + 54), 5), "FAT12");
  DWORD serial = 0;
  EXPECT_EQ(label("E:\\", &serial), "PLAYER");
  // The serial number is four little-endian bytes from offset 39, so this changes only its lowest
  // byte.
  boot[39] = 0x77;
  // The zeroed OVERLAPPED sends the write to offset 0. Without it the data would land at 512,
  // where the read left the pointer, and the boot sector would keep its old serial.
  OVERLAPPED at{};
  ASSERT_TRUE(WriteFile(h, boot, sizeof boot, &done, &at));
  EXPECT_EQ(label("E:\\", &serial), "PLAYER");
  EXPECT_EQ(serial, kVolumeSerial);  // the mounted volume still has the old one
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(h, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(label("E:\\", &serial), "PLAYER");
  // Only the low byte differs: a serial of 0x12345678 would now read 0x12345677. No call mounts
  // the volume; the query after the dismount is enough.
  EXPECT_EQ(serial, (kVolumeSerial & 0xFFFFFF00u) | 0x77);
  CloseHandle(h);
}

TEST_F(XpVolume, RawReadsTakeWholeSectorsOnly) {
  HANDLE h = openVolume('E', GENERIC_READ);
  BYTE buffer[1024];
  // Preset to a nonzero value, so the 0 expected below has to come from the failed read.
  DWORD done = 0xdeadbeef;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(ReadFile(h, buffer, 100, &done, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(done, 0u);
  SetLastError(0xdeadbeef);
  // The size is a whole sector here, so the refusal comes from the handle's read-only access.
  EXPECT_FALSE(WriteFile(h, buffer, 512, &done, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(h);
}

TEST_F(XpVolume, EjectWaitsForRemovalToBeAllowedAndTakesTheMediaOut) {
  HANDLE h = openVolume('E');
  PREVENT_MEDIA_REMOVAL prevent{TRUE};
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_MEDIA_REMOVAL, &prevent, sizeof prevent, nullptr, 0, &returned,
                              nullptr));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_STORAGE_EJECT_MEDIA, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
  prevent.PreventMediaRemoval = FALSE;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_MEDIA_REMOVAL, &prevent, sizeof prevent, nullptr, 0, &returned,
                              nullptr));
  // The eject succeeds with no volume lock held; only the removal flag stood in its way.
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_EJECT_MEDIA, nullptr, 0, nullptr, 0, &returned, nullptr));
  SetLastError(0xdeadbeef);
  char name[32];
  // The drive letter stays after the eject, so the error is "not ready" and not the "path not
  // found" of an unknown drive.
  EXPECT_FALSE(GetVolumeInformationA("E:\\", name, sizeof name, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  // The same handle still works after the eject and brings the same volume back.
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_LOAD_MEDIA, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(label("E:\\"), "PLAYER");
  SetLastError(0xdeadbeef);
  // Without an input block there is no flag to read, so the call is refused.
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_STORAGE_MEDIA_REMOVAL, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseHandle(h);
}

TEST_F(XpVolume, AHandleOutlivesTheUnplugAndThenFails) {
  HANDLE h = openVolume('E');
  bus().unplug(0);
  DWORD returned = 0;
  SetLastError(0xdeadbeef);
  // The error names the missing device, not an invalid handle: the handle itself stays valid and
  // still has to be closed.
  EXPECT_FALSE(DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  BYTE sector[512];
  DWORD done = 0;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(ReadFile(h, sector, sizeof sector, &done, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_TRUE(CloseHandle(h));
}

struct SystemVolumeCase {
  OsVersion os;
  bool administrator;
  DWORD error;  // 0: opens
};

class SystemVolume : public testing::TestWithParam<SystemVolumeCase> {};

// What HasAdminRights asks: "\\.\C:" of the system drive.
TEST_P(SystemVolume, OnlyAnAdministratorOfTheNtFamilyOpensIt) {
  // The Windows version changes with each case, so the test builds its own machine instead of
  // using the fixture.
  machine::Machine m(machine::Machine::Options{0, GetParam().os, false});
  // C: is a folder of the host here, with no disk image behind it. It is mapped before the open,
  // which needs the drive to exist.
  win32::files::mapDrive('C', std::filesystem::temp_directory_path(), DRIVE_FIXED);
  win32::volumes::setAdministrator(GetParam().administrator);
  SetLastError(0xdeadbeef);
  // The drive was mapped as 'C' and is opened as 'c': the letter's case does not matter.
  HANDLE h = win32::volumes::openFolderDriveVolume('c', GENERIC_READ | GENERIC_WRITE,
                                                   FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
  if (GetParam().error == 0) {
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(h));
  } else {
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), GetParam().error);
  }
}

// The Windows Me case runs as administrator, so its failure comes from the system family and not
// from missing rights.
INSTANTIATE_TEST_SUITE_P(Cases, SystemVolume,
                         testing::Values(SystemVolumeCase{OsVersion::WinXP, true, 0},
                                         SystemVolumeCase{OsVersion::Win2000, false, ERROR_ACCESS_DENIED},
                                         SystemVolumeCase{OsVersion::WinMe, true, ERROR_FILE_NOT_FOUND}));

TEST(MeVolume, VolumeNamesDoNotOpenOnWindowsMe) {
  machine::Machine m(machine::Machine::Options{0, OsVersion::WinMe, false});
  storage::InstallStorageDrivers(m);
  VolumeImage image;
  usb::Bus::of(m).plug(0, StorageTest::player(&image));
  // Shows that the drive is there, so the failed open below is due to the form of the name.
  EXPECT_EQ(GetDriveTypeA("E:\\"), static_cast<UINT>(DRIVE_REMOVABLE));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(CreateFileA("\\\\.\\E:", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // The volume can still be queried through its root folder, though no handle to it can be opened
  // by that name.
  EXPECT_EQ(label("E:\\"), "PLAYER");
}

}  // namespace
}  // namespace storage_test
