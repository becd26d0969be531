/*
 * Gives each test a simulated machine whose drive C: is a fresh temporary folder, with the library
 * under test loaded on it. SetUp maps the folder and registers the library before loading it;
 * TearDown frees the library while the machine still stands and deletes the folder last. In
 * between, tests seed registry text and files, call the library, and read back keys, files and the
 * trace.
 */
#include "tests/setup/regkit_fixture.h"

#include <unistd.h>

#include <fstream>

#include "setup/regkit/regkit.h"
#include "win32/registry.h"

namespace regkit_test {

namespace fs = std::filesystem;

const char* OsName(OsVersion os) {
  switch (os) {
    case OsVersion::Win95: return "Win95";
    case OsVersion::Win98: return "Win98";
    case OsVersion::WinMe: return "WinMe";
    case OsVersion::Nt4: return "Nt4";
    case OsVersion::Win2000: return "Win2000";
    case OsVersion::WinXP: return "WinXP";
  }
  return "?";
}

std::string OsParamName(const testing::TestParamInfo<OsVersion>& info) { return OsName(info.param); }

void RegkitTest::SetUp() {
  MachineTest::SetUp();
  const auto* test = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "-" + test->name();
  // Names of parameterized tests hold slashes, as in Os/LegacyOs, which would make nested folders
  // instead of one.
  for (char& c : name)
    if (c == '/') c = '-';
  root_ = fs::temp_directory_path() / ("rqm-regkit-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(root_);
  fs::create_directories(root_ / "WINDOWS" / "System32" / "drivers");
  win32::files::mapDrive('C', root_, DRIVE_FIXED);
  RegisterRegkit();
  library_ = LoadLibraryA("C:\\Setup\\Regkit.dll");
  ASSERT_NE(library_, nullptr);
}

void RegkitTest::TearDown() {
  // TearDown also runs after a failed SetUp, when library_ can be null.
  if (library_) FreeLibrary(library_);
  MachineTest::TearDown();
  fs::remove_all(root_);
}

void RegkitTest::seed(const std::string& sections) { win32::registry::loadText("REGEDIT4\n\n" + sections, "test"); }

bool RegkitTest::keyExists(HKEY root, const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// nullopt stands alike for a missing key, a missing value and one over 511 bytes. The spare zero
// byte ends the string even if the stored data has no terminator.
std::optional<std::string> RegkitTest::text(HKEY root, const std::string& path, const char* value) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  char data[512] = {};
  DWORD size = sizeof data - 1;
  const LONG status = RegQueryValueExA(key, value, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return std::nullopt;
  return std::string(data);
}

fs::path RegkitTest::onC(const std::string& relative) const {
  std::string local = relative;
  for (char& c : local)
    if (c == '\\') c = '/';
  return root_ / local;
}

void RegkitTest::putFile(const std::string& relative, const std::string& contents) const {
  fs::create_directories(onC(relative).parent_path());
  std::ofstream(onC(relative), std::ios::binary) << contents;
}

// The newline after each line lets a test search for the end of a message, as with Found.
std::string RegkitTest::traceText() const {
  std::string all;
  for (const auto& line : machine_->trace().lines()) all += line + "\n";
  return all;
}

}  // namespace regkit_test
