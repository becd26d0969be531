// INF registration and the filter service, called as the setup program calls
// them: through the library's exports, checked in the INF store, the service
// manager and the registry afterwards.
#include <fstream>
#include <sstream>

#include "tests/setup/regkit_fixture.h"

namespace regkit_test {
namespace {

constexpr const char* kServices = "SYSTEM\\CurrentControlSet\\Services";
// The two differ in both date and version number, so the older one is older by either measure.
constexpr const char* kOlderInf = "[Version]\r\nDriverVer=03/01/2002,1.84.5.100\r\n";
constexpr const char* kNewerInf = "[Version]\r\nDriverVer=06/01/2003,1.84.5.139\r\n";

class InfTest : public RegkitTest {
 protected:
  InfTest() : RegkitTest(OsVersion::WinXP) {}
  // A missing file gives an empty string, so comparing with real INF text also proves that the
  // copy exists.
  std::string storeCopy(int n = 0) const {
    std::ifstream in(onC("WINDOWS\\INF\\oem" + std::to_string(n) + ".inf"), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
};

// The cases run in order on one store: the third puts the file there and the fourth fails because
// of it. Folder and name are joined as they are, so the folder must end in a backslash. The long
// folder has 254 characters, and the name's 10 bring it to 264, past MAX_PATH.
TEST_F(InfTest, RegisterCopiesOnceAndOnlyTheNamedPath) {
  auto registerInf = proc<TwoTexts>("RegisterInf");
  putFile("Setup\\player.inf", kOlderInf);
  struct Case {
    const char* folder;
    const char* name;
    LONG result;
  };
  const std::string tooLong = "C:\\" + std::string(250, 'a') + "\\";
  const Case cases[] = {
      {"C:\\Setup", "player.inf", -1},     // no separator is added: C:\Setupplayer.inf
      {tooLong.c_str(), "player.inf", -1},  // does not fit the path buffer
      {"C:\\Setup\\", "player.inf", 0},
      {"C:\\Setup\\", "player.inf", -1},  // already in the store
  };
  for (const auto& c : cases) EXPECT_EQ(registerInf(c.folder, c.name), c.result) << c.folder;
  EXPECT_EQ(storeCopy(), kOlderInf);
  // A second copy would have taken the next number, so its absence shows that the repeated call
  // added nothing.
  EXPECT_FALSE(std::filesystem::exists(onC("WINDOWS\\INF\\oem1.inf")));
}

TEST_F(InfTest, UpdateReplacesOnlyAnExistingCopyByANewerOrEqualOne) {
  auto registerInf = proc<TwoTexts>("RegisterInf");
  auto updateInf = proc<TwoTexts>("UpdateInf");
  putFile("Setup\\player.inf", kNewerInf);
  // Nothing is in the store yet, so an update has nothing to replace and must not register the
  // file instead.
  EXPECT_EQ(updateInf("C:\\Setup\\", "player.inf"), -1);
  EXPECT_FALSE(std::filesystem::exists(onC("WINDOWS\\INF\\oem0.inf")));

  ASSERT_EQ(registerInf("C:\\Setup\\", "player.inf"), 0);
  putFile("Setup\\player.inf", kOlderInf);
  EXPECT_EQ(updateInf("C:\\Setup\\", "player.inf"), -1);
  EXPECT_EQ(storeCopy(), kNewerInf);
  // The version is unchanged and only the text differs, so the new store contents show that an
  // equal version does replace the copy.
  putFile("Setup\\player.inf", std::string(kNewerInf) + "; same version, new text\r\n");
  EXPECT_EQ(updateInf("C:\\Setup\\", "player.inf"), 0);
  EXPECT_EQ(storeCopy(), std::string(kNewerInf) + "; same version, new text\r\n");
}

class ServiceTest : public RegkitTest {
 protected:
  ServiceTest() : RegkitTest(OsVersion::WinXP) {}
  static std::string serviceKey(const std::string& name) { return std::string(kServices) + "\\" + name; }
  // Writes a service straight into the registry as a boot-start driver whose ImagePath points into
  // the setup folder. `extra` comes after that line, which lets a test give another ImagePath.
  // Backslashes are doubled once for C++ and once for the registry text.
  static void seedService(const std::string& name, const std::string& extra = "") {
    seed("[HKEY_LOCAL_MACHINE\\" + serviceKey(name) + "]\n\"Type\"=dword:00000002\n\"Start\"=dword:00000000\n" +
         "\"ImagePath\"=\"C:\\\\Setup\\\\Vqfilter.sys\"\n" + extra + "\n");
  }
  // Returns 0 when the service is missing or cannot be queried; no real service state has that
  // value, since SERVICE_STOPPED is 1.
  static DWORD state(const char* name) {
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE svc = OpenServiceA(scm, name, SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    const BOOL ok = svc && QueryServiceStatus(svc, &status);
    if (svc) CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    return ok ? status.dwCurrentState : 0;
  }
  static void startService(const char* name) {
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE svc = OpenServiceA(scm, name, SERVICE_ALL_ACCESS);
    ASSERT_TRUE(StartServiceA(svc, 0, nullptr));
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
  }
};

TEST_F(ServiceTest, InstallFilterRegistersABootFilterLoadedFromItsDefaultPlace) {
  // The driver lies in the system's drivers folder, not at the path passed in. With no ImagePath
  // value the system loads it from there by the service's name, which is why the value must be
  // absent below.
  putFile("WINDOWS\\System32\\drivers\\Vqfilter.sys");
  EXPECT_EQ(proc<TwoTexts>("InstallFilter")("Vqfilter", "C:\\Setup\\Vqfilter.sys"), 0);
  const std::string key = serviceKey("Vqfilter");
  EXPECT_EQ(text(HKEY_LOCAL_MACHINE, key, "Group"), "filter");
  EXPECT_EQ(text(HKEY_LOCAL_MACHINE, key, "DisplayName"), "Vqfilter");
  EXPECT_EQ(text(HKEY_LOCAL_MACHINE, key, "ImagePath"), std::nullopt);
  EXPECT_EQ(state("Vqfilter"), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_NE(traceText().find("Driver successfully installed.\n"), std::string::npos);
}

TEST_F(ServiceTest, InstallFilterTakesOverAnExistingServiceAndKeepsARunningOne) {
  putFile("WINDOWS\\System32\\drivers\\Vqfilter.sys");
  // The seeded entry has an ImagePath into the setup folder, so its absence after the call shows
  // that the existing service was changed and not just started.
  seedService("Vqfilter");
  auto installFilter = proc<TwoTexts>("InstallFilter");
  EXPECT_EQ(installFilter("Vqfilter", "C:\\Setup\\Vqfilter.sys"), 0);
  EXPECT_EQ(text(HKEY_LOCAL_MACHINE, serviceKey("Vqfilter"), "ImagePath"), std::nullopt);
  EXPECT_EQ(state("Vqfilter"), static_cast<DWORD>(SERVICE_RUNNING));
  // Running already is installed, not a failed start to undo.
  EXPECT_EQ(installFilter("Vqfilter", "C:\\Setup\\Vqfilter.sys"), 0);
  EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, serviceKey("Vqfilter")));
}

TEST_F(ServiceTest, InstallFilterThatCannotStartLeavesNoServiceAndSaysWhy) {
  // No driver file was put in place, so the service is created, fails to start and is deleted
  // again. The caller gets the error of the start, not of the clean-up.
  EXPECT_EQ(proc<TwoTexts>("InstallFilter")("Vqfilter", "C:\\Setup\\Vqfilter.sys"), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, serviceKey("Vqfilter")));
  EXPECT_NE(traceText().find("The system cannot find the file specified."), std::string::npos);
}

TEST_F(ServiceTest, NamesAndPathsThatDoNotFitAreRefusedBeforeAnythingIsMade) {
  auto installFilter = proc<TwoTexts>("InstallFilter");
  // This path has 263 characters, more than MAX_PATH; 206 is the Win32 error for a file name that
  // is too long.
  const std::string longPath = "C:\\" + std::string(260, 'p');
  EXPECT_EQ(installFilter("VqfilterWithAVeryLongName", "C:\\Setup\\Vqfilter.sys"), ERROR_INVALID_NAME);
  EXPECT_EQ(installFilter("Vqfilter", longPath.c_str()), 206);
  EXPECT_EQ(proc<TwoTexts>("RemoveFilter")("VqfilterWithAVeryLongName", nullptr), ERROR_INVALID_NAME);
  // 24 characters: the check does not report a service it never looked at as gone.
  seedService("ABCDEFGHIJKLMNOPQRSTUVWX");
  // The result 1 means the service is not known to be gone; 0 would tell the caller that the name
  // is free.
  EXPECT_EQ(proc<OneText>("CheckServiceName")("ABCDEFGHIJKLMNOPQRSTUVWX"), 1);
  EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, serviceKey("ABCDEFGHIJKLMNOPQRSTUVWX")));
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, serviceKey("VqfilterWithAVeryLongName")));
}

