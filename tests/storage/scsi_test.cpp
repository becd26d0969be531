// SCSI pass-through and the storage controls on the player's volume (XP),
// and the disk class over a target that a SCSI port would hand it: unit
// attention, media out, a unit that is not there.
#include <cstddef>

#include "tests/storage/memory_target.h"
#include "tests/storage/storage_fixture.h"

namespace storage_test {
namespace {

// The request block as the SCSI access class builds it: the 44-byte record,
// sense at 48, data at 66.
struct PassThrough {
  // One buffer serves as input and output. Bytes 0 to 43 are the record, 48 to 65 the 18 sense
  // bytes, and the data run from 66 to the end, so a 96-byte transfer makes 162 bytes.
  std::vector<BYTE> block;
  // Cdb in the record holds 16 bytes, so a longer cdb must not be passed. The length given here
  // should match the allocation length or block count inside the cdb, which is not derived from
  // it.
  explicit PassThrough(std::vector<BYTE> cdb, UCHAR dataIn, DWORD length) : block(66 + length, 0) {
    SCSI_PASS_THROUGH spt{};
    spt.Length = sizeof spt;
    spt.CdbLength = static_cast<UCHAR>(cdb.size());
    spt.SenseInfoLength = 18;
    spt.DataIn = dataIn;
    spt.DataTransferLength = length;
    spt.TimeOutValue = 20;
    spt.DataBufferOffset = 66;
    spt.SenseInfoOffset = 48;
    std::memcpy(spt.Cdb, cdb.data(), cdb.size());
    // The record is filled as a local and copied in as bytes, because a byte vector's storage
    // should not be written through a structure pointer.
    std::memcpy(block.data(), &spt, sizeof spt);
  }
  // Returns a copy. After send() it shows the driver's answer, but a change to it reaches the
  // block only when it is copied back, as ABadRequestRecordIsRefused does.
  SCSI_PASS_THROUGH record() const {
    SCSI_PASS_THROUGH spt;
    std::memcpy(&spt, block.data(), sizeof spt);
    return spt;
  }
  BYTE* data() { return block.data() + 66; }
  BYTE* sense() { return block.data() + 48; }
  // The answer overwrites the request in place, so record(), sense() and data() give the outcome
  // afterwards. TRUE means only that the request was carried to the device; whether the command
  // worked is told by ScsiStatus. The handle needs read and write access.
  BOOL send(HANDLE h, DWORD* returned) {
    auto size = static_cast<DWORD>(block.size());
    return DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, block.data(), size, block.data(), size, returned, nullptr);
  }
};

// These offsets hold for 32-bit builds. DataBufferOffset is pointer-sized, so a 64-bit build would
// align it to 24 and the fixed offsets 48 and 66 would no longer suit the record.
static_assert(offsetof(SCSI_PASS_THROUGH, DataBufferOffset) == 20);
static_assert(offsetof(SCSI_PASS_THROUGH, SenseInfoOffset) == 24);
static_assert(offsetof(SCSI_PASS_THROUGH, Cdb) == 28);

// Keeps one read-write handle to E: open for the whole test, on an XP machine whose player carries
// a formatted volume.
class XpScsi : public StorageTest {
 protected:
  XpScsi() : StorageTest(OsVersion::WinXP) {}
  void SetUp() override {
    StorageTest::SetUp();
    VolumeImage image;
    plugPlayer(0, &image);
    volume_ = openVolume('E');
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a bad handle.
    ASSERT_NE(volume_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    // Closed ahead of the base TearDown, in the reverse order of SetUp.
    CloseHandle(volume_);
    StorageTest::TearDown();
  }
  HANDLE volume_ = INVALID_HANDLE_VALUE;
};

TEST_F(XpScsi, InquiryCarriesThePlayersIdentityMediaTypeAndSize) {
  PassThrough p({0x12, 0, 0, 0, 96, 0}, SCSI_IOCTL_DATA_IN, 96);
  DWORD returned = 0;
  SetLastError(0xdeadbeef);
  ASSERT_TRUE(p.send(volume_, &returned));
  // The count takes in everything up to the end of the data: 66 + 96 = 162.
  EXPECT_EQ(returned, 66u + 96u);
  SCSI_PASS_THROUGH answer = p.record();
  EXPECT_EQ(answer.ScsiStatus, 0);
  EXPECT_EQ(answer.DataTransferLength, 96u);
  // 18 went in as the room for sense; success brings back 0, so a caller can tell that no sense
  // was written.
  EXPECT_EQ(answer.SenseInfoLength, 0);
  EXPECT_EQ(p.data()[0], 0x00);  // connected direct-access device
  EXPECT_EQ(p.data()[1], 0x80);  // removable
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p.data() + 8), 8), "Tamrick ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p.data() + 16), 16), "RQM Player      ");
  EXPECT_EQ(p.data()[40], 0x01);  // media kind
  EXPECT_EQ(p.data()[41], 0x00);  // 64 MB, most significant byte first
  EXPECT_EQ(p.data()[42], 0x40);
}

