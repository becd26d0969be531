// The clean-up of earlier players, from registry remnants and files that each
// test seeds as such a player leaves them, checked afterwards.
#include <filesystem>

#include "tests/setup/regkit_fixture.h"

namespace regkit_test {
namespace {

using FindCall = LONG(WINAPI*)(USHORT*, LPSTR);
using RemoveInstalledCall = LONG(WINAPI*)(DWORD, LPSTR);
using RowCall = LONG(WINAPI*)(DWORD);

// The chip maker's reference players, rows 0 and 1 of the table.
constexpr const char* kRow0Uninstall = "{8CBEE35D-B1E7-468E-A77B-FD4EEBC2EAC5}";
// The class identifier that row 0's class key and USB device carry in the tests below.
constexpr const char* kRow0Class = "{B81E9942-FD52-4E5A-A84D-9745D3E94E1D}";
constexpr const char* kRow1Uninstall = "{C190D29B-DDF6-4018-B895-8CE00CCF6B7F}";
constexpr const char* kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const char* kLegacyExt = "{343DA396-6C33-42EB-9478-C1EAF35FB908}";

// Builds one REGEDIT4 section for seed, ended by a blank line so that further sections can follow.
// The name goes in unescaped, so a backslash or quote in it would have to be escaped by the
// caller.
std::string Uninstall(const char* id, const char* name) {
  return std::string("[HKEY_LOCAL_MACHINE\\") + kUninstall + "\\" + id + "]\n\"DisplayName\"=\"" + name + "\"\n\n";
}

class LegacyXp : public RegkitTest {
 protected:
  LegacyXp() : RegkitTest(OsVersion::WinXP) {}
};

// The return value says whether a row was found, not how many: with rows 0 and 1 both installed it
// is still 1. Row 1 is seeded first, so the later answer 0 shows that the table's order decides
// and not the order of installation.
TEST_F(LegacyXp, FindReportsTheLowestInstalledRowOrNothing) {
  auto find = proc<FindCall>("FindLegacyPlayers");
  // Marker values: with nothing installed, both outputs must stay as the caller set them.
  USHORT row = 0xBEEF;
  char name[128] = "untouched";
  EXPECT_EQ(find(&row, name), 0);
  EXPECT_EQ(row, 0xBEEF);
  EXPECT_STREQ(name, "untouched");

  seed(Uninstall(kRow1Uninstall, "Velquist VQMP8210"));
  EXPECT_EQ(find(&row, name), 1);
  EXPECT_EQ(row, 1);
  EXPECT_STREQ(name, "Velquist VQMP8210");
  seed(Uninstall(kRow0Uninstall, "Velquist VQMP8200"));
  EXPECT_EQ(find(&row, name), 1);
  EXPECT_EQ(row, 0);
  EXPECT_STREQ(name, "Velquist VQMP8200");
}

// The seeded product key is the name's first word followed by the whole name, and the first word's
// key has to go as well. The same holds for folders: the install folder C:\Program
// Files\Acme\Player takes its parent Acme, with readme.txt, along.
TEST_F(LegacyXp, RemoveInstalledTakesKeysFoldersAndStartMenuEntries) {
  const std::string product = "SOFTWARE\\Acme\\Acme Player";
  const std::string menu = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MenuOrder\\Start Menu\\Programs";
  // Paths are escaped twice, once for C++ and once for REGEDIT4: four backslashes here are two in
  // the text and one in the stored value.
  seed(Uninstall(kRow0Uninstall, "Acme Player") + "[HKEY_LOCAL_MACHINE\\" + product + "\\Params]\n" +
       "\"Install Folder\"=\"C:\\\\Program Files\\\\Acme\\\\Player\"\n\"Uninstall Folder\"=\"C:\\\\AcmeSetup\"\n\n" +
       "[HKEY_LOCAL_MACHINE\\" + product + "\\1.00.000]\n\n[HKEY_LOCAL_MACHINE\\" + product + "\\Params\\8200]\n\n" +
       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Apps Paths\\Vqmp3format.exe]\n\n" +
       "[HKEY_CURRENT_USER\\" + menu + "\\Acme Player]\n\n");
  for (const char* file : {"Program Files\\Acme\\readme.txt", "Program Files\\Acme\\Player\\player.bin",
                           "AcmeSetup\\setup.exe", "WINDOWS\\Start Menu\\Programs\\Acme Player\\Acme.lnk",
                           "WINDOWS\\system32\\drivers\\tunedrv.sys", "WINDOWS\\system32\\drivers\\vqscsi.sys",
                           "WINDOWS\\system32\\vqmphook.dll", "WINDOWS\\win.ini"})
    putFile(file);
  putFile("AcmeSetup\\Keep\\kept.txt");

