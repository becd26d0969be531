// Player drive discovery: each strategy against the records the machine
// publishes for the emulated disk ("TAMRRQM_", "RQM________U<n>_D<m>"),
// and against records written the way the system keeps them where the
// machine names them differently.
#include "utilities/common/drive_discovery.h"

#include <cctype>
#include <vector>

#include "tests/utilities/player_disk.h"
#include "win32/device_inventory.h"

namespace utilities_test {
namespace {

using Strategy = BOOL (*)(LPSTR*, BYTE*, BYTE*, int);

// One row of the drive table, gathered from its three parallel arrays so that a whole table can be
// compared at once.
struct Slot {
  std::string name;
  int media;
  int unit;
  bool operator==(const Slot&) const = default;
};
// Lets a failed comparison print rows such as E:/D0/U3 in place of raw bytes.
std::ostream& operator<<(std::ostream& os, const Slot& s) {
  return os << s.name << "/D" << s.media << "/U" << s.unit;
}

class Discovery : public PlayerMachine {
 protected:
  explicit Discovery(OsVersion os) : PlayerMachine(os) {
    // The searches reset names and unit numbers but not media numbers. The filler shows which
    // media numbers a search has written.
    for (auto& m : table_.mediaNumbers) m = 0x77;  // to see what is written
  }
  // Runs `find` over the first `slots` slots and answers them.
  std::vector<Slot> run(Strategy find, bool expected, int slots = kPlayerDriveSlots) {
    EXPECT_EQ(find(table_.driveNames, table_.mediaNumbers, table_.unitNumbers, slots), expected);
    std::vector<Slot> out;
    // All slots are copied, found or not, so that a write to a wrong slot is noticed as well.
    for (int i = 0; i < slots; ++i) out.push_back({table_.names[i], table_.mediaNumbers[i], table_.unitNumbers[i]});
    return out;
  }
  // Completes an expected table: the given rows come first, then reset slots with the name "?:",
  // the filler 0x77 as media and 255 as unit. A single found drive thus also demands that the
  // other slots are untouched.
  static std::vector<Slot> empty(std::vector<Slot> found, int slots = kPlayerDriveSlots) {
    while (static_cast<int>(found.size()) < slots) found.push_back({"?:", 0x77, 255});
    return found;
  }
  static std::vector<std::string> subkeys(const std::string& key) {
    std::vector<std::string> out;
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return out;
    char name[260];
    for (DWORD i = 0;; ++i) {
      // Set again for each key, because the call replaces it with the length of the name it
      // returned.
      DWORD size = sizeof name;
      if (RegEnumKeyExA(h, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      out.push_back(name);
    }
    RegCloseKey(h);
    return out;
  }
  static std::string regString(const std::string& key, const std::string& value) {
    HKEY h = nullptr;
    char data[260] = {};
    // One byte less than the zeroed buffer, so the text stays terminated even if the stored value
    // is not. A missing key or value gives an empty string.
    DWORD size = sizeof data - 1;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) == ERROR_SUCCESS) {
      RegQueryValueExA(h, value.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
      RegCloseKey(h);
    }
    return data;
  }

  PlayerDriveTable table_;
};

// --- the NT family with administrator rights

class XpQuery : public Discovery {
 protected:
  XpQuery() : Discovery(OsVersion::WinXP) {}
};

TEST_F(XpQuery, NoPlayerLeavesTheTableReset) {
  // A leftover name and unit are put in first, to prove that a search without a result still
  // resets them.
  table_.names[0][0] = 'Q';
  table_.unitNumbers[0] = 4;
  EXPECT_EQ(run(FindPlayerDrivesByQuery, false), empty({}));
}

TEST_F(XpQuery, TheInternalFlashOfEachUnitIsFoundAndNotTheCard) {
  // Unit 3 shows two disks, D0 at E: and D1 at F:. The search takes media number 0 alone, so F: is
  // left out and G: moves up to the second slot.
  attachPlayer('E', 3, 0);
  attachPlayer('F', 3, 1);
  attachPlayer('G', 7, 0);
  EXPECT_EQ(run(FindPlayerDrivesByQuery, true), empty({{"E:", 0, 3}, {"G:", 0, 7}}));
  EXPECT_TRUE(trace().contains("Got one!"));
  EXPECT_TRUE(trace().contains("Product ID: RQM________U3_D1"));
  // The search must not open the floppy letters.
  EXPECT_FALSE(trace().contains("\\\\.\\A:"));
  EXPECT_FALSE(trace().contains("\\\\.\\B:"));
  // For a volume that does not qualify, both outputs must keep the values they had.
  BYTE media = 9, unit = 9;
  EXPECT_FALSE(IsPlayerVolume('F', &media, &unit));
  EXPECT_EQ(media, 9);
  EXPECT_EQ(unit, 9);
}

TEST_F(XpQuery, AFullTableEndsTheSearch) {
  // Eleven disks at E: to O: for ten slots. Units have a single digit, so i % 10 gives the
  // eleventh disk unit 0 again.
  for (int i = 0; i < 11; ++i) attachPlayer(static_cast<char>('E' + i), i % 10, 0);
  std::vector<Slot> expected;
  for (int i = 0; i < 10; ++i) expected.push_back({std::string(1, static_cast<char>('E' + i)) + ":", 0, i});
  EXPECT_EQ(run(FindPlayerDrivesByQuery, true), expected);
  EXPECT_FALSE(trace().contains("\\\\.\\O:"));  // the eleventh is never opened
  trace().clear();
  // The limit is the slot count passed in and not the size of the table: with two slots the search
  // ends at F: and does not open G:.
  EXPECT_EQ(run(FindPlayerDrivesByQuery, true, 2), (std::vector<Slot>{{"E:", 0, 0}, {"F:", 0, 1}}));
  EXPECT_FALSE(trace().contains("\\\\.\\G:"));
}

TEST_F(XpQuery, OtherDisksAreNotThePlayer) {
  // The first disk differs in both vendor and product. The second has the right vendor, but its
  // unit is the letter A, which is not a decimal digit.
  auto other = target();
  other->vendor = "Tamrick ";
  other->product = "RQM Player      ";
  attach(other, 'E');
  auto unitTen = target();
  unitTen->product = "RQM________UA_D0";
  attach(unitTen, 'F');
  EXPECT_EQ(run(FindPlayerDrivesByQuery, false), empty({}));
}

// --- the NT family without administrator rights

class XpMounted : public Discovery {
 protected:
  XpMounted() : Discovery(OsVersion::WinXP) {}
  // The machine names the disk's instances after its 8-character vendor
  // identification; the discovery reads the key with nine characters. The
  // test writes an instance there as the system keeps it: its
  // ParentIdPrefix and, while present, a Control subkey.
  static std::string discoveryKey(int unit, int media) {
    // Two underscores end the vendor name here and one in machineKey(). The two must stay
    // different, as the first test below relies on the machine's own key not being found.
    return "SYSTEM\\CurrentControlSet\\Enum\\SCSI\\Disk&Ven_TAMRRQM__&Prod_RQM________U" + std::to_string(unit) +
           "_D" + std::to_string(media) + "&Rev_";
  }
  static std::string machineKey(int unit, int media) {
    return "SYSTEM\\CurrentControlSet\\Enum\\SCSI\\Disk&Ven_TAMRRQM_&Prod_RQM________U" + std::to_string(unit) +
           "_D" + std::to_string(media) + "&Rev_";
  }
  // The ParentIdPrefix the machine gave the attached disk of `unit`.
  static std::string machinePrefix(int unit) {
    auto instances = subkeys(machineKey(unit, 0));
    // An expectation and not an assertion, as a function that returns a value cannot use the
    // latter; the empty case is therefore handled below.
    EXPECT_EQ(instances.size(), 1u);
    return instances.empty() ? "" : regString(machineKey(unit, 0) + "\\" + instances[0], "ParentIdPrefix");
  }
  // The Control subkey marks an instance as present; without it the search has to skip the
  // instance.
  void instance(int unit, const std::string& name, const std::string& prefix, bool present = true) {
    const std::string key = discoveryKey(unit, 0) + "\\" + name;
    regSetString(key, "ParentIdPrefix", prefix);
    if (present) regCreate(key + "\\Control");
  }
  static void mountedValue(const std::string& name, const std::string& text, DWORD type = REG_BINARY) {
    std::vector<BYTE> data;
    // Stores the text as UTF-16, low byte first and without a terminator: "E:" becomes 45 00 3A
    // 00.
    for (char c : text) {
      data.push_back(static_cast<BYTE>(c));
      data.push_back(0);
    }
    regSet("SYSTEM\\MountedDevices", name, type, data.data(), static_cast<DWORD>(data.size()));
  }
};

TEST_F(XpMounted, ThePresentInstancesPrefixLeadsToTheLetter) {
  attachPlayer('E', 3, 0);
  const std::string prefix = machinePrefix(3);
  ASSERT_FALSE(prefix.empty());
  // Only the machine's own records: the key that is read is not there.
  EXPECT_EQ(run(FindPlayerDrivesByMountedDevices, false), empty({}));
  EXPECT_TRUE(trace().contains("No key"));
  // With the instance in place, its prefix is looked up in the mounted device records the machine
  // made for E:, so no such value is written here.
  instance(3, "5&1&0&000", prefix);
  EXPECT_EQ(run(FindPlayerDrivesByMountedDevices, true), empty({{"E:", 0, 3}}));
  EXPECT_TRUE(trace().contains("E: Got one"));
}

TEST_F(XpMounted, TheLastPresentInstanceWinsAndAnAbsentOneIsSkipped) {
  attachPlayer('E', 3, 0);
  const std::string prefix = machinePrefix(3);
  // A and B are both present and C is not. The prefix of B, the last present one, is used; had A
  // or C been taken, the search would find nothing.
  instance(3, "A", "1&deadbeef&0");
  instance(3, "B", prefix);
  instance(3, "C", "1&0badf00d&0", /*present=*/false);
  EXPECT_EQ(run(FindPlayerDrivesByMountedDevices, true), empty({{"E:", 0, 3}}));
  // Slot 0 held E: after the first run. Its name and unit are reset, but its media number is still
  // 0 and not the filler.
  instance(3, "D", "1&feedface&0");  // now the last present one: matches nothing
  // The reset leaves the media number of the earlier find.
  EXPECT_EQ(run(FindPlayerDrivesByMountedDevices, false), empty({{"?:", 0, 255}}));
}

TEST_F(XpMounted, AnEmptyPrefixMatchesNothing) {
  attachPlayer('E', 3, 0);
  instance(3, "A", "");
  EXPECT_EQ(run(FindPlayerDrivesByMountedDevices, false), empty({}));
  EXPECT_TRUE(trace().contains("No device"));
}

TEST_F(XpMounted, OnlyBinaryDosDevicesValuesWithALetterCount) {
  instance(4, "A", "7&cafe&0");
  const std::string text = "\\??\\STORAGE#RemovableMedia#7&cafe&0&RM#{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}";
  // Five values carry the same matching text, and each breaks one rule: a volume name, another
  // prefix, a text type, a digit for a letter, and lower case. So a refusal can come from the name
  // or type alone.
  mountedValue("\\??\\Volume{00000000-0000-0000-0000-000000000001}", text);
  mountedValue("\\Other\\K:", text);
  mountedValue("\\DosDevices\\L:", text, REG_SZ);
  mountedValue("\\DosDevices\\1:", text);
  mountedValue("\\dosdevices\\M:", text);  // the name is compared with its case
  EXPECT_EQ(run(FindPlayerDrivesByMountedDevices, false), empty({}));
  // The one value that keeps all the rules, which shows that the text itself does match.
  mountedValue("\\DosDevices\\N:", text);
  EXPECT_EQ(run(FindPlayerDrivesByMountedDevices, true), empty({{"N:", 0, 4}}));
}

TEST_F(XpMounted, ALongValueIsExaminedWithThePartTheBufferHolds) {
  instance(5, "A", "8&beef&0");
  // 300 UTF-16 units: the buffer holds the first 129 characters.
  mountedValue("\\DosDevices\\P:", std::string(100, 'x') + "8&beef&0" + std::string(192, 'y'));
  // In P: the prefix covers characters 100 to 107, inside the 129 that are kept. Here it covers
  // 125 to 132 and is cut off, so Q: cannot match.
  mountedValue("\\DosDevices\\Q:", std::string(125, 'x') + "8&beef&0" + std::string(167, 'y'));
  EXPECT_EQ(run(FindPlayerDrivesByMountedDevices, true), empty({{"P:", 0, 5}}));
  // Emptied so that Q: is the one candidate left for the second run.
  regSet("SYSTEM\\MountedDevices", "\\DosDevices\\P:", REG_BINARY, "", 0);
  // Q's prefix lies past the buffer.
  EXPECT_EQ(run(FindPlayerDrivesByMountedDevices, false), empty({{"?:", 0, 255}}));
}

TEST_F(XpMounted, UnitsAreSearchedInOrderIntoTheNextSlot) {
  // Written with unit 6 first, yet unit 1 is expected in the first slot: the order comes from the
  // search over the units and not from the order of the records. The letters are 'R' + 1 = S and
  // 'R' + 6 = X.
  for (int unit : {6, 1}) {
    const std::string prefix = "9&" + std::to_string(unit);
    instance(unit, "A", prefix + "&0");
    mountedValue(std::string("\\DosDevices\\") + static_cast<char>('R' + unit) + ":", "#" + prefix + "&0#");
  }
  EXPECT_EQ(run(FindPlayerDrivesByMountedDevices, true), empty({{"S:", 0, 1}, {"X:", 0, 6}}));
}

// --- Windows 95, 98 and Me

class MeDiscovery : public Discovery {
 protected:
  MeDiscovery() : Discovery(OsVersion::WinMe) {}
  // An ENUM\SCSI device of the test's with its instances in order: the
  // Driver value (none: missing) and the drive letter (none: missing).
  struct Instance {
    const char* driver;
    const char* letter;
  };
  // Instances are named INST0, INST1 and so on in the order given. A null driver or letter leaves
  // that value out, which is how the cases below describe incomplete records.
  static std::string scsiDevice(const std::string& id, std::vector<Instance> instances) {
    int n = 0;
    for (const auto& i : instances) {
      const std::string key = "Enum\\SCSI\\" + id + "\\INST" + std::to_string(n++);
      regSetString(key, "Class", "DiskDrive");
      if (i.driver) regSetString(key, "Driver", i.driver);
      if (i.letter) regSetString(key, "CurrentDriveLetterAssignment", i.letter);
    }
    return id;
  }
};

TEST_F(MeDiscovery, NoPlayerLeavesTheTableReset) {
  EXPECT_EQ(run(FindPlayerDrives9x, false), empty({}));
}

TEST_F(MeDiscovery, TheDiskDrivesOfThePlayerGiveUnitMediaAndLetter) {
  attachPlayer('E', 0, 1);
  attachPlayer('F', 2, 0);
  // Unlike the query on the NT family, this search also reports the card: E: has media number 1
  // and F: has 0.
  EXPECT_EQ(run(FindPlayerDrives9x, true), empty({{"E:", 1, 0}, {"F:", 0, 2}}));
  EXPECT_TRUE(trace().contains("DeviceDesc: TAMRRQM_ RQM________U0_D1"));
  EXPECT_TRUE(trace().contains("Got Vqmp drive"));
  // With a single slot the search stops after the first drive.
  EXPECT_EQ(run(FindPlayerDrives9x, true, 1), (std::vector<Slot>{{"E:", 1, 0}}));
}

TEST_F(MeDiscovery, AHardwareIdListLongerThanTheFirstBufferIsReadAgain) {
  // A disk recorded as the system records one, with many compatible ids in
  // its hardware id list (over 256 bytes).
  const std::string id = "TAMRRQM_RQM________U4_D0_";
  const std::string instance = "SCSI\\" + id + "\\INST0";
  const std::string key = "Enum\\" + instance;
  std::string ids = id;
  // The id has 25 characters and the entries add 290, so the list comes to 315, more than the 256
  // bytes of the first read.
  for (int i = 0; i < 30; ++i) ids += ",GenDisk" + std::to_string(i);
  ASSERT_GT(ids.size(), 256u);
  regSetString(key, "HardwareID", ids);
  regSetString(key, "DeviceDesc", "TAMRRQM_ RQM________U4_D0");
  regSetString(key, "Class", "DiskDrive");
  regSetString(key, "ClassGUID", "{4d36e967-e325-11ce-bfc1-08002be10318}");
  regSetString(key, "Driver", "DiskDrive\\0009");
  regSetString(key, "CurrentDriveLetterAssignment", "J");
  // The registry records alone are not enough; the device must also be marked as present. Further
  // down the mark is taken away while the records stay, and the drive is no longer found.
  win32::devices::setPresent(instance, true);
  EXPECT_EQ(run(FindPlayerDrives9x, true), empty({{"J:", 0, 4}}));
  EXPECT_TRUE(trace().contains("Hardware ID: " + id));
  win32::devices::setPresent(instance, false);
  EXPECT_EQ(run(FindPlayerDrives9x, false), empty({{"?:", 0, 255}}));
}

TEST_F(MeDiscovery, ADescriptionWithoutBothNumbersInRangeIsSkipped) {
  char letter = 'E';
  // The first product has no digit for the media number, the second has a media number out of
  // range, and the third has a letter for its unit.
  for (const char* product : {"RQM________U3_Dz", "RQM________U5_D7", "RQM________UA_D0"}) {
    auto t = target();
    t->product = product;
    attach(t, letter++);
  }
  EXPECT_EQ(run(FindPlayerDrives9x, false), empty({}));
  // Shows that the search did reach the disk and turned it down for its description.
  EXPECT_TRUE(trace().contains("DeviceDesc: TAMRRQM_ RQM________U3_Dz"));
  EXPECT_FALSE(trace().contains("Got one:"));
}

// The number at the end of the Driver value decides between instances. An instance has to beat the
// best so far, which begins at 0, so a tie keeps the earlier one and number 0 cannot win. With
// 0001 at E: and 0003 without a letter, the answer is E:.
TEST_F(MeDiscovery, TheGreatestNumberedInstanceGivesTheLetter) {
  const struct {
    const char* what;
    std::vector<Instance> instances;
    const char* letter;  // none: not found
  } cases[] = {
      {"greatest", {{"DiskDrive\\0001", "E"}, {"DiskDrive\\0003", "G"}}, "G"},
      {"greatest first", {{"DiskDrive\\0003", "G"}, {"DiskDrive\\0001", "E"}}, "G"},
      {"tie keeps the first", {{"DiskDrive\\0003", "E"}, {"DiskDrive\\0003", "G"}}, "E"},
      {"zero is not above the start", {{"DiskDrive\\0000", "E"}}, nullptr},
      {"greatest without a letter", {{"DiskDrive\\0001", "E"}, {"DiskDrive\\0003", nullptr}}, "E"},
      {"short driver", {{"01", "E"}}, nullptr},
      {"missing driver", {{nullptr, "E"}}, nullptr},
      {"not digits", {{"DiskDrive\\00x1", "E"}}, nullptr},
      {"not a letter", {{"DiskDrive\\0002", "#"}}, nullptr},
      {"lower case", {{"DiskDrive\\0002", "h"}}, "H"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a device id of its own, so that instances written for an earlier case are not
    // searched again.
    const std::string id = scsiDevice("TAMRRQM_CASE" + std::to_string(n++), c.instances);
    // Reset for each case, because a failed lookup has to leave the name as it was.
    char name[3] = "?:";
    EXPECT_EQ(DriveLetterFromScsiEnum(name, id.c_str()), c.letter != nullptr) << c.what;
    // The letter is expected in upper case, as with "h", which gives "H:".
    const std::string expected = c.letter ? std::string(1, static_cast<char>(std::toupper(*c.letter))) + ":" : "?:";
    EXPECT_EQ(std::string(name), expected) << c.what;
  }
  char name[3] = "?:";
  EXPECT_FALSE(DriveLetterFromScsiEnum(name, "TAMRRQM_NONE"));
  EXPECT_TRUE(trace().contains("No key"));
}

}  // namespace
}  // namespace utilities_test