TEST_F(XpScsi, TheSizeInMegabytesFollowsTheFlash) {
  // Media type 11: 128 MB.
  bus().plug(1, player(nullptr, 11));
  // The fixture's player still holds E:, so the second one is at F:.
  HANDLE f = openVolume('F');
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  PassThrough p({0x12, 0, 0, 0, 96, 0}, SCSI_IOCTL_DATA_IN, 96);
  DWORD returned = 0;
  ASSERT_TRUE(p.send(f, &returned));
  EXPECT_EQ(p.data()[41], 0x00);
  // 0x00 and 0x80, high byte first, give 128. Byte 41 would only be needed from 256 MB up.
  EXPECT_EQ(p.data()[42], 0x80);
  CloseHandle(f);
}

TEST_F(XpScsi, CommandsWithoutDataPassThrough) {
  const std::vector<std::vector<BYTE>> commands = {
      {0x00, 0, 0, 0, 0, 0},  // TEST UNIT READY
      {0x01, 0, 0, 0, 0, 0},  // REZERO UNIT
      {0x1B, 0, 0, 0, 1, 0},  // START STOP UNIT: start
      {0x1E, 0, 0, 0, 1, 0},  // PREVENT ALLOW MEDIUM REMOVAL: prevent
      {0x1E, 0, 0, 0, 0, 0},  // and allow
  };
  for (const auto& cdb : commands) {
    // With no data the block ends right after the sense area, at 66 bytes, and the direction is
    // left unspecified.
    PassThrough p(cdb, SCSI_IOCTL_DATA_UNSPECIFIED, 0);
    DWORD returned = 0;
    SetLastError(0xdeadbeef);
    ASSERT_TRUE(p.send(volume_, &returned)) << int{cdb[0]};
    EXPECT_EQ(p.record().ScsiStatus, 0) << int{cdb[0]};
    // Only the 44-byte record comes back: there are neither data nor sense to reach further into
    // the block. The int conversion makes a failure print the operation code as a number, not as a
    // character.
    EXPECT_EQ(returned, 44u) << int{cdb[0]};
  }
}

