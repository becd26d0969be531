// The clean-up of this player: its devices taken from the inventory with a
// player plugged in and after it was unplugged, its enumeration and class
// keys, volumes and registry remnants, each checked afterwards.
#include <setupapi.h>

#include <algorithm>

#include "setup/regkit/regkit.h"
#include "tests/setup/regkit_fixture.h"
#include "tools/rig/player_rig.h"
#include "usb/bus.h"
#include "win32/device_inventory.h"

namespace regkit_test {
namespace {

using TypeCall = LONG(WINAPI*)(LPCSTR, LONG);

constexpr const char* kPlayerClass = "{4b01beac-642c-467e-baaa-ffd0ff279b8b}";
constexpr const char* kShellExt = "{561C0287-15B7-4BD6-8F97-7B1D1F6A34A4}";

bool NineX(OsVersion os) { return os == OsVersion::Win95 || os == OsVersion::Win98 || os == OsVersion::WinMe; }

// Asks the inventory anew on each call, so the state before and after a clean-up can be compared.
std::vector<std::string> InventoryPaths() {
  std::vector<std::string> paths;
  for (const auto& d : win32::devices::inventory()) paths.push_back(d.instancePath);
  return paths;
}

// rfind with position 0 looks only at the start of a path, so SCSI\OLDUNIT finds SCSI\OLDUNIT\1
// but no path that merely contains it further on. The comparison minds letter case.
bool Listed(const std::string& prefix) {
  const auto paths = InventoryPaths();
  return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return p.rfind(prefix, 0) == 0; });
}

class PlayerDevices : public RegkitOsTest {
 protected:
  void SetUp() override {
    RegkitOsTest::SetUp();
    rig::InstallPlayerSystem(m());
  }
  // Has to return void, because ASSERT_* leaves the function by a plain return. The letter F is
  // checked here so that a test can later take its absence as the work of the clean-up.
  void plug() {
    sim::PlayerConfig config;
    config.flash.mediaType = 7;
    player_ = rig::PlugPlayer(m(), config, 0, 'F');
    ASSERT_NE(player_, nullptr);
    ASSERT_EQ(rig::PlayerDriveLetter(m()), 'F');
  }
  std::string enumRoot() const { return NineX(os_) ? "Enum" : "SYSTEM\\CurrentControlSet\\Enum"; }
  // The 9x family keeps its class keys under Services, the NT family under Control; a test that
  // runs on both builds its paths from this and enumRoot.
  std::string classRoot() const {
    return NineX(os_) ? "System\\CurrentControlSet\\Services\\Class" : "SYSTEM\\CurrentControlSet\\Control\\Class";
  }
  std::shared_ptr<sim::Player> player_;
};