  char name[128] = "Acme Player";
  // 0x10000 has 0 in its low 16 bits, the width of the row that FindLegacyPlayers gives out, and
  // it is row 0's uninstall key that must go.
  EXPECT_EQ(proc<RemoveInstalledCall>("RemoveInstalledLegacyPlayer")(0x10000, name), 1);
  EXPECT_STREQ(name, "Acme Player");
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, std::string(kUninstall) + "\\" + kRow0Uninstall));
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Acme"));
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Apps Paths\\Vqmp3format.exe"));
  EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, menu + "\\Acme Player"));
  EXPECT_FALSE(std::filesystem::exists(onC("Program Files\\Acme")));
  EXPECT_FALSE(std::filesystem::exists(onC("WINDOWS\\Start Menu\\Programs\\Acme Player")));
  EXPECT_FALSE(std::filesystem::exists(onC("WINDOWS\\system32\\drivers\\tunedrv.sys")));
  EXPECT_FALSE(std::filesystem::exists(onC("WINDOWS\\system32\\vqmphook.dll")));
  // A folder with a subfolder keeps it, and itself.
  EXPECT_FALSE(std::filesystem::exists(onC("AcmeSetup\\setup.exe")));
  EXPECT_TRUE(std::filesystem::exists(onC("AcmeSetup\\Keep\\kept.txt")));
  EXPECT_TRUE(std::filesystem::exists(onC("WINDOWS\\win.ini")));
}

// Names and folders from an earlier player's registry never reach the
// Windows folder or a drive's root.
TEST_F(LegacyXp, RemoveInstalledKeepsOutOfFoldersItWasNotGiven) {
  struct Case {
    const char* product;
    const char* installFolder;
  };
  // Removing the install folder's parent, as the test above expects, would do damage here: from
  // C:\WINDOWS\system32 it leads to C:\WINDOWS, and from C:\Program Files\Acme to C:\Program
  // Files. The name is a second way out: its first word ..\WINDOWS, joined to C:\Program Files,
  // would give C:\WINDOWS.
  const Case cases[] = {
      {"..\\WINDOWS Player", "C:\\Program Files\\Acme"},
      {"Acme Player", "C:\\WINDOWS"},
      {"Acme Player", "C:\\WINDOWS\\system32"},
      {"Acme Player", "C:\\"},
      {"Acme Player", "C:\\Program Files"},
      {"Acme Player", "C:\\Program Files\\..\\WINDOWS"},
      {"Acme ..", "C:\\Program Files\\Acme"},
  };
  // The four files are written anew for each case, so a loss is reported for the case that caused
  // it and not again in the next.
  for (const auto& c : cases) {
    putFile("WINDOWS\\win.ini");
    putFile("WINDOWS\\system32\\kernel32.dll");
    putFile("boot.ini");
    putFile("Program Files\\shared.txt");
    seed(std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme\\Acme Player\\Params]\n\"Install Folder\"=\"") +
         [&] {
           std::string escaped;
           for (const char* p = c.installFolder; *p; ++p) escaped += *p == '\\' ? "\\\\" : std::string(1, *p);
           return escaped;
         }() +
         "\"\n\n");
    char name[128] = {};
    std::snprintf(name, sizeof name, "%s", c.product);
    // 1 is expected although no uninstall key is seeded and some folders must be refused, so the
    // result does not tell whether anything was deleted.
    EXPECT_EQ(proc<RemoveInstalledCall>("RemoveInstalledLegacyPlayer")(0, name), 1);
    EXPECT_TRUE(std::filesystem::exists(onC("WINDOWS\\win.ini"))) << c.product << " " << c.installFolder;
    EXPECT_TRUE(std::filesystem::exists(onC("WINDOWS\\system32\\kernel32.dll"))) << c.installFolder;
    EXPECT_TRUE(std::filesystem::exists(onC("boot.ini"))) << c.installFolder;
    EXPECT_TRUE(std::filesystem::exists(onC("Program Files\\shared.txt"))) << c.installFolder;
  }
}