TEST_F(XpScsi, ReadCapacityGivesTheLastBlockAndItsLength) {
  PassThrough p({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SCSI_IOCTL_DATA_IN, 8);
  DWORD returned = 0;
  ASSERT_TRUE(p.send(volume_, &returned));
  // The first four bytes are the address of the last block, not the number of blocks: 0x0001F3FF =
  // 127,999, so 128,000 blocks of 0x200 = 512 bytes.
  EXPECT_EQ(std::vector<BYTE>(p.data(), p.data() + 8), (std::vector<BYTE>{0x00, 0x01, 0xF3, 0xFF, 0, 0, 2, 0}));
}

TEST_F(XpScsi, SectorsWrittenByWrite10ReadBackByRead10) {
  // Bytes 2 to 5 are the block address, 0x00001000 = 4,096, and bytes 7 and 8 the count, 1. The
  // transfer length of 512 has to agree with that count.
  PassThrough w({0x2A, 0, 0, 0, 0x10, 0, 0, 0, 1, 0}, SCSI_IOCTL_DATA_OUT, 512);
  // The product is cut to a byte, so i = 37 gives 259 - 256 = 3. All 256 values occur in each half
  // of the sector, which shows up shifted or partly copied data.
  for (int i = 0; i < 512; ++i) w.data()[i] = static_cast<BYTE>(i * 7);
  DWORD returned = 0;
  ASSERT_TRUE(w.send(volume_, &returned));
  EXPECT_EQ(w.record().ScsiStatus, 0);
  // A new block starts zeroed, so matching bytes must have come from the disk and not from the
  // write's buffer.
  PassThrough r({0x28, 0, 0, 0, 0x10, 0, 0, 0, 1, 0}, SCSI_IOCTL_DATA_IN, 512);
  ASSERT_TRUE(r.send(volume_, &returned));
  EXPECT_EQ(std::vector<BYTE>(r.data(), r.data() + 512), std::vector<BYTE>(w.data(), w.data() + 512));
}

TEST_F(XpScsi, AFailedCommandAnswersCheckConditionWithItsSense) {
  // One block past the end of the disk.
  PassThrough p({0x28, 0, 0x00, 0x01, 0xF4, 0x00, 0, 0, 1, 0}, SCSI_IOCTL_DATA_IN, 512);
  DWORD returned = 0;
  // The call succeeds although the command fails: the 0x1F400 = 128,000 in the CDB is just past
  // the last block, 127,999, and that is reported through ScsiStatus and the sense bytes.
  ASSERT_TRUE(p.send(volume_, &returned));
  SCSI_PASS_THROUGH answer = p.record();
  EXPECT_EQ(answer.ScsiStatus, 2);
  EXPECT_EQ(answer.SenseInfoLength, 18);
  EXPECT_EQ(p.sense()[2] & 0x0F, 0x05);  // illegal request
  EXPECT_EQ(p.sense()[12], 0x21);        // logical block address out of range
}

TEST_F(XpScsi, TheDirectFormTakesTheCallersBuffer) {
  SCSI_PASS_THROUGH_DIRECT d{};
  BYTE data[96] = {};
  d.Length = sizeof d;
  d.CdbLength = 6;
  d.DataIn = SCSI_IOCTL_DATA_IN;
  d.DataTransferLength = sizeof data;
  d.TimeOutValue = 20;
  // A pointer takes the place of the data offset, so the buffer lies outside the control's own
  // input and output and must stay valid during the call.
  d.DataBuffer = data;
  d.Cdb[0] = 0x12;
  d.Cdb[4] = sizeof data;
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(volume_, IOCTL_SCSI_PASS_THROUGH_DIRECT, &d, sizeof d, &d, sizeof d, &returned, nullptr));
  // The data went straight to the caller's buffer and are not counted; the transfer length in the
  // record tells how much arrived.
  EXPECT_EQ(returned, sizeof d);
  EXPECT_EQ(d.ScsiStatus, 0);
  EXPECT_EQ(d.DataTransferLength, 96u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data + 8), 8), "Tamrick ");
}

struct BadBlock {
  const char* what;
  // Changes one field of an otherwise good record, so a refusal can be put down to that field.
  std::function<void(SCSI_PASS_THROUGH&)> spoil;
};

TEST_F(XpScsi, ABadRequestRecordIsRefused) {
  // The good block has 162 bytes. Length 48 is not the record's 44, 17 exceeds the 16 CDB bytes,
  // and 3 lies past the directions 0 to 2. Data at 100 would end at 100 + 96 = 196 and sense at
  // 150 + 18 = 168, both beyond the block.
  const BadBlock cases[] = {
      {"length", [](SCSI_PASS_THROUGH& s) { s.Length = 48; }},
      {"cdb length", [](SCSI_PASS_THROUGH& s) { s.CdbLength = 17; }},
      {"direction", [](SCSI_PASS_THROUGH& s) { s.DataIn = 3; }},
      {"data outside", [](SCSI_PASS_THROUGH& s) { s.DataBufferOffset = 100; }},
      {"sense outside", [](SCSI_PASS_THROUGH& s) { s.SenseInfoOffset = 150; }},
  };
  for (const auto& c : cases) {
    PassThrough p({0x12, 0, 0, 0, 96, 0}, SCSI_IOCTL_DATA_IN, 96);
    SCSI_PASS_THROUGH spt = p.record();
    c.spoil(spt);
    // spoil worked on a copy, so the changed record has to be put back before sending.
    std::memcpy(p.block.data(), &spt, sizeof spt);
    DWORD returned = 0;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(p.send(volume_, &returned)) << c.what;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.what;
  }
}