// The miniport's disks of the SCSI enumerator: the player's, plugged in,
// and one left by an earlier unit in other letter case; another firm's stays.
TEST_P(PlayerDevices, DiskTypeRemovesEveryPlayerDiskAndItsClassKey) {
  plug();
  const std::string disks = enumRoot() + "\\SCSI";
  const std::string diskClass = NineX(os_) ? "DiskDrive" : "{4D36E967-E325-11CE-BFC1-08002BE10318}";
  // Hardware ids are one comma-separated string on 9x, and on the NT family a REG_MULTI_SZ,
  // written as hex(7) and closed by two zero bytes. The 9x string is in lower case while the call
  // below passes TAMRRQM_ in capitals, so the match must ignore case.
  const char* ids9x = "\"HardwareID\"=\"tamrrqm_rqm________u1_d0_,GenDisk\"\n";
  const char* idsNt = "\"HardwareID\"=hex(7):74,61,6d,72,72,71,6d,5f,00,00\n";
  // The old unit's Driver value links it to its class instance: on Windows 98 DiskDrive\0007 names
  // the key 0007 seeded below the class root, which must go with the device. OTHERDISK has the
  // same ClassGUID and stays, so the class alone must not decide.
  seed("[HKEY_LOCAL_MACHINE\\" + disks + "\\OLDUNIT\\1]\n" + (NineX(os_) ? ids9x : idsNt) +
       "\"ClassGUID\"=\"{4d36e967-e325-11ce-bfc1-08002be10318}\"\n\"Driver\"=\"" + diskClass +
       "\\\\0007\"\n\n[HKEY_LOCAL_MACHINE\\" + classRoot() + "\\" + diskClass + "\\0007]\n\n" +
       "[HKEY_LOCAL_MACHINE\\" + disks + "\\OTHERDISK\\1]\n\"HardwareID\"=\"ACME____DISK\"\n" +
       "\"ClassGUID\"=\"{4d36e967-e325-11ce-bfc1-08002be10318}\"\n");
  // Without this, the check after the call could pass merely because the seeded key was never in
  // the inventory.
  ASSERT_TRUE(Listed("SCSI\\OLDUNIT"));

  EXPECT_EQ(proc<TypeCall>("RemoveDeviceForDeviceType")("TAMRRQM_", DEVICETYPE_DISK), 1);
  // Searches the whole path, so a player device left under an enumerator other than SCSI would be
  // caught as well.
  for (const auto& path : InventoryPaths()) EXPECT_EQ(path.find("TAMRRQM"), std::string::npos) << path;
  EXPECT_FALSE(Listed("SCSI\\OLDUNIT"));
  EXPECT_TRUE(Listed("SCSI\\OTHERDISK"));
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, classRoot() + "\\" + diskClass + "\\0001"));
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, classRoot() + "\\" + diskClass + "\\0007"));
  EXPECT_NE(traceText().find("Found\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Os, PlayerDevices, testing::Values(OsVersion::Win98, OsVersion::WinXP), OsParamName);

// A class of its own because suites are instantiated by name: tests put in PlayerDevices would run
// on XP too.
class Win98Devices : public PlayerDevices {};

// No player is plugged in, so the 1 for DEVICETYPE_USBMSC does not mean that a device was removed.
// The other types, -1 included, fail when the device set is opened and give 0.
TEST_P(Win98Devices, DeviceTypesWithoutASetOnThisSystem) {
  auto removeType = proc<TypeCall>("RemoveDeviceForDeviceType");
  struct Case {
    LONG type;
    LONG result;
    bool classDevsFailed;
  };
  const Case cases[] = {{DEVICETYPE_USBSTOR, 0, true}, {DEVICETYPE_USBMSC, 1, false}, {7, 0, true}, {-1, 0, true}};
  for (const auto& c : cases) {
    // The USBMSC case follows one that fails; without clearing, the earlier message would still be
    // found.
    m().trace().clear();
    EXPECT_EQ(removeType("TAMRRQM_", c.type), c.result) << c.type;
    EXPECT_EQ(traceText().find("GetClassDevs failed\n") != std::string::npos, c.classDevsFailed) << c.type;
  }
}

// On Windows 98 with the player plugged in: the miniport's disk, Tunedrv's
// child adapter and the player's USB device go from the device tree, their
// Enum keys with them; a USB key of another class stays.
TEST_P(Win98Devices, DeviceRegEntriesTakeThePlayersDevicesAndKeys) {
  plug();
  // The two USB keys differ in product id and class: the first carries the player's class and
  // goes, the second another class and stays. The RQM device asserted below is not seeded here but
  // comes from the rig.
  seed("[HKEY_LOCAL_MACHINE\\Enum\\USB\\VID_0C5D&PID_E701\\0]\n"
       "\"HardwareID\"=\"USB\\\\VID_0C5D&PID_E701&REV_0100,USB\\\\VID_0C5D&PID_E701\"\n"
       "\"ClassGUID\"=\"{4B01BEAC-642C-467E-BAAA-FFD0FF279B8B}\"\n\n"
       "[HKEY_LOCAL_MACHINE\\Enum\\USB\\VID_0C5D&PID_E700\\5&1]\n\"ClassGUID\"=\"{36FC9E60-C465-11CF-8056-444553540000}\"\n");
  ASSERT_TRUE(Listed("USB\\VID_0C5D&PID_E701"));
  ASSERT_TRUE(Listed("RQM\\VEN_0C5D&DEV_E701"));

  EXPECT_EQ(proc<NoArgs>("RemoveDeviceRegEntries")(), 0);
  EXPECT_FALSE(Listed("USB\\VID_0C5D&PID_E701"));
  EXPECT_FALSE(Listed("RQM\\"));
  EXPECT_FALSE(Listed("SCSI\\TAMRRQM_"));
  EXPECT_EQ(rig::PlayerDriveLetter(m()), 0);
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, "Enum\\USB\\VID_0C5D&PID_E701"));
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, "Enum\\RQM"));
  EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, "Enum\\USB\\VID_0C5D&PID_E700\\5&1"));
}