TEST_F(ServiceTest, RemoveFilterDeletesOrReportsTheSystemError) {
  auto removeFilter = proc<TwoTexts>("RemoveFilter");
  // The second argument has no influence on the result; RemoveFilter shares the two-text signature
  // of InstallFilter.
  EXPECT_EQ(removeFilter("Vqfilter", "unused"), ERROR_SERVICE_DOES_NOT_EXIST);
  seedService("Vqfilter");
  EXPECT_EQ(removeFilter("Vqfilter", "unused"), 0);
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, serviceKey("Vqfilter")));
}

// A name that was not there and a service that was stopped and deleted both give 0, so only the
// trace tells them apart. The service is started first because a stopped one would not exercise
// the stop step; for that its driver file has to exist.
TEST_F(ServiceTest, CheckServiceNameStopsAndDeletes) {
  auto check = proc<OneText>("CheckServiceName");
  EXPECT_EQ(check("Nothing"), 0);
  EXPECT_NE(traceText().find("\nService not found\n"), std::string::npos);
  putFile("WINDOWS\\System32\\drivers\\Old.sys");
  seedService("Old", "\"ImagePath\"=\"System32\\\\drivers\\\\Old.sys\"\n");
  startService("Old");
  EXPECT_EQ(check("Old"), 0);
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, serviceKey("Old")));
  EXPECT_NE(traceText().find("\nService stopped"), std::string::npos);
}

