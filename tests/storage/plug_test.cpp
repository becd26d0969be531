// A player in mass-storage mode on Windows XP and Me: the USB mass-storage
// class driver takes it, the disk class gives it a drive letter, and the
// operating system records what drive discovery reads; unplugging takes the
// letter and the present-only records away.
#include "tests/storage/storage_fixture.h"

namespace storage_test {
namespace {

// Plugs simulated players into the USB bus and reads the outcome as a program would: drive types,
// registry keys and values, and the driver bound to the device node. XpPlug and MePlug differ only
// in the system they start, since the two families record a disk under different keys. Drive
// letters depend on what was plugged, named or remembered earlier in the same test, so the order
// of plug, unplug and letter calls matters.
class XpPlug : public StorageTest {
 protected:
  XpPlug() : StorageTest(OsVersion::WinXP) {}
};

class MePlug : public StorageTest {
 protected:
  MePlug() : StorageTest(OsVersion::WinMe) {}
};

const std::string kXpDisk =
    "SYSTEM\\CurrentControlSet\\Enum\\USBSTOR\\Disk&Ven_Tamrick&Prod_RQM_Player&Rev_1.00";
// Vendor padded to 8, product to 16, then the revision's first character, with blanks as '_':
// "Tamrick_" + "RQM_Player______" + "1". The XP name above drops the trailing blanks and keeps the
// whole revision.
const std::string kMeDisk = "Enum\\SCSI\\Tamrick_RQM_Player______1";

TEST_F(XpPlug, TheDiskGetsTheFirstFreeLetterFromE) {
  plugPlayer();
  EXPECT_EQ(nt::pnp::driverOf(node(0)), "USBSTOR");
  EXPECT_EQ(GetDriveTypeA("E:\\"), static_cast<UINT>(DRIVE_REMOVABLE));
  // Bit 0 stands for A:, so bit 4 is E:.
  EXPECT_EQ(GetLogicalDrives() & (1u << 4), 1u << 4);

  plugPlayer(1);
  EXPECT_EQ(GetDriveTypeA("F:\\"), static_cast<UINT>(DRIVE_REMOVABLE));
}

TEST_F(XpPlug, TheFrontEndMayNameTheLetter) {
  // The wish must be set before the plug, because the letter is given out while the disk is being
  // attached.
  storage::DiskClass::of(m()).setNextDriveLetter('K');
  plugPlayer();
  EXPECT_EQ(GetDriveTypeA("K:\\"), static_cast<UINT>(DRIVE_REMOVABLE));
  EXPECT_EQ(GetDriveTypeA("E:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
}

TEST_F(XpPlug, TheDiskAndVolumeInstancesLinkToMountedDevices) {
  plugPlayer();
  auto instances = subkeys(kXpDisk);
  ASSERT_EQ(instances.size(), 1u);
  std::string disk = kXpDisk + "\\" + instances[0];
  EXPECT_TRUE(regKeyExists(disk + "\\Control"));
  EXPECT_EQ(regString(disk, "ClassGUID"), "{4D36E967-E325-11CE-BFC1-08002BE10318}");
  EXPECT_EQ(regString(disk, "Driver"), "{4D36E967-E325-11CE-BFC1-08002BE10318}\\0001");
  // The prefix is generated, so it is read back here and then used to build both the volume's key
  // and the expected MountedDevices data.
  auto prefix = regString(disk, "ParentIdPrefix");
  ASSERT_TRUE(prefix);
  std::string volume = "SYSTEM\\CurrentControlSet\\Enum\\STORAGE\\RemovableMedia\\" + *prefix + "&RM";
  EXPECT_TRUE(regKeyExists(volume + "\\Control"));
  EXPECT_EQ(regString(volume, "ClassGUID"), "{71A27CDD-812A-11D0-BEC7-08002BE2092F}");

  // The letter's value names the volume device, in UTF-16.
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\MountedDevices", 0, KEY_READ, &h), ERROR_SUCCESS);
  BYTE data[512] = {};
  DWORD size = sizeof data, type = 0;
  ASSERT_EQ(RegQueryValueExA(h, "\\DosDevices\\E:", nullptr, &type, data, &size), ERROR_SUCCESS);
  RegCloseKey(h);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  std::string text;
  // Keeps the low byte of each UTF-16 unit, which is enough for ASCII text: 5C 00 3F 00 becomes
  // "\?". Testing i + 1 keeps an odd last byte from being read as half a unit.
  for (DWORD i = 0; i + 1 < size; i += 2) text += static_cast<char>(data[i]);
  EXPECT_EQ(text, "\\??\\STORAGE#RemovableMedia#" + *prefix + "&RM#{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}");
}

TEST_F(XpPlug, UnplugTakesTheLetterAndPresenceAndTheVolumeGetsItsLetterBack) {
  auto p = plugPlayer();
  std::string disk = kXpDisk + "\\" + subkeys(kXpDisk).at(0);
  bus().unplug(0);
  EXPECT_EQ(GetDriveTypeA("E:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
  EXPECT_FALSE(regKeyExists(disk + "\\Control"));
  EXPECT_TRUE(regKeyExists(disk));  // the instance stays, not present
  EXPECT_TRUE(regString(disk, "ParentIdPrefix"));

  // A letter given for the next disk wins; MountedDevices then remembers
  // that one, and the volume gets it back although E: is free.
  storage::DiskClass::of(m()).setNextDriveLetter('G');
  // The same player object goes back in, so the system meets a known disk. The simulated device is
  // put into mass-storage mode first, then joined to the bus.
  p->plugIn(sim::PlayerMode::MassStorage);
  bus().plug(0, p);
  EXPECT_EQ(GetDriveTypeA("G:\\"), static_cast<UINT>(DRIVE_REMOVABLE));
  bus().unplug(0);
  p->plugIn(sim::PlayerMode::MassStorage);
  bus().plug(0, p);
  // No letter was named this time, so G: can only come from what the previous plug left in
  // MountedDevices.
  EXPECT_EQ(GetDriveTypeA("G:\\"), static_cast<UINT>(DRIVE_REMOVABLE));
  EXPECT_EQ(GetDriveTypeA("E:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
  auto letters = valueNames("SYSTEM\\MountedDevices");
  // The move to G: replaced the old value; a leftover E: would give the volume two remembered
  // letters.
  EXPECT_EQ(std::count(letters.begin(), letters.end(), "\\DosDevices\\E:"), 0);
  EXPECT_EQ(subkeys(kXpDisk).size(), 1u);
  EXPECT_EQ(regString(disk, "Driver"), "{4D36E967-E325-11CE-BFC1-08002BE10318}\\0001");
}

TEST_F(XpPlug, ThePlayersOwnDriverTakesTheDeviceByItsHardwareId) {
  nt::registerDriver("Vendor", [](PDRIVER_OBJECT d, PUNICODE_STRING) -> NTSTATUS {
    // Succeeds without creating a device object: being chosen as the driver is all this test
    // needs. Neither lambda captures anything, so both convert to plain function pointers.
    d->DriverExtension->AddDevice = [](PDRIVER_OBJECT, PDEVICE_OBJECT) -> NTSTATUS { return STATUS_SUCCESS; };
    return STATUS_SUCCESS;
  });
  // Bound before the plug, since the driver is picked when the device arrives. With USBSTOR passed
  // over, no disk and no letter follow.
  nt::bindDeviceId("USB\\VID_0C5D&PID_E701", "Vendor");
  plugPlayer();
  EXPECT_EQ(nt::pnp::driverOf(node(0)), "Vendor");
  EXPECT_EQ(GetDriveTypeA("E:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
}

TEST_F(MePlug, TheScsiInstanceCarriesTheLetterWhilePresent) {
  plugPlayer();
  EXPECT_EQ(nt::pnp::driverOf(node(0)), "USBSTOR");
  auto instances = subkeys(kMeDisk);
  ASSERT_EQ(instances.size(), 1u);
  std::string disk = kMeDisk + "\\" + instances[0];
  EXPECT_EQ(regString(disk, "CurrentDriveLetterAssignment"), "E");
  // The value is a path below Services\Class, and that key is checked further down. It outlives
  // the unplug, unlike the letter.
  EXPECT_EQ(regString(disk, "Driver"), "DiskDrive\\0001");
  EXPECT_EQ(regString(disk, "DeviceDesc"), "Tamrick RQM Player");
  EXPECT_EQ(regString(disk, "HardwareID"), "Tamrick_RQM_Player______1,GenDisk");
  auto values = valueNames(disk);
  EXPECT_NE(std::find(values.begin(), values.end(), "Int13"), values.end());
  EXPECT_NE(std::find(values.begin(), values.end(), "PModeInt13"), values.end());
  EXPECT_TRUE(regKeyExists("System\\CurrentControlSet\\Services\\Class\\DiskDrive\\0001"));

  bus().unplug(0);
  EXPECT_EQ(GetDriveTypeA("E:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
  EXPECT_FALSE(regString(disk, "CurrentDriveLetterAssignment"));
  EXPECT_EQ(regString(disk, "Driver"), "DiskDrive\\0001");
}

TEST(StoragePlug, Windows98HasNoMassStorageDriverOfItsOwn) {
  machine::Machine m(machine::Machine::Options{0, OsVersion::Win98, false});
  // Installed by hand, as no fixture does it here, so the missing driver is down to Windows 98 and
  // not to an unprepared machine.
  storage::InstallStorageDrivers(m);
  auto node = usb::Bus::of(m).plug(0, StorageTest::player());
  EXPECT_EQ(nt::pnp::driverOf(node), "");
  EXPECT_EQ(GetDriveTypeA("E:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
}

}  // namespace
}  // namespace storage_test