// After the player was unplugged only its records are left; they go too.
TEST_P(Win98Devices, DeviceRegEntriesOfAnUnpluggedPlayer) {
  plug();
  usb::Bus::of(m()).unplug(0);
  // PID_E700 must go here though it stays in the test above: there its key carried another class,
  // here it carries the player's. The product id alone is therefore no reason to keep or delete a
  // key.
  seed("[HKEY_LOCAL_MACHINE\\Enum\\RQM\\VEN_0C5D&DEV_E701\\0000]\n\"HardwareID\"=\"RQM\\\\VEN_0C5D&DEV_E701\"\n\n"
       "[HKEY_LOCAL_MACHINE\\Enum\\USB\\VID_0C5D&PID_E700\\0]\n\"HardwareID\"=\"USB\\\\VID_0C5D&PID_E700\"\n"
       "\"ClassGUID\"=\"{4B01BEAC-642C-467E-BAAA-FFD0FF279B8B}\"\n");
  ASSERT_TRUE(Listed("SCSI\\TAMRRQM_"));  // the disk's record outlives it
  EXPECT_EQ(proc<NoArgs>("RemoveDeviceRegEntries")(), 0);
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(InventoryPaths().empty()) << InventoryPaths().front();
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, "Enum\\SCSI\\TAMRRQM_RQM________U0_D0_"));
}

INSTANTIATE_TEST_SUITE_P(Os, Win98Devices, testing::Values(OsVersion::Win98), OsParamName);

class EnumKeys : public RegkitOsTest {};