class Win98ServiceTest : public RegkitTest {
 protected:
  Win98ServiceTest() : RegkitTest(OsVersion::Win98) {}
};

// Windows 98 has no service control manager, so both exports pass on the system's own "not
// implemented" error.
TEST_F(Win98ServiceTest, NoServiceManagerForTheFilter) {
  EXPECT_EQ(proc<TwoTexts>("InstallFilter")("Vqfilter", "C:\\Setup\\Vqfilter.sys"), ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(proc<TwoTexts>("RemoveFilter")("Vqfilter", nullptr), ERROR_CALL_NOT_IMPLEMENTED);
}

// On Windows 98 the name is ignored, even when null. The class key's "Class" value names a second
// key beside it, so "USBMSC" leads to the removal of Class\USBMSC with its subkey. The result is 1
// when the class key was found and 0 when it was absent.
TEST_F(Win98ServiceTest, CheckServiceNameRemovesTheUsbMscClassWhateverTheName) {
  const std::string classes = "System\\CurrentControlSet\\Services\\Class";
  const std::string usbMsc = classes + "\\{f1f6768b-1d5e-4859-b5ad-950ee6d366b7}";
  auto check = proc<OneText>("CheckServiceName");
  EXPECT_EQ(check("anything"), 0);
  seed("[HKEY_LOCAL_MACHINE\\" + usbMsc + "]\n\"Class\"=\"USBMSC\"\n\n[HKEY_LOCAL_MACHINE\\" + classes +
       "\\USBMSC\\0000]\n\n[HKEY_LOCAL_MACHINE\\" + classes + "\\DiskDrive\\0000]\n");
  EXPECT_EQ(check(nullptr), 1);
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, usbMsc));
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, classes + "\\USBMSC"));
  EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, classes + "\\DiskDrive\\0000"));
}

// With an empty class name, the path of the second key would end at the Class key itself, and
// deleting that would take along the other device classes. The DiskDrive entry stands for those
// and must survive, while the result is still 1.
TEST_F(Win98ServiceTest, AnEmptyClassNameNeverNamesTheClassTree) {
  const std::string classes = "System\\CurrentControlSet\\Services\\Class";
  seed("[HKEY_LOCAL_MACHINE\\" + classes + "\\{f1f6768b-1d5e-4859-b5ad-950ee6d366b7}]\n\"Class\"=\"\"\n\n" +
       "[HKEY_LOCAL_MACHINE\\" + classes + "\\DiskDrive\\0000]\n");
  EXPECT_EQ(proc<OneText>("CheckServiceName")("x"), 1);
  EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, classes + "\\DiskDrive\\0000"));
}

}  // namespace
}  // namespace regkit_test