TEST_F(XpScsi, PassThroughWantsReadAndWriteAccess) {
  HANDLE reader = openVolume('E', GENERIC_READ);
  // TEST UNIT READY moves no data, yet it is refused: the control code itself asks for read and
  // write access, whatever the command.
  PassThrough p({0x00, 0, 0, 0, 0, 0}, SCSI_IOCTL_DATA_UNSPECIFIED, 0);
  DWORD returned = 0;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(p.send(reader, &returned));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(reader);
}

TEST_F(XpScsi, TheDeviceDescriptorNamesVendorProductAndRevision) {
  STORAGE_PROPERTY_QUERY query{StorageDeviceProperty, PropertyStandardQuery, {0}};
  BYTE out[512] = {};
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(volume_, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, out, sizeof out, &returned,
                              nullptr));
  STORAGE_DEVICE_DESCRIPTOR d;
  // The fixed part is copied out for its fields, but the string offsets count from the start of
  // out, so the strings are read from there.
  std::memcpy(&d, out, sizeof d);
  EXPECT_EQ(returned, d.Size);
  EXPECT_EQ(d.BusType, BusTypeUsb);
  EXPECT_TRUE(d.RemovableMedia);
  // The strings are terminated but keep their INQUIRY padding: 8 characters for the vendor, 16 for
  // the product.
  EXPECT_STREQ(reinterpret_cast<char*>(out + d.VendorIdOffset), "Tamrick ");
  EXPECT_STREQ(reinterpret_cast<char*>(out + d.ProductIdOffset), "RQM Player      ");
  EXPECT_STREQ(reinterpret_cast<char*>(out + d.ProductRevisionOffset), "1.00");
  // Offset 0 means that no serial number is given.
  EXPECT_EQ(d.SerialNumberOffset, 0u);

  // A header-sized buffer learns the size.
  STORAGE_DESCRIPTOR_HEADER header{};
  // The short buffer is no error. The 8 bytes of version and size are filled in, and a caller can
  // then allocate header.Size bytes and ask again.
  ASSERT_TRUE(DeviceIoControl(volume_, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &header, sizeof header,
                              &returned, nullptr));
  EXPECT_EQ(returned, 8u);
  EXPECT_EQ(header.Size, d.Size);
}