// On NT 4.0 the NT form of the Enum key; a USB key whose instances hold
// subkeys of their own goes completely. Windows 2000 is left alone.
TEST_P(EnumKeys, DeviceRegEntriesOnTheNtFamily) {
  // Only instance 0000 carries the class identifier, yet the whole device key must go, 0001 and
  // 0002 included. On the NT family RegDeleteKey refuses a key that has subkeys, so Deeper has to
  // go before Device Parameters, and that before 0001.
  const std::string usb = "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_0C5D&PID_E701";
  seed("[HKEY_LOCAL_MACHINE\\" + usb + "\\0000]\n\"ClassGUID\"=\"" + kPlayerClass + "\"\n\n" +
       "[HKEY_LOCAL_MACHINE\\" + usb + "\\0001\\Device Parameters\\Deeper]\n\n" +
       "[HKEY_LOCAL_MACHINE\\" + usb + "\\0001\\LogConf]\n\n" + "[HKEY_LOCAL_MACHINE\\" + usb + "\\0002]\n\n" +
       "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\RQM]\n");
  // 0 is the answer on Windows 2000 as well, where nothing is deleted, so only the key checks
  // below tell the two systems apart.
  EXPECT_EQ(proc<NoArgs>("RemoveDeviceRegEntries")(), 0);
  const bool nt4 = GetParam() == OsVersion::Nt4;
  EXPECT_EQ(keyExists(HKEY_LOCAL_MACHINE, usb), !nt4);
  EXPECT_EQ(keyExists(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\RQM"), !nt4);
}

INSTANTIATE_TEST_SUITE_P(Os, EnumKeys, testing::Values(OsVersion::Nt4, OsVersion::Win2000), OsParamName);

class Volumes : public RegkitTest {
 protected:
  Volumes() : RegkitTest(OsVersion::WinXP) {}
};

// Two matching mass-storage device keys: the first one's volumes go, with
// their class instances; a "Driver" that names a whole class is not used.
TEST_F(Volumes, TheFirstMatchingDeviceKeysVolumesGo) {
  const std::string usbstor = "SYSTEM\\CurrentControlSet\\Enum\\USBSTOR";
  const std::string media = "SYSTEM\\CurrentControlSet\\Enum\\STORAGE\\RemovableMedia";
  const std::string volumes = "SYSTEM\\CurrentControlSet\\Control\\Class\\{71A27CDD-812A-11D0-BEC7-08002BE2092F}";
  std::string reg;
  // Seeds one chain of records. For 7&a&0 the device instance 7&a&0-i holds ParentIdPrefix 7&a&0,
  // which leads to RemovableMedia\7&a&0&RM, whose Driver value leads to class instance 0005.
  // Control and LogConf give the volume key subkeys that must be deleted with it.
  auto instance = [&](const std::string& device, const std::string& prefix, const std::string& driver) {
    reg += "[HKEY_LOCAL_MACHINE\\" + usbstor + "\\" + device + "\\" + prefix + "-i]\n\"ParentIdPrefix\"=\"" +
           prefix + "\"\n\n[HKEY_LOCAL_MACHINE\\" + media + "\\" + prefix + "&RM]\n\"Driver\"=\"" + driver +
           "\"\n\n[HKEY_LOCAL_MACHINE\\" + media + "\\" + prefix + "&RM\\Control]\n\n[HKEY_LOCAL_MACHINE\\" + media +
           "\\" + prefix + "&RM\\LogConf]\n\n";
  };
  instance("Disk&Ven_TAMRRQM_&Prod_RQM&Rev_1.00", "7&a&0", "{71A27CDD-812A-11D0-BEC7-08002BE2092F}\\\\0005");
  // A Driver value without an instance number. Used as a path to delete, it would take the whole
  // volume class along; the volume key 7&b&0&RM has to stay too.
  instance("Disk&Ven_TAMRRQM_&Prod_RQM&Rev_1.00", "7&b&0", "{71A27CDD-812A-11D0-BEC7-08002BE2092F}");
  instance("Disk&Ven_TAMRRQM_&Prod_RQM&Rev_2.00", "7&c&0", "{71A27CDD-812A-11D0-BEC7-08002BE2092F}\\\\0006");
  reg += "[HKEY_LOCAL_MACHINE\\" + volumes + "\\0005]\n\n[HKEY_LOCAL_MACHINE\\" + volumes + "\\0006]\n\n";
  seed(reg);

  EXPECT_EQ(proc<NoArgs>("RemoveVolumeRegEntries")(), 0);
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, media + "\\7&a&0&RM"));
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, volumes + "\\0005"));
  // Belongs to Rev_2.00, the second matching device key, so it stays along with that key's volume.
  EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, volumes + "\\0006"));
  EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, media + "\\7&b&0&RM"));
  EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, media + "\\7&c&0&RM"));
  EXPECT_NE(traceText().find("Key closed.  Returning\n"), std::string::npos);
}

class Remnants : public RegkitOsTest {};