TEST_F(LegacyXp, HookGoesAndTheHandlerEntryOnlyWhileItNamesIt) {
  auto removeHook = proc<NoArgs>("RemoveLegacyPlayerHook");
  const std::string handler = "Drive\\shellex\\ContextMenuHandlers\\Menu";
  const std::string approved = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
  seed(std::string("[HKEY_CLASSES_ROOT\\CLSID\\") + kLegacyExt + "\\InProcServer32]\n@=\"C:\\\\old.dll\"\n\n" +
       "[HKEY_CLASSES_ROOT\\" + handler + "]\n@=\"" + kLegacyExt + "\"\n\n[HKEY_LOCAL_MACHINE\\" + approved +
       "]\n\"" + kLegacyExt + "\"=\"old\"\n\n");
  EXPECT_EQ(removeHook(), 1);
  EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, std::string("CLSID\\") + kLegacyExt));
  EXPECT_EQ(text(HKEY_LOCAL_MACHINE, approved, kLegacyExt), std::nullopt);
  // Cleared, not deleted: text would give nullopt if the key could no longer be opened.
  EXPECT_EQ(text(HKEY_CLASSES_ROOT, handler, ""), "");

  // This identifier is the one player_cleanup_test.cpp calls kShellExt. Both extensions use the
  // same handler key, so clearing it unread would unhook the other one. The old CLSID key is
  // already gone by now, and the call still returns 1.
  seed("[HKEY_CLASSES_ROOT\\" + handler + "]\n@=\"{561C0287-15B7-4BD6-8F97-7B1D1F6A34A4}\"\n\n");
  EXPECT_EQ(removeHook(), 1);
  EXPECT_EQ(text(HKEY_CLASSES_ROOT, handler, ""), "{561C0287-15B7-4BD6-8F97-7B1D1F6A34A4}");
}

class LegacyOs : public RegkitOsTest {
 protected:
  bool nt() const { return GetParam() != OsVersion::Win98; }
};

TEST_P(LegacyOs, DriversServicesAdaptersAndClassesGo) {
  const std::string services = "SYSTEM\\CurrentControlSet\\Services";
  const std::string classRoot = nt() ? "SYSTEM\\CurrentControlSet\\Control\\Class" : services + "\\Class";
  std::string reg;
  // Only the deepest keys are listed, as their parents are created with them. Removing a service
  // therefore means removing a small tree, down to Parameters\Device.
  for (const char* key : {"Vqscsi\\Enum", "Vqscsi\\Parameters\\Device", "Vqscsi\\Parameters\\PnpInterface",
                          "Vqscsi\\Security", "Tunedrv\\Enum", "Tunedrv\\Security"})
    reg += "[HKEY_LOCAL_MACHINE\\" + services + "\\" + key + "]\n\n";
  const char* ports[] = {"VqScsi.MPD", "vqscsi.mpd", "ESDI_506.pdr"};
  for (int i = 0; i < 3; ++i)
    reg += "[HKEY_LOCAL_MACHINE\\" + services + "\\Class\\SCSIAdapter\\000" + std::to_string(i) +
           "]\n\"PortDriver\"=\"" + ports[i] + "\"\n\n";
  reg += "[HKEY_LOCAL_MACHINE\\" + classRoot + "\\" + kRow0Class + "]\n\"Class\"=\"OldPlayer\"\n\n";
  // On Windows 98 the instances lie under the name in the class key's Class value, here OldPlayer,
  // so that value has to be read before its key is deleted. On XP they lie under the class key
  // itself. The jump from 0000 to 0029 catches a search that stops at the first missing number.
  const std::string instances = nt() ? classRoot + "\\" + kRow0Class : classRoot + "\\OldPlayer";
  reg += "[HKEY_LOCAL_MACHINE\\" + instances + "\\0000]\n\n[HKEY_LOCAL_MACHINE\\" + instances + "\\0029]\n\n";
  seed(reg);

  EXPECT_EQ(proc<NoArgs>("RemoveLegacyPlayerDrivers")(), 1);
  EXPECT_EQ(keyExists(HKEY_LOCAL_MACHINE, services + "\\Vqscsi"), !nt());
  EXPECT_EQ(keyExists(HKEY_LOCAL_MACHINE, services + "\\Tunedrv"), !nt());
  // On Windows 98 this is gone, gone, kept: the first two entries name one driver in different
  // letter case, the third another driver. On XP all three stay, while the service keys above go
  // there and stay on Windows 98.
  const bool kept[] = {nt(), nt(), true};
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(keyExists(HKEY_LOCAL_MACHINE, services + "\\Class\\SCSIAdapter\\000" + std::to_string(i)), kept[i]) << i;
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, classRoot + "\\" + kRow0Class));
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, instances));
}