TEST_F(XpScsi, WritableMediaChangeControlAndUnknownCodes) {
  DWORD returned = 0;
  SetLastError(0xdeadbeef);
  EXPECT_TRUE(DeviceIoControl(volume_, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0, &returned, nullptr));
  BYTE off = 1;
  EXPECT_TRUE(DeviceIoControl(volume_, IOCTL_STORAGE_MCN_CONTROL, &off, 1, nullptr, 0, &returned, nullptr));
  SetLastError(0xdeadbeef);
  // The control takes one byte of input; without it the request is refused before anything is
  // switched.
  EXPECT_FALSE(DeviceIoControl(volume_, IOCTL_STORAGE_MCN_CONTROL, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  SetLastError(0xdeadbeef);
  // The code allows any access, so the handle's rights play no part and the error comes from the
  // code being unknown.
  EXPECT_FALSE(DeviceIoControl(volume_, CTL_CODE(FILE_DEVICE_DISK, 0x0123, METHOD_BUFFERED, FILE_ANY_ACCESS), nullptr,
                               0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  DISK_GEOMETRY g{};
  ASSERT_TRUE(DeviceIoControl(volume_, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &returned, nullptr));
  EXPECT_EQ(g.MediaType, RemovableMedia);
  EXPECT_EQ(g.BytesPerSector, 512u);
}

// --- the disk class over a port's target

class DiskClassTest : public testing_support::MachineTest {
 protected:
  DiskClassTest() : MachineTest(machine::Machine::Options{0, OsVersion::WinXP, false}) {}

  // Hands the target straight to the disk class, with no USB bus or player in between. The result
  // is null when the target reports no unit.
  storage::Disk* attach() { return storage::DiskClass::of(m()).attach(target_); }
  HANDLE open() {
    // Sharing both ways lets a test hold two handles to the volume at once, as the removal test
    // does.
    return CreateFileA("\\\\.\\E:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
  }
  // Writes the volume into the target's memory directly, so no command is recorded and write
  // protection does not matter. The 4096 matches MemoryTarget's default size; a smaller target
  // would be overrun.
  void putVolume() {
    DWORD first = 0;
    auto sectors = volumeSectors(VolumeImage{}, 4096, &first);
    for (std::size_t i = 0; i < sectors.size(); ++i)
      std::memcpy(target_->media().data() + i * 512, sectors[i].data(), 512);
  }

  // Shared with the disk class, so a test can change the media or read the recorded commands while
  // the disk is attached.
  std::shared_ptr<MemoryTarget> target_ = std::make_shared<MemoryTarget>();
};

TEST_F(DiskClassTest, APortsUnitThatIsNotThereGetsNoDisk) {
  // The top three bits of INQUIRY byte 0 are the qualifier; 0x7F has 3 there, which means the
  // target does not support a unit at this address.
  target_->peripheral = 0x7F;
  NTSTATUS status = 0;
  EXPECT_EQ(storage::DiskClass::of(m()).attach(target_, &status), nullptr);
  EXPECT_EQ(status, STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(GetDriveTypeA("E:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
}

TEST_F(DiskClassTest, TheScanClearsThePowerOnUnitAttention) {
  target_->unitAttentions = 1;
  putVolume();
  ASSERT_NE(attach(), nullptr);
  // The first is answered with unit attention 06/28, which uses up the one pending, and the second
  // succeeds. INQUIRY is answered without touching that counter, so it cannot clear the condition.
  EXPECT_EQ(target_->sent(0x00).size(), 2u);  // TEST UNIT READY until it settles
  // A SCSI port's disk is named by the SCSI enumerator.
  EXPECT_TRUE(StorageTest::regKeyExists(
      "SYSTEM\\CurrentControlSet\\Enum\\SCSI\\Disk&Ven_TAMRRQM_&Prod_RQM________U3_D0&Rev_"));
  char name[32] = "";
  ASSERT_TRUE(GetVolumeInformationA("E:\\", name, sizeof name, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_STREQ(name, "PLAYER");
}

TEST_F(DiskClassTest, AMediaChangeIsRetriedAndTheVolumeReadAgain) {
  putVolume();
  ASSERT_NE(attach(), nullptr);
  char name[32] = "";
  // Mounts the first volume, so that there is an old label and serial for the media change to make
  // stale.
  ASSERT_TRUE(GetVolumeInformationA("E:\\", name, sizeof name, nullptr, nullptr, nullptr, nullptr, 0));
  // New media with another label.
  std::memcpy(target_->media().data() + (kBootSector + 1 + 2 * kFatSectors) * 512, "OTHER      ", 11);
  // The volume serial sits at offset 39 of the FAT boot sector, low byte first: 01 02 03 04 reads
  // as 0x04030201.
  std::memcpy(target_->media().data() + kBootSector * 512 + 39, "\x01\x02\x03\x04", 4);
  target_->unitAttentions = 1;
  // Filled by the next call but not checked until the one after, which is the call that mounts
  // anew and must bring the new serial.
  DWORD serial = 0;
  ASSERT_TRUE(GetVolumeInformationA("E:\\", name, sizeof name, &serial, nullptr, nullptr, nullptr, 0));
  EXPECT_STREQ(name, "OTHER");
  // The read that met the unit attention went again; the next one mounts anew.
  ASSERT_TRUE(GetVolumeInformationA("E:\\", name, sizeof name, &serial, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(serial, 0x04030201u);

  HANDLE h = open();
  target_->unitAttentions = 1;
  DWORD returned = 0;
  SetLastError(0xdeadbeef);
  // Unlike a file system read, the verify control does not retry. It passes the change on to the
  // caller and uses up the unit attention, so the second call succeeds.
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_STORAGE_CHECK_VERIFY, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MEDIA_CHANGED));
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_CHECK_VERIFY, nullptr, 0, nullptr, 0, &returned, nullptr));
  CloseHandle(h);
}

TEST_F(DiskClassTest, RemovalAndEjectReachTheTargetAsScsiCommands) {
  putVolume();
  ASSERT_NE(attach(), nullptr);
  HANDLE a = open();
  HANDLE b = open();
  // The structure is a single BOOLEAN, hence the input length of 1.
  PREVENT_MEDIA_REMOVAL prevent{TRUE};
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(a, IOCTL_STORAGE_MEDIA_REMOVAL, &prevent, 1, nullptr, 0, &returned, nullptr));
  ASSERT_TRUE(DeviceIoControl(b, IOCTL_STORAGE_MEDIA_REMOVAL, &prevent, 1, nullptr, 0, &returned, nullptr));
  CloseHandle(b);  // a closing handle gives its prevention back
  prevent.PreventMediaRemoval = FALSE;
  // Requests are counted per handle: a sends PREVENT, b only adds to the count, closing b takes
  // its share back, and this call drops the last one and sends ALLOW.
  ASSERT_TRUE(DeviceIoControl(a, IOCTL_STORAGE_MEDIA_REMOVAL, &prevent, 1, nullptr, 0, &returned, nullptr));
  auto removal = target_->sent(0x1E);
  ASSERT_EQ(removal.size(), 2u);  // PREVENT once, ALLOW once the last one lets go
  EXPECT_EQ(removal[0][4], 1);
  EXPECT_EQ(removal[1][4], 0);
  ASSERT_TRUE(DeviceIoControl(a, IOCTL_STORAGE_EJECT_MEDIA, nullptr, 0, nullptr, 0, &returned, nullptr));
  // With LoEj set and the start bit clear the target puts mediaIn to false, so the read below
  // meets sense 02/3A, medium not present.
  EXPECT_EQ(target_->sent(0x1B).back()[4], 0x02);  // LoEj, stop
  BYTE sector[512];
  DWORD done = 0;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(ReadFile(a, sector, sizeof sector, &done, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  CloseHandle(a);
}

TEST_F(DiskClassTest, AWriteProtectedDiskSaysSo) {
  // The target shows this in two ways: 0x80 in byte 2 of its MODE SENSE answer, and sense 07/27
  // for a WRITE(10). The writable query and the label change must both end in the same error.
  target_->writeProtected = true;
  putVolume();
  ASSERT_NE(attach(), nullptr);
  HANDLE h = open();
  DWORD returned = 0;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_PROTECT));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(SetVolumeLabelA("E:\\", "NEW"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_PROTECT));
  CloseHandle(h);
}

// What the drive discovery without administrator rights follows: the SCSI
// disk's present instance, its ParentIdPrefix, and the letter whose
// MountedDevices data hold that prefix.
TEST_F(DiskClassTest, APortsDiskLeadsFromItsInstanceToItsLetter) {
  putVolume();
  ASSERT_NE(attach(), nullptr);
  const std::string disk = "SYSTEM\\CurrentControlSet\\Enum\\SCSI\\Disk&Ven_TAMRRQM_&Prod_RQM________U3_D0&Rev_";
  auto instances = StorageTest::subkeys(disk);
  ASSERT_EQ(instances.size(), 1u);
  // The target's address has path, target and unit 0, giving "000". The port number 9 is not part
  // of this ending.
  EXPECT_EQ(instances[0].substr(instances[0].size() - 4), "&000");  // path, target, unit
  auto prefix = StorageTest::regString(disk + "\\" + instances[0], "ParentIdPrefix");
  ASSERT_TRUE(prefix);
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\MountedDevices", 0, KEY_READ, &h), ERROR_SUCCESS);
  std::string found;
  for (DWORD i = 0;; ++i) {
    char name[260];
    BYTE data[260];
    // Reset on each turn, because the call replaces both sizes with the lengths it found; left
    // alone, a short value would shrink the room for the next.
    DWORD nameSize = sizeof name, dataSize = sizeof data, type = 0;
    if (RegEnumValueA(h, i, name, &nameSize, nullptr, &type, data, &dataSize) != ERROR_SUCCESS) break;
    std::string text;
    for (DWORD k = 0; k + 1 < dataSize; k += 2) text += static_cast<char>(data[k]);
    // rfind with position 0 tests for a leading "\DosDevices", so values under other names are
    // passed over even if their data hold the prefix.
    if (std::string(name).rfind("\\DosDevices", 0) == 0 && type == REG_BINARY &&
        text.find(*prefix) != std::string::npos)
      found = name;
  }
  RegCloseKey(h);
  EXPECT_EQ(found, "\\DosDevices\\E:");
}

TEST(DiskClass98, APortsDiskOnWindows98IsRecordedUnderEnumScsi) {
  machine::Machine m(machine::Machine::Options{0, OsVersion::Win98, false});
  auto target = std::make_shared<MemoryTarget>();
  ASSERT_NE(storage::DiskClass::of(m).attach(target), nullptr);
  // vendor 8, product 16 and the revision's first character, blanks as '_'
  const std::string hardwareId = "TAMRRQM_RQM________U3_D0_";
  auto instances = StorageTest::subkeys("Enum\\SCSI\\" + hardwareId);
  ASSERT_EQ(instances.size(), 1u);
  std::string key = "Enum\\SCSI\\" + hardwareId + "\\" + instances[0];
  // Padding blanks are trimmed and one blank joins the parts. Underscores in the vendor and
  // product are real characters and stay, so the description differs from the hardware ID only in
  // that blank and the ending.
  EXPECT_EQ(StorageTest::regString(key, "DeviceDesc"), "TAMRRQM_ RQM________U3_D0");
  EXPECT_EQ(StorageTest::regString(key, "HardwareID"), hardwareId + ",GenDisk");
  EXPECT_EQ(StorageTest::regString(key, "Driver"), "DiskDrive\\0001");
  EXPECT_EQ(StorageTest::regString(key, "CurrentDriveLetterAssignment"), "E");
  EXPECT_EQ(GetDriveTypeA("E:\\"), static_cast<UINT>(DRIVE_REMOVABLE));
  // A second unit of the same port gets the next class instance.
  auto second = std::make_shared<MemoryTarget>(4096, storage::ScsiAddress{9, 0, 1, 0});
  // Another product gives another hardware ID, so this disk is recorded under a key of its own.
  second->product = "RQM________U3_D1";
  ASSERT_NE(storage::DiskClass::of(m).attach(second), nullptr);
  auto more = StorageTest::subkeys("Enum\\SCSI\\TAMRRQM_RQM________U3_D1_");
  ASSERT_EQ(more.size(), 1u);
  // The class number runs on across all disks and does not restart under the new key: the first
  // disk has 0001, this one 0002. The letter likewise moves on from E to F.
  EXPECT_EQ(StorageTest::regString("Enum\\SCSI\\TAMRRQM_RQM________U3_D1_\\" + more[0], "Driver"),
            "DiskDrive\\0002");
  EXPECT_EQ(StorageTest::regString("Enum\\SCSI\\TAMRRQM_RQM________U3_D1_\\" + more[0],
                                   "CurrentDriveLetterAssignment"),
            "F");
}

TEST_F(DiskClassTest, DetachTakesTheLetterAndThePresence) {
  putVolume();
  ASSERT_NE(attach(), nullptr);
  const std::string disk = "SYSTEM\\CurrentControlSet\\Enum\\SCSI\\Disk&Ven_TAMRRQM_&Prod_RQM________U3_D0&Rev_";
  auto instances = StorageTest::subkeys(disk);
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0].substr(0, 2), "4&");
  EXPECT_TRUE(StorageTest::regKeyExists(disk + "\\" + instances[0] + "\\Control"));
  // The target is known to the disk class by its address. The test's own reference keeps it alive,
  // but the disk leaves the list and only its instance key without Control is expected to remain.
  storage::DiskClass::of(m()).detach(target_.get());
  EXPECT_FALSE(StorageTest::regKeyExists(disk + "\\" + instances[0] + "\\Control"));
  EXPECT_EQ(GetDriveTypeA("E:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
  EXPECT_TRUE(storage::DiskClass::of(m()).disks().empty());
}

}  // namespace
}  // namespace storage_test
