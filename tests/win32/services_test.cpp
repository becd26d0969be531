// The service manager over the Services keys, the system's message texts and
// the INF store, on a machine whose C: holds a Windows folder.
#include <windows.h>
#include <setupapi.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/support/machine_fixture.h"

namespace {

namespace fs = std::filesystem;
using machine::OsVersion;

// Relative to HKEY_LOCAL_MACHINE; a service's own key is this path, a backslash and the service
// name.
constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

// Each test gets its own empty host directory mapped as C:, so files, services and INF copies from
// one test cannot decide the result of another.
class ServicesTest : public testing_support::MachineTest {
 protected:
  // The default argument lets gtest build the fixture with no arguments, while a derived fixture
  // can pick another system for the same disk layout.
  explicit ServicesTest(OsVersion os = OsVersion::WinXP) : MachineTest(machine::Machine::Options{0, os, false}) {}
  void SetUp() override {
    MachineTest::SetUp();
    // The process id and the test name go into the path so that test processes running side by
    // side do not delete each other's disk.
    root_ = fs::temp_directory_path() / ("rqm-svc-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // TearDown does not run when a process dies, so a directory left under the same name is
    // cleared before the new tree is built.
    fs::remove_all(root_);
    fs::create_directories(root_ / "WINDOWS" / "System32" / "drivers");
    win32::files::mapDrive('C', root_, DRIVE_FIXED);
  }
  // The order mirrors SetUp: the machine is taken down first, and only then is the directory
  // behind its C: deleted.
  void TearDown() override {
    MachineTest::TearDown();
    fs::remove_all(root_);
  }
  // Binary mode keeps the bytes as given, including "\r\n". An existing file is replaced, which
  // the INF test uses to change its source. The parent directory must exist already, since the
  // stream creates none. The temporary stream closes at the end of the statement, so the text is
  // on disk before the next call.
  void putFile(const std::string& relative, const std::string& text) {
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }
  // A failure of any kind counts as "not there", not just a missing key. The handle is closed
  // again so that the probe itself keeps nothing open.
  static bool keyExists(const std::string& path) {
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
  }
  // The name doubles as the display name, which the display name test relies on. The default image
  // path names a file the fixture does not make, so creating a service must work without its
  // image. The caller closes the returned handle.
  static SC_HANDLE create(SC_HANDLE manager, const char* name, const char* path = "C:\\drv\\x.sys") {
    return CreateServiceA(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_FILE_SYSTEM_DRIVER, SERVICE_BOOT_START,
                          SERVICE_ERROR_NORMAL, path, "filter", nullptr, nullptr, nullptr, nullptr);
  }
  fs::path root_;
};

class Win98Services : public ServicesTest {
 protected:
  Win98Services() : ServicesTest(OsVersion::Win98) {}
};

TEST_F(Win98Services, HaveNoServiceManager) {
  // The last error is first set to a value none of the checks expect, so the check after the call
  // proves that the call itself set the code. The other failure checks do the same.
  SetLastError(0xdeadbeef);
  EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
}

TEST_F(ServicesTest, CreateWritesTheServiceKeyAndASecondCreateFindsItThere) {
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  SC_HANDLE svc = create(scm, "Vqfilter");
  ASSERT_NE(svc, nullptr);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Vqfilter", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  // SERVICE_BOOT_START is 0, so start begins at 9; a query that wrote nothing would otherwise
  // pass. Type can begin at 0 because the expected driver type is not 0.
  DWORD type = 0, start = 9, size = 4;
  EXPECT_EQ(RegQueryValueExA(key, "Type", nullptr, nullptr, reinterpret_cast<BYTE*>(&type), &size), ERROR_SUCCESS);
  // The size is both input and output, so it is set again before each query.
  size = 4;
  EXPECT_EQ(RegQueryValueExA(key, "Start", nullptr, nullptr, reinterpret_cast<BYTE*>(&start), &size), ERROR_SUCCESS);
  char group[16] = {};
  size = sizeof group;
  EXPECT_EQ(RegQueryValueExA(key, "Group", nullptr, nullptr, reinterpret_cast<BYTE*>(group), &size), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(type, static_cast<DWORD>(SERVICE_FILE_SYSTEM_DRIVER));
  EXPECT_EQ(start, static_cast<DWORD>(SERVICE_BOOT_START));
  EXPECT_STREQ(group, "filter");

  SetLastError(0xdeadbeef);
  // Only the case differs from the first name, so this shows that service names are compared
  // without regard to case.
  EXPECT_EQ(create(scm, "VQFILTER"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
}

TEST_F(ServicesTest, DeleteTakesTheKeyWhenTheLastHandleCloses) {
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE a = create(scm, "Vqfilter");
  // A second handle to the same service, opened in lower case. The test needs two, because removal
  // waits for the last one.
  SC_HANDLE b = OpenServiceA(scm, "vqfilter", SERVICE_ALL_ACCESS);
  ASSERT_NE(b, nullptr);
  // Deleting only marks the service. The mark belongs to the service and not to the handle, so the
  // attempt through b then fails although b never asked before.
  ASSERT_TRUE(DeleteService(a));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeleteService(b));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  CloseServiceHandle(a);
  // One handle is still open here, so the key has to survive the first close; it goes with the
  // close of b.
  EXPECT_TRUE(keyExists(std::string(kServicesKey) + "\\Vqfilter"));
  CloseServiceHandle(b);
  EXPECT_FALSE(keyExists(std::string(kServicesKey) + "\\Vqfilter"));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(OpenServiceA(scm, "Vqfilter", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  CloseServiceHandle(scm);
}

TEST_F(ServicesTest, ADriverStartsOnlyWhenItsImageIsThereAndStopsOnce) {
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  // Without "ImagePath": System32\drivers\<name>.sys in the Windows folder.
  HKEY key = nullptr;
  SC_HANDLE svc = create(scm, "Vqfilter");
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Vqfilter", 0, KEY_ALL_ACCESS,
                          &key),
            ERROR_SUCCESS);
  // Creating the service stored "C:\\drv\\x.sys" as its image. Removing the value forces the start
  // to fall back on the default location, where no file exists yet.
  ASSERT_EQ(RegDeleteValueA(key, "ImagePath"), ERROR_SUCCESS);
  RegCloseKey(key);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(StartServiceA(svc, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  putFile("WINDOWS/System32/drivers/Vqfilter.sys", "driver");
  // The same handle now succeeds, so the image is looked for at each start and the earlier failure
  // leaves no lasting state.
  ASSERT_TRUE(StartServiceA(svc, 0, nullptr));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(StartServiceA(svc, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));

  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  SetLastError(0xdeadbeef);
  // The stop above already took the service out of the running state, so a second stop is an error
  // and not a silent success.
  EXPECT_FALSE(ControlService(svc, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
}

TEST_F(ServicesTest, RightsAreCheckedOnEachHandle) {
  SC_HANDLE all = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  // Closing the handle at once does not remove the service, since nothing marked it for deletion;
  // it is opened again below.
  CloseServiceHandle(create(all, "Vqfilter"));
  // Read access is enough to open an existing service through this handle but not to create one.
  SC_HANDLE reader = OpenSCManagerA(nullptr, nullptr, GENERIC_READ);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(create(reader, "Other"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  SC_HANDLE query = OpenServiceA(reader, "Vqfilter", SERVICE_QUERY_STATUS);
  ASSERT_NE(query, nullptr);
  SetLastError(0xdeadbeef);
  // The handle was opened for status queries alone. What counts is the access asked for at
  // opening, not what the caller could have obtained.
  EXPECT_FALSE(DeleteService(query));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseServiceHandle(query);
  CloseServiceHandle(reader);
  CloseServiceHandle(all);
}

TEST_F(ServicesTest, DisplayNameFollowsTheSizeProtocol) {
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  CloseServiceHandle(create(scm, "Vqfilter"));
  char name[128] = {};
  // "Vqfilter" has 8 characters and needs 9 bytes with its terminator, so 4 is too small. The call
  // reports 8: the needed length leaves the terminator out.
  DWORD size = 4;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(GetServiceDisplayNameA(scm, "Vqfilter", name, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(size, 8u);
  // The failed call changed the size, so the full capacity is given again.
  size = sizeof name;
  ASSERT_TRUE(GetServiceDisplayNameA(scm, "Vqfilter", name, &size));
  EXPECT_STREQ(name, "Vqfilter");
  size = sizeof name;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(GetServiceDisplayNameA(scm, "Nothing", name, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  CloseServiceHandle(scm);
}

TEST_F(ServicesTest, SystemMessagesFitTheBufferOrFail) {
  char text[64] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           ERROR_SERVICE_EXISTS, 0, text, sizeof text, nullptr);
  EXPECT_STREQ(text, "The specified service already exists.\r\n");
  // The returned length leaves out the terminator but includes the closing "\r\n": 39 here.
  EXPECT_EQ(n, std::strlen(text));
  SetLastError(0xdeadbeef);
  // Ten bytes cannot hold the 39 characters and the terminator. The call fails as a whole with 0
  // instead of returning a shortened text.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_SERVICE_EXISTS, 0, text, 10, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x7777, 0, text, sizeof text, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
}

// The INF store: each style against an empty store and one holding a copy.
TEST_F(ServicesTest, OemInfCopyStyles) {
  fs::create_directories(root_ / "Setup");
  putFile("Setup/player.inf", "[Version]\r\nDriverVer=01/02/2003,1.84.5.139\r\n");
  const char* src = "C:\\Setup\\player.inf";
  SetLastError(0xdeadbeef);
  // Replace-only needs a copy to replace. The store is empty, so the call fails and, as the next
  // check shows, must not leave a new file behind.
  EXPECT_FALSE(SetupCopyOEMInfA(src, "C:\\Setup\\", SPOST_PATH, SP_COPY_REPLACEONLY | SP_COPY_NEWER_OR_EQUAL, nullptr,
                                0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(fs::exists(root_ / "WINDOWS" / "INF" / "oem0.inf"));

  char dest[MAX_PATH] = {};
  // The first copy into an empty store gets number 0, and dest receives its full path on C:.
  ASSERT_TRUE(SetupCopyOEMInfA(src, "C:\\Setup\\", SPOST_PATH, SP_COPY_NOOVERWRITE, dest, sizeof dest, nullptr,
                               nullptr));
  EXPECT_STREQ(dest, "C:\\WINDOWS\\INF\\oem0.inf");
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(SetupCopyOEMInfA(src, "C:\\Setup\\", SPOST_PATH, SP_COPY_NOOVERWRITE, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));

  // An older source does not replace; a newer one replaces the same copy.
  putFile("Setup/player.inf", "[Version]\r\nDriverVer=01/02/2001,1.0.0.0\r\n");
  SetLastError(0xdeadbeef);
  // The stored copy is dated 2003 and the source now 2001, so the newer-or-equal condition refuses
  // it. The error is "exists" and not "not found": the stored copy is recognised although the two
  // texts differ.
  EXPECT_FALSE(SetupCopyOEMInfA(src, "C:\\Setup\\", SPOST_PATH, SP_COPY_REPLACEONLY | SP_COPY_NEWER_OR_EQUAL, nullptr,
                                0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  // Both the date and the version are higher than in the stored copy, so this step does not show
  // which of them decides.
  putFile("Setup/player.inf", "[Version]\r\nDriverVer=01/02/2004,1.84.6.0\r\n");
  ASSERT_TRUE(SetupCopyOEMInfA(src, "C:\\Setup\\", SPOST_PATH, SP_COPY_REPLACEONLY | SP_COPY_NEWER_OR_EQUAL, dest,
                               sizeof dest, nullptr, nullptr));
  EXPECT_STREQ(dest, "C:\\WINDOWS\\INF\\oem0.inf");
  std::ifstream copy(root_ / "WINDOWS" / "INF" / "oem0.inf");
  std::string line;
  std::getline(copy, line);
  // The first read takes "[Version]" and this one the DriverVer line. getline strips only "\n", so
  // the "\r" stays in the expected text and shows that the copy kept its line ends.
  std::getline(copy, line);
  EXPECT_EQ(line, "DriverVer=01/02/2004,1.84.6.0\r");
}

}  // namespace
