// The media exports over the whole stack: the open device of the library,
// Win32 device I/O, the kernel, the player-mode driver, the USB bus and the
// simulated player.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>

#include "devlib/VqMp3.h"
#include "devlib/capacity_layout.h"
#include "drivers/install.h"
#include "sim/inspect.h"
#include "sim/player.h"
#include "tests/devlib/sim_media.h"
#include "tests/support/machine_fixture.h"
#include "usb/bus.h"
#include "win32/memory.h"

namespace {

using machine::OsVersion;
using namespace media_test;

std::string SystemName(const testing::TestParamInfo<OsVersion>& info) {
  return std::string(machine::osName(info.param));
}

// Runs every test once on each system in the list at the end. A test plugs a player, opens the
// library, gets the media types and scans; the scan's table lives in the library until
// VqMp3FreeMemoryDevice, so TearDown frees it and closes the driver before the machine goes away,
// even after a test that stopped halfway.
class MediaStackTest : public testing_support::MachineTest, public testing::WithParamInterface<OsVersion> {
 protected:
  // gtest sets the parameter before it constructs the fixture, so GetParam can already choose the
  // system here.
  MediaStackTest() : MachineTest(machine::Machine::Options{0, GetParam(), false}) {}

  void SetUp() override {
    MachineTest::SetUp();
    drivers::InstallPlayerDrivers(m());
    SetReservedKilobytes(512);
  }
  void TearDown() override {
    VqMp3FreeMemoryDevice(0);
    VqMp3CloseDriver();
    MachineTest::TearDown();
  }

  // The fixture keeps its own reference to the player, so a test can look at the flash directly
  // after the driver is closed.
  sim::Player& plug(ULONG mediaType) {
    player = std::make_shared<sim::Player>(PlayerOf(mediaType));
    EXPECT_NE(usb::Bus::of(m()).plug(0, player), nullptr);
    return *player;
  }
  // Open, flash size, scan: what the formatters do before they format.
  void openAndScan(ULONG expectedType) {
    ASSERT_EQ(VqMp3OpenDriver(DEVICE_STATUS_PLAYER), 1);
    ULONG errors[2] = {9, 9};
    ASSERT_EQ(VqMp3GetFlashSizes(types, errors), ACCESS_DEVICE_SUCCESS);
    ASSERT_EQ(types[0], expectedType);
    VqMp3SetPhase(PHASE_INITIALISING, 0.0, nullptr);
    ASSERT_EQ(VqMp3BuildBlockStatus(types, 0, 0, &files, nullptr), PROGRAM_MEDIA_SUCCESS);
  }

  // True when another thread gets DeviceLock within a second.
  static bool LockIsFree() {
    // The question has to come from a second thread, because the point is whether somebody else
    // can get in. If the wait runs out, closing the handle does not end the thread; it finishes
    // once the lock is given back.
    const HANDLE thread = CreateThread(
        nullptr, 0, [](LPVOID) -> DWORD { return static_cast<DWORD>(VqMp3GetDeviceStatus()); }, nullptr, 0, nullptr);
    const DWORD waited = WaitForSingleObject(thread, 1000);
    CloseHandle(thread);
    return waited == WAIT_OBJECT_0;
  }

