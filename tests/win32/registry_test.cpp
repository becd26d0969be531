/*
 * Checks the simulated registry through the Win32 Reg* calls, and beside them through the tree,
 * text and count functions of the win32 namespace. Small helpers create keys, set raw bytes and
 * list subkeys; the handles they return belong to the test, which closes them because open keys
 * are counted. One group covers sizes, names, enumeration, root aliases, leaks and injected
 * faults, and a parameterized group runs under six Windows versions to pin down where the NT and
 * 9x families differ. The last group saves the tree as REGEDIT4 text, loads it into a new machine
 * and feeds the loader malformed input.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/machine_fixture.h"

namespace {

using Bytes = std::vector<BYTE>;

constexpr const char* kParams = "SOFTWARE\\Tamrick\\Tamrick RQM Player\\Params";

// Copies exactly the characters of the view and adds no terminator. A test that wants one stored
// passes a length that includes it, as in string_view("C:\\A", 5) for four characters.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Creates missing parent keys too, or opens the key if it exists. It uses EXPECT because ASSERT
// cannot be used in a function that returns a value, so after a failure the caller goes on with
// whatever handle came back, initially null. The caller must close the handle.
HKEY createKey(HKEY root, const char* path) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS)
      << path;
  return key;
}

// A null or empty name sets the key's default value. The data goes in as it is, even if its length
// does not suit the type.
void setValue(HKEY key, const char* name, DWORD type, const Bytes& data) {
  EXPECT_EQ(RegSetValueExA(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())), ERROR_SUCCESS) << name;
}

// Closes the handle it opens, so it leaves the open key count unchanged. Any failure to open reads
// as "does not exist", not only a missing key.
bool keyExists(HKEY root, const char* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Stops at the first result other than success, so a refused enumeration looks like an empty key.
// The handle needs the right to enumerate subkeys where access masks are enforced.
std::vector<std::string> subkeyNames(HKEY key) {
  std::vector<std::string> names;
  char name[260];
  for (DWORD i = 0; RegEnumKeyA(key, i, name, sizeof name) == ERROR_SUCCESS; ++i) names.push_back(name);
  return names;
}

class RegistryTest : public testing_support::MachineTest {};

TEST_F(RegistryTest, QuerySizeRules) {
  HKEY params = createKey(HKEY_LOCAL_MACHINE, kParams);
  setValue(params, "Install Folder", REG_SZ, bytesOf(std::string_view("C:\\RQM", 7)));  // with its terminator
  setValue(params, "Bare", REG_SZ, bytesOf("abc"));                                     // without
  setValue(params, "File2_Tag", REG_DWORD, {2, 0, 0, 0});

  // Both start with junk so the checks prove that the call wrote them. With a null data pointer
  // the size is output only and its old value is not read as a capacity.
  DWORD type = 0xdeadbeef, size = 0xdeadbeef;
  EXPECT_EQ(RegQueryValueExA(params, "Install Folder", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, 7u);

  BYTE small[4];
  std::memset(small, 0xcc, sizeof small);
  // Size is capacity on the way in and data length on the way out, so it is set again before each
  // query.
  size = sizeof small;
  EXPECT_EQ(RegQueryValueExA(params, "Install Folder", nullptr, nullptr, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(small[0], 0xcc) << "nothing is written when the data does not fit";

  // Stored exactly as set: 3 bytes and no terminator come back.
  char text[8];
  // The filler shows where writing stopped: three bytes are replaced and the fourth is still 'x'.
  std::memset(text, 'x', sizeof text);
  size = sizeof text;
  EXPECT_EQ(RegQueryValueExA(params, "Bare", nullptr, nullptr, reinterpret_cast<LPBYTE>(text), &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(std::string(text, 4), "abcx");

  // No type buffer, no type check: a 4-byte value read as one byte fails as
  // too long, a 4-byte string read as a DWORD succeeds.
  BYTE tag = 0x77;
  size = 1;
  EXPECT_EQ(RegQueryValueExA(params, "File2_Tag", nullptr, nullptr, &tag, &size), ERROR_MORE_DATA);
  EXPECT_EQ(tag, 0x77);
  setValue(params, "TotalKiloBytesReserved", REG_SZ, bytesOf(std::string_view("123", 4)));
  DWORD reserved = 0;
  size = sizeof reserved;
  EXPECT_EQ(
      RegQueryValueExA(params, "TotalKiloBytesReserved", nullptr, nullptr, reinterpret_cast<LPBYTE>(&reserved), &size),
      ERROR_SUCCESS);
  // The characters '1', '2', '3' and the terminator are bytes 31 32 33 00, which read as a
  // little-endian DWORD give 0x00333231.
  EXPECT_EQ(reserved, 0x00333231u);

  size = sizeof reserved;
  EXPECT_EQ(
      RegQueryValueExA(params, "DefaultQuickUpdate", nullptr, nullptr, reinterpret_cast<LPBYTE>(&reserved), &size),
      ERROR_FILE_NOT_FOUND);

  // The default value is named by null or "".
  setValue(params, nullptr, REG_SZ, bytesOf(std::string_view("dflt", 5)));
  size = sizeof text;
  EXPECT_EQ(RegQueryValueExA(params, "", nullptr, &type, reinterpret_cast<LPBYTE>(text), &size), ERROR_SUCCESS);
  EXPECT_STREQ(text, "dflt");
  EXPECT_EQ(RegCloseKey(params), ERROR_SUCCESS);
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepIt) {
  HKEY params = createKey(HKEY_LOCAL_MACHINE, kParams);
  setValue(params, "Install Folder", REG_SZ, bytesOf(std::string_view("C:\\A", 5)));
  HKEY other = nullptr;
  ASSERT_EQ(
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\TAMRICK\\tamrick rqm PLAYER\\params", 0, KEY_ALL_ACCESS, &other),
      ERROR_SUCCESS);
  // Written through a second handle with another spelling, this replaces the first value instead
  // of adding one. The enumeration below finds a single entry with the old name and the new data.
  setValue(other, "INSTALL FOLDER", REG_SZ, bytesOf(std::string_view("C:\\B", 5)));

  char name[64], data[64];
  DWORD nameSize = sizeof name, dataSize = sizeof data, type = 0;
  ASSERT_EQ(RegEnumValueA(params, 0, name, &nameSize, nullptr, &type, reinterpret_cast<LPBYTE>(data), &dataSize),
            ERROR_SUCCESS);
  EXPECT_STREQ(name, "Install Folder");
  EXPECT_STREQ(data, "C:\\B");
  // The previous call stored the name's length here, so the full capacity has to be restored.
  nameSize = sizeof name;
  EXPECT_EQ(RegEnumValueA(params, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  HKEY software = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &software), ERROR_SUCCESS);
  // Classes was not made by this test and is present from the start; Tamrick came into being as a
  // parent of the params path. Opening it as TAMRICK added no second entry.
  EXPECT_EQ(subkeyNames(software), (std::vector<std::string>{"Classes", "Tamrick"}));
  for (HKEY k : {params, other, software}) EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
}

TEST_F(RegistryTest, EnumerationEndsAndReportsShortBuffers) {
  HKEY key = createKey(HKEY_LOCAL_MACHINE, "SYSTEM\\MountedDevices");
  Bytes longData(300, 0x5c);
  setValue(key, "\\DosDevices\\E:", REG_BINARY, longData);
  HKEY child = createKey(key, "A Subkey Name");
  RegCloseKey(child);

  // A value longer than the buffer: its name, type, full size and the part that fits.
  char name[259];
  BYTE data[259] = {};
  DWORD nameSize = sizeof name, dataSize = sizeof data, type = 0;
  // Unlike RegQueryValueExA, the enumeration fills the buffer before it reports ERROR_MORE_DATA:
  // of 300 bytes the first 259 arrive, so the last slot, data[258], is set.
  EXPECT_EQ(RegEnumValueA(key, 0, name, &nameSize, nullptr, &type, data, &dataSize), ERROR_MORE_DATA);
  EXPECT_STREQ(name, "\\DosDevices\\E:");
  // Lengths of names come back without the terminator, although the capacity passed in has to
  // leave room for it.
  EXPECT_EQ(nameSize, 14u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(dataSize, 300u);
  EXPECT_EQ(data[258], 0x5c);
  // Too small for the 14-character name, which gives the same error as data that does not fit.
  nameSize = 5;
  EXPECT_EQ(RegEnumValueA(key, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  nameSize = sizeof name;
  EXPECT_EQ(RegEnumValueA(key, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  char keyName[8];
  // The 13-character subkey name needs 14 bytes, and eight are offered.
  EXPECT_EQ(RegEnumKeyA(key, 0, keyName, sizeof keyName), ERROR_MORE_DATA);
  DWORD keyNameSize = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(key, 0, name, &keyNameSize, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(keyNameSize, 13u);
  EXPECT_EQ(RegEnumKeyA(key, 1, name, sizeof name), ERROR_NO_MORE_ITEMS);

  DWORD subkeys = 0, values = 0, maxValue = 0;
  EXPECT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, &maxValue,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 1u);
  EXPECT_EQ(values, 1u);
  // This is the data length of the longest value, which a caller can use to size its buffer before
  // enumerating.
  EXPECT_EQ(maxValue, 300u);
  RegCloseKey(key);
}

TEST_F(RegistryTest, ClassesRootIsSoftwareClassesAndCurrentUserIsDefaultUser) {
  // Created through one root and looked up through the other, with the letters of the id in
  // different case. The second pair goes the opposite way, so the two names must lead to one
  // shared subtree rather than to a copy.
  HKEY server = createKey(HKEY_CLASSES_ROOT, "CLSID\\{561c0287-15b7-4bd6-8f97-7b1d1f6a34a4}\\InProcServer32");
  setValue(server, nullptr, REG_SZ, bytesOf(std::string_view("vqmphook.dll", 13)));
  RegCloseKey(server);
  EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE,
                        "SOFTWARE\\Classes\\CLSID\\{561C0287-15B7-4BD6-8F97-7B1D1F6A34A4}\\InProcServer32"));
  HKEY drive = createKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\Drive\\shellex\\ContextMenuHandlers\\Menu");
  RegCloseKey(drive);
  EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, "Drive\\shellex\\ContextMenuHandlers\\Menu"));

  // The current user's tree is the .DEFAULT branch of HKEY_USERS, so a key made under one is
  // visible under the other.
  HKEY menu = createKey(HKEY_CURRENT_USER, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MenuOrder");
  RegCloseKey(menu);
  EXPECT_TRUE(keyExists(HKEY_USERS, ".DEFAULT\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MenuOrder"));
}

TEST_F(RegistryTest, CreateReportsItsDispositionAndShortFormsGiveBackTheHandle) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Enum\\SCSI", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  RegCloseKey(key);
  // Only the case of the path differs, so the existing key is opened and the disposition says so.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "ENUM\\scsi", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));

  HKEY same = nullptr;
  // An empty or null subpath returns the same handle and not a new one. The count therefore stays
  // at 1 and a single RegCloseKey is enough; closing "same" as well would close the key twice.
  EXPECT_EQ(RegOpenKeyA(key, "", &same), ERROR_SUCCESS);
  EXPECT_EQ(same, key);
  EXPECT_EQ(RegCreateKeyA(key, nullptr, &same), ERROR_SUCCESS);
  EXPECT_EQ(same, key);
  EXPECT_EQ(win32::openRegistryKeyCount(), 1u);
  RegCloseKey(key);

  // Starts non-null to show that a failed open clears the output handle.
  HKEY missing = reinterpret_cast<HKEY>(0x1234);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Enum\\USB", 0, KEY_READ, &missing), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing, nullptr);
}

TEST_F(RegistryTest, OpenKeyCountFindsLeaks) {
  EXPECT_EQ(win32::openRegistryKeyCount(), 0u);
  HKEY a = createKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\A");
  HKEY b = createKey(a, "B");
  EXPECT_EQ(win32::openRegistryKeyCount(), 2u);
  EXPECT_EQ(RegCloseKey(b), ERROR_SUCCESS);
  // A closed handle stays invalid, so closing it again is reported and does not lower the count a
  // second time.
  EXPECT_EQ(RegCloseKey(b), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(a), ERROR_SUCCESS);
  // Predefined roots can be closed without error and are not part of the count.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  EXPECT_EQ(win32::openRegistryKeyCount(), 0u);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(a, "x", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);

  // A program that ends with a key open loses it as it ends.
  auto& leaky = m().startProcess("leaky.exe", "", [](const std::string&) {
    HKEY k = nullptr;
    // Never closed by the program, which is what the check after the wait depends on.
    RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\A", 0, KEY_READ, &k);
    return 0u;
  });
  m().waitOne(leaky, std::nullopt, "leaky.exe");
  EXPECT_EQ(win32::openRegistryKeyCount(), 0u);
  // Keys closed on behalf of an ending program have their own counter. The two handles closed by
  // hand above are not in it.
  EXPECT_EQ(win32::registryKeysClosedAtExit(), 1u);
}

TEST_F(RegistryTest, FaultPointsFailOpenAndQuery) {
  HKEY params = createKey(HKEY_LOCAL_MACHINE, kParams);
  setValue(params, "DefaultQuickUpdate", REG_DWORD, {0, 0, 0, 0});
  RegCloseKey(params);

  // Armed after the setup, so creating the key and its value is not disturbed. Only the first open
  // fails, and the identical call after it succeeds.
  m().faults().arm("RegOpenKeyEx", machine::FaultPlan{.failNth = 1});
  HKEY key = reinterpret_cast<HKEY>(0x1234);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParams, 0, KEY_QUERY_VALUE, &key), ERROR_ACCESS_DENIED);
  EXPECT_EQ(key, nullptr);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParams, 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);

  m().faults().arm("RegQueryValueEx", machine::FaultPlan{.always = true});
  // A marker value: if the failed query touched the buffer, 0x77 would be gone.
  DWORD value = 0x77, size = sizeof value;
  EXPECT_EQ(RegQueryValueExA(key, "DefaultQuickUpdate", nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size),
            ERROR_CANTREAD);
  EXPECT_EQ(value, 0x77u);
  // Both opens are counted, the one that was made to fail and the one that went through.
  EXPECT_EQ(m().faults().calls("RegOpenKeyEx"), 2u);
  RegCloseKey(key);
}

TEST_F(RegistryTest, KernelFindsTheSameTreeByItsNativeName) {
  HKEY params = createKey(HKEY_LOCAL_MACHINE, kParams);
  setValue(params, "TotalKiloBytesReserved", REG_DWORD, {0, 4, 0, 0});
  RegCloseKey(params);
  auto key = win32::registry::tree().findNative("\\Registry\\Machine\\Software\\Tamrick\\Tamrick RQM Player\\Params");
  ASSERT_NE(key, nullptr);
  // The tree is searched directly, without a registry handle, and value names ignore case here as
  // well. The bytes 0, 4, 0, 0 are the DWORD 1024.
  const auto* value = key->value("totalkilobytesreserved");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(value->data, (Bytes{0, 4, 0, 0}));
  EXPECT_EQ(win32::registry::tree().findNative("\\Registry\\Machine\\Software\\Missing"), nullptr);
}

// --- what differs between the two families

struct OsCase {
  machine::OsVersion os;
  // Selects the expected results: true for the NT family, false for Windows 9x.
  bool nt;
};

// Runs each TEST_P below once per OsCase, with a machine that has the case's OS from its
// construction on.
class RegistryOsTest : public testing_support::MachineTest, public ::testing::WithParamInterface<OsCase> {
 protected:
  RegistryOsTest() : MachineTest(machine::Machine::Options{.os = GetParam().os}) {}
};

TEST_P(RegistryOsTest, DeleteKeyWithSubkeys) {
  HKEY parent = createKey(HKEY_LOCAL_MACHINE, "Enum\\USB\\VID_0C5D&PID_E701");
  // This handle and the next stay open across the deletion, so the test can see how a handle
  // behaves once its key is gone.
  HKEY instance = createKey(parent, "5&2a3b&0&1");
  HKEY control = createKey(instance, "Control");
  RegCloseKey(parent);

  // NT refuses to delete a key that still has subkeys and leaves the tree as it was, while Windows
  // 9x removes the whole branch at once.
  LONG result = RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Enum\\USB\\VID_0C5D&PID_E701");
  DWORD size = 0;
  if (GetParam().nt) {
    EXPECT_EQ(result, ERROR_ACCESS_DENIED);
    EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, "Enum\\USB\\VID_0C5D&PID_E701\\5&2a3b&0&1\\Control"));
    // Depth first works, and a handle to the deleted key knows it.
    EXPECT_EQ(RegDeleteKeyA(instance, "Control"), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryInfoKeyA(control, nullptr, nullptr, nullptr, &size, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_KEY_DELETED);
    // With Control gone, this key has no subkeys left and can go; the device key above it follows
    // for the same reason.
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Enum\\USB\\VID_0C5D&PID_E701\\5&2a3b&0&1"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Enum\\USB\\VID_0C5D&PID_E701"), ERROR_SUCCESS);
  } else {
    EXPECT_EQ(result, ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(control, "x", 0, REG_DWORD, nullptr, 0), ERROR_KEY_DELETED);
  }
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, "Enum\\USB\\VID_0C5D&PID_E701"));
  // Deleting removes the named key and what is below it, but not a parent that is left empty.
  EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, "Enum\\USB"));
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Enum\\USB\\VID_0C5D&PID_E701"), ERROR_FILE_NOT_FOUND);
  // Handles to deleted keys still count as open until they are closed.
  RegCloseKey(instance);
  RegCloseKey(control);
  EXPECT_EQ(win32::openRegistryKeyCount(), 0u);
}

TEST_P(RegistryOsTest, AccessMasksLeadingBackslashAndOrder) {
  HKEY writable = createKey(HKEY_CURRENT_USER, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer");
  // Made in an order that is not alphabetical, so sorted order and creation order give different
  // lists below.
  for (const char* name : {"zeta", "Alpha", "beta"}) RegCloseKey(createKey(writable, name));
  HKEY reading = nullptr;
  // KEY_QUERY_VALUE includes neither the right to set values nor the right to enumerate subkeys,
  // so both attempts below are refused where masks are enforced.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer", 0,
                          KEY_QUERY_VALUE, &reading),
            ERROR_SUCCESS);
  BYTE one = 1;
  // Windows 9x has no registry security and ignores the mask.
  LONG denied = GetParam().nt ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
  EXPECT_EQ(RegSetValueExA(reading, "x", 0, REG_BINARY, &one, 1), denied);
  char name[16];
  EXPECT_EQ(RegEnumKeyA(reading, 0, name, sizeof name), denied);

  // The NT family lists subkeys by name, Windows 9x as they were made.
  EXPECT_EQ(subkeyNames(writable), GetParam().nt ? (std::vector<std::string>{"Alpha", "beta", "zeta"})
                                                 : (std::vector<std::string>{"zeta", "Alpha", "beta"}));

  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "\\SOFTWARE\\Microsoft", 0, KEY_ALL_ACCESS, &key),
            GetParam().nt ? ERROR_BAD_PATHNAME : ERROR_SUCCESS);
  // NT rejects the path and leaves the handle null, so there is something to close only on Windows
  // 9x.
  if (key) RegCloseKey(key);
  RegCloseKey(reading);
  RegCloseKey(writable);
}

// The OS name becomes the test name suffix, so it has to be unique per case and made of characters
// that GoogleTest accepts in names.
INSTANTIATE_TEST_SUITE_P(
    Versions, RegistryOsTest,
    ::testing::Values(OsCase{machine::OsVersion::Win95, false}, OsCase{machine::OsVersion::Win98, false},
                      OsCase{machine::OsVersion::WinMe, false}, OsCase{machine::OsVersion::Nt4, true},
                      OsCase{machine::OsVersion::Win2000, true}, OsCase{machine::OsVersion::WinXP, true}),
    [](const auto& info) { return std::string(machine::osName(info.param.os)); });

// --- the text file

struct Stored {
  // Path below HKEY_LOCAL_MACHINE.
  const char* key;
  // Empty for the key's default value.
  const char* name;
  DWORD type;
  Bytes data;
};

// Values picked to strain the text format: strings with and without terminators, line breaks,
// quotes and backslashes in names and data, a three-byte DWORD, empty data and less common types.
// It is called once to store and once to compare, so it must return the same list each time.
std::vector<Stored> sampleValues() {
  Bytes wide(100);
  // The product is cut to one byte, so index 37 gives 259 - 256 = 3. Since 7 is odd, no two of the
  // 100 bytes are equal, and a lost or swapped byte shows up.
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<BYTE>(i * 7);
  return {
      {kParams, "Install Folder", REG_SZ, bytesOf(std::string_view("C:\\Program Files\\\"RQM\"", 23))},
      {kParams, "Bare", REG_SZ, bytesOf("no terminator")},
      {kParams, "Two lines", REG_SZ, bytesOf(std::string_view("a\r\nb", 5))},
      {kParams, "TotalKiloBytesReserved", REG_DWORD, {0x1a, 0, 0, 0}},
      {kParams, "Short dword", REG_DWORD, {1, 2, 3}},
      {kParams, "", REG_SZ, bytesOf(std::string_view("", 1))},
      {"SOFTWARE\\Tamrick\\Tamrick RQM Player\\Params\\8200", "File1_Tag", REG_BINARY, {0x50}},
      {"SOFTWARE\\Tamrick\\Tamrick RQM Player\\Params\\8200", "Empty", REG_BINARY, {}},
      {"SYSTEM\\MountedDevices", "\\DosDevices\\E:", REG_BINARY, wide},
      {"SYSTEM\\Paths", "Path \"quoted\" \\ name", REG_EXPAND_SZ, bytesOf(std::string_view("%SystemRoot%\\x", 15))},
      {"SYSTEM\\Paths", "List", REG_MULTI_SZ, bytesOf(std::string_view("one\0two\0\0", 9))},
      {"SYSTEM\\Paths", "Nothing", REG_NONE, {9}},
  };
}

TEST_F(RegistryTest, TextFileRoundTripIsExact) {
  for (const auto& s : sampleValues()) {
    HKEY key = createKey(HKEY_LOCAL_MACHINE, s.key);
    setValue(key, s.name, s.type, s.data);
    RegCloseKey(key);
  }
  // A key without values has nothing but its own header line to survive on.
  RegCloseKey(createKey(HKEY_LOCAL_MACHINE, "SYSTEM\\Empty Key"));
  // Volatile keys are not saved (Windows 9x ignores the option).
  m().setOs(machine::OsVersion::WinXP);
  HKEY scratch = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Scratch", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, &scratch, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(scratch);

  auto path = (std::filesystem::path(::testing::TempDir()) / "registry_round_trip.reg").string();
  win32::registry::saveFile(path);
  // Kept for the comparison at the end, because the tree it came from is destroyed before the
  // reload.
  std::string saved = win32::registry::saveText();
  EXPECT_TRUE(saved.starts_with("REGEDIT4\n")) << saved;
  EXPECT_NE(saved.find("\"TotalKiloBytesReserved\"=dword:0000001a\n"), std::string::npos) << saved;
  // Each backslash and each quote in the data gets a backslash in front, and the final terminator
  // is not written.
  EXPECT_NE(saved.find("\"Install Folder\"=\"C:\\\\Program Files\\\\\\\"RQM\\\"\"\n"), std::string::npos) << saved;
  // A quoted string implies a terminator, so a REG_SZ without one is written as hex(1) to come
  // back unchanged; 6e,6f is the start of "no".
  EXPECT_NE(saved.find("\"Bare\"=hex(1):6e,6f,"), std::string::npos) << saved;

  // A fresh machine.
  machine_.reset();
  // The old machine is destroyed first, so the keys found below can only have come from the file.
  machine_ = std::make_unique<machine::Machine>(options_);
  win32::registry::loadFile(path);
  for (const auto& s : sampleValues()) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, s.key, 0, KEY_READ, &key), ERROR_SUCCESS) << s.key;
    // 512 is the capacity of the buffer below and is set anew in each round, as the query
    // overwrites it with the data length.
    DWORD type = 0xdeadbeef, size = 512;
    BYTE data[512];
    ASSERT_EQ(RegQueryValueExA(key, s.name, nullptr, &type, data, &size), ERROR_SUCCESS) << s.name;
    EXPECT_EQ(type, s.type) << s.name;
    EXPECT_EQ(Bytes(data, data + size), s.data) << s.name;
    RegCloseKey(key);
  }
  EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, "SYSTEM\\Empty Key"));
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, "SYSTEM\\Scratch"));
  // Saving the loaded tree must give the same text, which also holds the order of keys and values
  // fixed.
  EXPECT_EQ(win32::registry::saveText(), saved);
  std::filesystem::remove(path);
}

TEST_F(RegistryTest, MalformedFileNamesTheLineAndChangesNothing) {
  struct Case {
    const char* text;
    int line;
  };
  const Case cases[] = {
      {"[HKEY_LOCAL_MACHINE\\X]\n", 1},
      {"REGEDIT4\n\n\"Orphan\"=\"value\"\n", 3},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\Good]\n\"a\"=dword:1\n[HKEY_LOCAL_MACHINE\\Bad\n", 4},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\Good]\n\"a\"=hex:01,zz\n", 3},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\Good]\n\"a\"=hex:01,\\\n  02,\n\"b\"=\"x\"\n", 3},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\Good]\n; note\n\"a\"=\"unterminated\n", 4},
      {"REGEDIT4\n[HKEY_DYN_DATA\\Good]\n", 2},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\Good]\n\"a\"=dword:123456789\n", 3},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\Good]\n\"a\" \"b\"\n", 3},
  };
  for (const auto& c : cases) {
    try {
      // Has to throw; reaching the next statement means that bad text was accepted.
      win32::registry::loadText(c.text, "test.reg");
      ADD_FAILURE() << "loaded: " << c.text;
    } catch (const win32::registry::FileError& e) {
      EXPECT_EQ(e.line(), c.line) << c.text << " -> " << e.what();
      EXPECT_TRUE(std::string(e.what()).starts_with("test.reg:" + std::to_string(c.line) + ": ")) << e.what();
    }
    // Several cases have a valid [Good] section before the bad line, so loading must apply nothing
    // until the whole text has been parsed. The machine is shared by all cases, so a leftover key
    // would also fail the later ones.
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, "Good")) << c.text;
  }
  // A file that cannot be opened raises the same exception type as a malformed one.
  EXPECT_THROW(win32::registry::loadFile("/nonexistent/registry.reg"), win32::registry::FileError);
}

TEST_F(RegistryTest, FlushWritesTheBoundFile) {
  auto path = (std::filesystem::path(::testing::TempDir()) / "registry_flush.reg").string();
  // Bound before the key is created; the test makes no explicit save, so the text read back must
  // come from the flush.
  win32::registry::tree().bindFile(path);
  HKEY key = createKey(HKEY_LOCAL_MACHINE, kParams);
  setValue(key, "DefaultQuickUpdate", REG_DWORD, {1, 0, 0, 0});
  // Flushing the root is enough to write a value several levels below it, even while the key is
  // still open.
  EXPECT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  EXPECT_EQ(win32::registry::tree().flushCount(), 1u);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"DefaultQuickUpdate\"=dword:00000001"), std::string::npos) << text;
  RegCloseKey(key);
  std::filesystem::remove(path);
}

}  // namespace