TEST_P(LegacyOs, RemnantsOfTheRowsDevices) {
  const std::string enumRoot = nt() ? "SYSTEM\\CurrentControlSet\\Enum" : "Enum";
  const std::string database = "SYSTEM\\CurrentControlSet\\Control\\CriticalDeviceDatabase";
  std::string reg = "[HKEY_LOCAL_MACHINE\\" + enumRoot + "\\VQMP8200\\VEN_0E8B&DEV_8200\\0]\n" +
                    "\"HardwareID\"=\"VQMP8200\\\\VEN_0E8B&DEV_8200\"\n\n" +
                    "[HKEY_LOCAL_MACHINE\\" + enumRoot + "\\SCSI\\VELQUISTVQMP8200___\\1]\n\n" +
                    "[HKEY_LOCAL_MACHINE\\" + enumRoot + "\\USB\\Vid_0E8B&Pid_8200\\1]\n\"ClassGUID\"=\"" + kRow0Class +
                    "\"\n\n[HKEY_LOCAL_MACHINE\\" + enumRoot + "\\USB\\Vid_0E8B&Pid_8210\\1]\n" +
                    "\"ClassGUID\"=\"{36FC9E60-C465-11CF-8056-444553540000}\"\n\n";
  // The database writes a device path with # for the backslash: VQMP8200\VEN_0E8B&DEV_8200 becomes
  // VQMP8200#ven_0e8b&dev_8200, and the change of letter case must not matter. The usb entry
  // carries the vendor and product ids that the tests of the current player use, and has to
  // survive.
  if (nt())
    reg += "[HKEY_LOCAL_MACHINE\\" + database + "\\VQMP8200#ven_0e8b&dev_8200]\n\n[HKEY_LOCAL_MACHINE\\" + database +
           "\\usb#vid_0c5d&pid_e701]\n\n";
  seed(reg);

  EXPECT_EQ(proc<RowCall>("RemoveLegacyPlayerRemnants")(0), 0);
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, enumRoot + "\\VQMP8200\\VEN_0E8B&DEV_8200"));
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, enumRoot + "\\USB\\Vid_0E8B&Pid_8200"));
  EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, enumRoot + "\\USB\\Vid_0E8B&Pid_8210\\1"));
  // The SCSI keys of the bus enumerator exist on Windows 95 and 98 only.
  EXPECT_EQ(keyExists(HKEY_LOCAL_MACHINE, enumRoot + "\\SCSI\\VELQUISTVQMP8200___"), nt());
  if (nt()) {
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, database + "\\VQMP8200#ven_0e8b&dev_8200"));
    EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, database + "\\usb#vid_0c5d&pid_e701"));
  }
}

TEST_P(LegacyOs, RowsWithoutAModelOrBeyondTheTableDoNothing) {
  const std::string enumRoot = nt() ? "SYSTEM\\CurrentControlSet\\Enum" : "Enum";
  seed("[HKEY_LOCAL_MACHINE\\" + enumRoot + "\\USB\\Vid_0E8B&Pid_8200\\1]\n\n");
  // These rows return 0 just as row 0 does after deleting its keys, so only the surviving key
  // shows that nothing was done. It is seeded once, so one check after the loop covers all four
  // rows.
  for (DWORD row : {2u, 37u, 38u, 0xFFFFu}) EXPECT_EQ(proc<RowCall>("RemoveLegacyPlayerRemnants")(row), 0) << row;
  EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, enumRoot + "\\USB\\Vid_0E8B&Pid_8200\\1"));
}

INSTANTIATE_TEST_SUITE_P(Os, LegacyOs, testing::Values(OsVersion::Win98, OsVersion::WinXP), OsParamName);

}  // namespace
}  // namespace regkit_test