  std::shared_ptr<sim::Player> player;
  ULONG types[2] = {0, 0};
  _BinaryFilesInformation files = BuiltInFiles();
};

TEST_P(MediaStackTest, QuickAndFullFormat) {
  plug(5);  // 32 MB: two zones, so the full format erases the second
  // Taken before the library opens the device, so that the same count after the close means that
  // nothing allocated in between is left.
  const std::size_t pagesBefore = win32::memoryCounts().pages;
  openAndScan(5);
  double percentage = 0;
  ULONG phase = 0;
  VqMp3GetProgress(&percentage, &phase);
  EXPECT_EQ(phase, PHASE_BLOCK_SCAN);
  EXPECT_DOUBLE_EQ(percentage, 100.0);
  ASSERT_EQ(VqMp3QuickFormatVqmp(types, 0, 1, &files, nullptr), PROGRAM_MEDIA_SUCCESS);
  const std::uint64_t erasesBefore = player->flash().counters().erases;
  ASSERT_EQ(VqMp3FatEraseDataArea(types, 0, nullptr), PROGRAM_MEDIA_SUCCESS);
  // A 32 MB flash has 2,048 blocks in two zones. Exactly 1,024 erases means the second zone alone
  // was erased and the volume just written in zone 0 was left in place.
  EXPECT_EQ(player->flash().counters().erases - erasesBefore, 1024u);
  VqMp3GetProgress(&percentage, &phase);
  EXPECT_EQ(phase, PHASE_BLOCK_ERASE);
  EXPECT_DOUBLE_EQ(percentage, 100.0);
  _USER_DATA record{};
  ASSERT_EQ(VqMp3GetStatus(&record), 1);
  EXPECT_EQ(record.claimFlag, 1u);
  EXPECT_EQ(record.formatStatus, 1u);
  EXPECT_EQ(VqMp3FreeMemoryDevice(0), 1);
  EXPECT_EQ(VqMp3CloseDriver(), 1);
  EXPECT_EQ(win32::memoryCounts().pages, pagesBefore) << "every page allocation freed";

  sim::LogicalMap map(player->flash());
  std::vector<std::uint8_t> sector(512), expected(512);
  sim::SimTime time = 0;
  ASSERT_EQ(map.readSector(0, std::span<std::uint8_t, 512>(sector.data(), 512), time), sim::LogicalMap::Result::Ok);
  // 512 KB reserved are 1,024 sectors, taken off the 63,965 of this type. The boot record must
  // still be there after the data area was erased.
  vqmp3::BuildMasterBootRecord(vqmp3::CapacityLayoutTable[5], 63965 - 1024, vqmp3::Sector(expected.data(), 512));
  EXPECT_EQ(sector, expected);
}

TEST_P(MediaStackTest, FullUpdateThenTheVersionsOnTheFlashAreTheFiles) {
  plug(7);
  openAndScan(7);
  ImageFiles images = BuiltInImages(3000);
  ASSERT_EQ(VqMp3FatFormatEx(types, 0, 1, images.images.data(), images.sizes.data(), images.prefixPointers.data(),
                             images.prefixSizes.data(), &files, nullptr),
            PROGRAM_MEDIA_SUCCESS);
  ASSERT_EQ(VqMp3QuickFormatVqmp(types, 0, 1, &files, nullptr), PROGRAM_MEDIA_SUCCESS);
  // The versions in the images and those on the flash go into different fields of the same
  // structure, so both calls must run before the loop compares them.
  ASSERT_EQ(VqMp3GetFileVersion(images.images.data(), images.sizes.data(), &files), PROGRAM_MEDIA_SUCCESS);
  ASSERT_EQ(VqMp3GetFirmwareVersion(types, 0, &files), PROGRAM_MEDIA_SUCCESS);
  for (ULONG k = 0; k < files.fileCount; ++k) {
    EXPECT_EQ(files.deviceVersionB[k][0], files.fileVersionD[k][0]) << k;
    EXPECT_EQ(files.deviceVersionB[k][1], files.fileVersionD[k][1]) << k;
    EXPECT_EQ(files.deviceVersionA[k][0], files.fileVersionC[k][0]) << k;
    EXPECT_EQ(files.deviceVersionA[k][1], files.fileVersionC[k][1]) << k;
  }
  // Scans again because the flash has changed since the first table was built. Programming now
  // succeeds, as the reserved area already fits the images; on a new player the same call answers
  // PROGRAM_MEDIA_RESERVED_AREA_DIFFERS, as the next test shows.
  ASSERT_EQ(VqMp3BuildBlockStatus(types, 0, 0, &files, nullptr), PROGRAM_MEDIA_SUCCESS);
  EXPECT_EQ(VqMp3ProgramVqmpMedia(types, 0, images.images.data(), images.sizes.data(), images.prefixPointers.data(),
                                  images.prefixSizes.data(), &files, nullptr),
            PROGRAM_MEDIA_SUCCESS);
}

// The order matters: each call fails one stage later than the one before, first for want of a
// scan, then on the file list, then on the reserved area.
TEST_P(MediaStackTest, TheLockIsFreeAfterEveryFailure) {
  plug(3);
  ASSERT_EQ(VqMp3OpenDriver(DEVICE_STATUS_PLAYER), 1);
  types[0] = 3;
  ImageFiles images = BuiltInImages(300);
  _BinaryFilesInformation none = files;
  none.fileCount = 0;
  const auto program = [&](_BinaryFilesInformation* list) {
    return VqMp3ProgramVqmpMedia(types, 0, images.images.data(), images.sizes.data(), images.prefixPointers.data(),
                                 images.prefixSizes.data(), list, nullptr);
  };
  EXPECT_EQ(VqMp3QuickFormatVqmp(types, 0, 1, &files, nullptr), PROGRAM_MEDIA_NO_ANSWER) << "no scan";
  EXPECT_TRUE(LockIsFree());
  EXPECT_EQ(program(&files), PROGRAM_MEDIA_NO_ANSWER) << "no scan";
  EXPECT_TRUE(LockIsFree());
  ASSERT_EQ(VqMp3BuildBlockStatus(types, 0, 0, &files, nullptr), PROGRAM_MEDIA_SUCCESS);
  EXPECT_EQ(program(&none), PROGRAM_MEDIA_IMAGE_ERROR);
  EXPECT_TRUE(LockIsFree());
  EXPECT_EQ(program(&files), PROGRAM_MEDIA_RESERVED_AREA_DIFFERS);
  EXPECT_TRUE(LockIsFree());
  EXPECT_EQ(VqMp3GetFirmwareVersion(types, 0, &files), PROGRAM_MEDIA_RESERVED_AREA_DIFFERS);
  EXPECT_TRUE(LockIsFree());
  SetReservedKilobytes(-1);
  EXPECT_EQ(VqMp3FatFormatEx(types, 0, 0, nullptr, nullptr, nullptr, nullptr, &files, nullptr),
            PROGRAM_MEDIA_IMAGES_DO_NOT_FIT);
  EXPECT_TRUE(LockIsFree());
  SetReservedKilobytes(8000);
  // 8,000 KB are 16,000 sectors, more than this 8 MB player has for a volume.
  EXPECT_EQ(VqMp3QuickFormatVqmp(types, 0, 1, &files, nullptr), PROGRAM_MEDIA_ERASE_FAILED);
  EXPECT_TRUE(LockIsFree());
  EXPECT_EQ(VqMp3FatPrepareSupported(0), 1);
  EXPECT_EQ(VqMp3FreeMemoryDevice(0), 1);
  // Freeing the device drops the scan's table, so the erase answers as if there had never been a
  // scan.
  EXPECT_EQ(VqMp3FatEraseDataArea(types, 0, nullptr), PROGRAM_MEDIA_NO_ANSWER) << "freed: no table";
}

// The erase holds DeviceLock while its last phase change waits for a display
// poll that never comes (2 s); another thread meanwhile cannot take it.
TEST_P(MediaStackTest, ThePacedEraseHoldsTheLockUntilItEnds) {
  plug(5);
  openAndScan(5);
  // The thread function cannot capture, and its one argument already carries the event; the media
  // types reach it through this static pointer.
  static ULONG* sharedTypes;
  sharedTypes = types;
  // Manual reset and never set, so each paced phase change runs into its full timeout.
  const HANDLE pacing = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const HANDLE worker = CreateThread(
      nullptr, 0,
      [](LPVOID event) -> DWORD { return static_cast<DWORD>(VqMp3FatEraseDataArea(sharedTypes, 0, event)); }, pacing, 0,
      nullptr);
  // The first wait ends after about 2 s and the locked one after about 4 s. Asking at 2.5 s, with
  // up to 1 s of waiting in LockIsFree, ends at 3.5 s, still inside the locked wait.
  Sleep(2500);  // past the unlocked first phase change, into the locked last one
  EXPECT_FALSE(LockIsFree());
  ASSERT_EQ(WaitForSingleObject(worker, 10000), WAIT_OBJECT_0);
  DWORD result = 99;
  GetExitCodeThread(worker, &result);
  EXPECT_EQ(result, static_cast<DWORD>(PROGRAM_MEDIA_SUCCESS));
  EXPECT_TRUE(LockIsFree());
  CloseHandle(worker);
  CloseHandle(pacing);
}

INSTANTIATE_TEST_SUITE_P(Systems, MediaStackTest, testing::Values(OsVersion::Win98, OsVersion::WinXP), SystemName);

}  // namespace