TEST_P(Remnants, ShellEntriesProgramsAndClassesGo) {
  const bool os4x = GetParam() == OsVersion::Win98;
  const std::string menuOrder = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MenuOrder";
  const std::string apps = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Apps Paths";
  const std::string classes = "SYSTEM\\CurrentControlSet\\Services\\Class";
  std::string reg = std::string("[HKEY_CLASSES_ROOT\\CLSID\\") + kShellExt + "]\n@=\"shell extension\"\n\n" +
                    "[HKEY_CLASSES_ROOT\\CLSID\\" + kShellExt + "\\InprocServer32]\n@=\"C:\\\\vqmphook.dll\"\n\n" +
                    "[HKEY_CLASSES_ROOT\\Drive\\shellex\\ContextMenuHandlers\\Menu]\n@=\"" + kShellExt + "\"\n\n" +
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved]\n" +
                    "\"" + kShellExt + "\"=\"shell extension\"\n\"{00000000-1111-2222-3333-444444444444}\"=\"other\"\n\n";
  // Sub gives each player entry a subkey, so on the NT family one plain delete would not do. The
  // menu key above the entry has to survive.
  for (const char* menu : {"Start Menu\\&Programs", "Start Menu2\\Programs", "Start Menu\\Programs"})
    reg += "[HKEY_CURRENT_USER\\" + menuOrder + "\\" + menu + "\\Tamrick RQM Player\\Sub]\n\n";
  for (const char* program : {"Vqmp3Format.exe", "Vqmp3Update.exe", "VqUsbMscFormat.exe", "VqUsbMscUpdate.exe"})
    reg += "[HKEY_LOCAL_MACHINE\\" + apps + "\\" + program + "]\n\n";
  reg += "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{f1f6768b-1d5e-4859-b5ad-950ee6d366b7}]\n\n";
  // Port drivers: ours, another, one too long to read, ours in other case.
  const char* ports[] = {"TAMRRQMs.mpd", "ESDI_506.pdr", "TAMRRQMsLongName.mpd", "tamrrqmscsi.mpd"};
  for (int i = 0; i < 4; ++i)
    reg += "[HKEY_LOCAL_MACHINE\\" + classes + "\\SCSIAdapter\\000" + std::to_string(i) + "]\n\"PortDriver\"=\"" +
           ports[i] + "\"\n\n";
  // The Class value RQMPlayer ties instances 0000 and 0029 to the class identifier, so it has to
  // be read before its key is deleted.
  reg += "[HKEY_LOCAL_MACHINE\\" + classes + "\\" + kPlayerClass + "]\n\"Class\"=\"RQMPlayer\"\n\n" +
         "[HKEY_LOCAL_MACHINE\\" + classes + "\\RQMPlayer\\0000]\n\n[HKEY_LOCAL_MACHINE\\" + classes +
         "\\RQMPlayer\\0029]\n\n";
  seed(reg);

  EXPECT_EQ(proc<NoArgs>("RemovePlayerRemnants")(), 1);
  EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, std::string("CLSID\\") + kShellExt));
  // The handler's default value is emptied and its key left in place. Approved likewise loses one
  // value and not the key, since other extensions are listed there.
  EXPECT_EQ(text(HKEY_CLASSES_ROOT, "Drive\\shellex\\ContextMenuHandlers\\Menu", ""), "");
  const std::string approved = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
  EXPECT_EQ(text(HKEY_LOCAL_MACHINE, approved, kShellExt), std::nullopt);
  EXPECT_EQ(text(HKEY_LOCAL_MACHINE, approved, "{00000000-1111-2222-3333-444444444444}"), "other");
  for (const char* menu : {"Start Menu\\&Programs", "Start Menu2\\Programs", "Start Menu\\Programs"}) {
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, menuOrder + "\\" + menu + "\\Tamrick RQM Player")) << menu;
    EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, menuOrder + "\\" + menu)) << menu;
  }
  for (const char* program : {"Vqmp3Format.exe", "Vqmp3Update.exe", "VqUsbMscFormat.exe", "VqUsbMscUpdate.exe"})
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, apps + "\\" + program)) << program;
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE,
                         "SYSTEM\\CurrentControlSet\\Control\\Class\\{f1f6768b-1d5e-4859-b5ad-950ee6d366b7}"));
  // On Windows 98 this is gone, kept, kept, gone. TAMRRQMsLongName.mpd begins like the first entry
  // but stays because its 20 characters are too many, while tamrrqmscsi.mpd with 15 is still read
  // and matched. On XP all four stay.
  const bool kept[] = {!os4x, true, true, !os4x};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(keyExists(HKEY_LOCAL_MACHINE, classes + "\\SCSIAdapter\\000" + std::to_string(i)), kept[i]) << i;
  EXPECT_EQ(keyExists(HKEY_LOCAL_MACHINE, classes + "\\" + kPlayerClass), !os4x);
  EXPECT_EQ(keyExists(HKEY_LOCAL_MACHINE, classes + "\\RQMPlayer"), !os4x);
  EXPECT_NE(traceText().find("Completed remnant search\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Os, Remnants, testing::Values(OsVersion::Win98, OsVersion::WinXP), OsParamName);

}  // namespace
}  // namespace regkit_test
