// The kernel's registry and file services as drivers use them: the size
// protocol of value queries, relative and missing keys, UTF-16 string data,
// the OS version's own keys, synchronous file reads, the IRQL rule.
#include <wdm.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nt/kernel_checks.h"
#include "tests/support/machine_fixture.h"
#include "win32/files.h"
#include "win32/registry.h"

namespace {

namespace fs = std::filesystem;
namespace registry = win32::registry;

// Seeds a registry tree and a host folder through the user-mode side, then reads them back through
// Zw calls and checks the raw bytes that come out. Small helpers wrap the open and query calls and
// pick single fields or UTF-16 runs out of a byte buffer. The registry fixture is the base of the
// file fixture, so both kinds of test share the seeded keys and the teardown count of open Zw
// handles. A test therefore has to close what it opens before it ends.
constexpr char16_t kParams[] = u"\\Registry\\Machine\\Software\\Tamrick\\Tamrick RQM Player\\Params";

// Holds a counted string that points at the caller's text, since RtlInitUnicodeString copies no
// characters. Both the text and this object must outlive the call that uses them.
struct Name {
  explicit Name(const char16_t* text) { RtlInitUnicodeString(&string, text); }
  UNICODE_STRING string;
};

// With a null root the path must be absolute; with a root it is taken relative to that open key.
// The name and attributes are locals linked by pointers, which is enough because they are needed
// only until ZwOpenKey returns.
NTSTATUS openKey(const char16_t* path, HANDLE* key, HANDLE root = nullptr) {
  Name name(path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name.string, OBJ_CASE_INSENSITIVE, root, nullptr);
  return ZwOpenKey(key, KEY_READ, &attributes);
}

// The length is passed apart from the buffer's own size, so a test can claim less room than there
// is and then look at the bytes past the claim. It must not exceed buffer.size(), as nothing here
// checks it.
NTSTATUS queryValue(HANDLE key, const char16_t* value, KEY_VALUE_INFORMATION_CLASS kind, std::vector<UCHAR>& buffer,
                    ULONG length, ULONG* result) {
  Name name(value);
  return ZwQueryValueKey(key, &name.string, kind, buffer.data(), length, result);
}

// Copies with memcpy because a byte buffer promises no alignment for T. The caller must keep
// offset + sizeof(T) within the buffer.
template <class T>
T field(const std::vector<UCHAR>& buffer, std::size_t offset) {
  T v;
  std::memcpy(&v, buffer.data() + offset, sizeof v);
  return v;
}

// The last argument counts bytes, not characters, and must be even: 50 bytes give 25 characters.
// Terminators inside the range stay in the result, so comparisons cover them too.
std::u16string wideAt(const std::vector<UCHAR>& buffer, std::size_t offset, std::size_t bytes) {
  std::u16string s(bytes / 2, u'\0');
  std::memcpy(s.data(), buffer.data() + offset, bytes);
  return s;
}

// Copies exactly what the view counts, embedded nulls included. A stored string has a terminator
// only if the caller's length takes it in.
std::vector<BYTE> bytesOf(std::string_view text) { return std::vector<BYTE>(text.begin(), text.end()); }

class ZwTest : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    auto& tree = registry::tree();
    // Made as "SOFTWARE" while kParams says "Software", so opening it already relies on lookups
    // that ignore case.
    params_ = tree.create(tree.root(registry::Root::LocalMachine), "SOFTWARE\\Tamrick\\Tamrick RQM Player\\Params");
    DWORD reserved = 0x400;
    params_->setValue("TotalKiloBytesReserved", REG_DWORD,
                      std::span(reinterpret_cast<const BYTE*>(&reserved), sizeof reserved));
    // The length of 25 is 24 characters plus the terminator. Without it the view would stop at the
    // null and the value would be stored unterminated.
    params_->setValue("Install Folder", REG_SZ, bytesOf(std::string_view("C:\\Program Files\\Tamrick\0", 25)));
    // A subkey with a value of its own, used to test opening relative to the Params handle.
    auto model = tree.create(params_, "8210");
    DWORD number = 2;
    model->setValue("RecoveryFileNumber", REG_DWORD, std::span(reinterpret_cast<const BYTE*>(&number), sizeof number));
  }
  // A handle left open by a test shows up here as a failure of that test.
  void TearDown() override {
    EXPECT_EQ(nt::zwHandlesOutstanding(), 0u);
    MachineTest::TearDown();
  }

  // Kept so that a test can add further values without going through the kernel calls it is
  // testing.
  std::shared_ptr<registry::Key> params_;
};

// The fixed part is 12 bytes and the DWORD adds 4. Lengths 0 and 11 are too small, 12 and 15
// overflow with only the header written, and 16 succeeds. Data is never written in part: at 15 the
// three bytes that would fit stay untouched.
TEST_F(ZwTest, PartialInformationAnswersTooSmallThenOverflowThenTheData) {
  HANDLE key = nullptr;
  ASSERT_EQ(openKey(kParams, &key), STATUS_SUCCESS);
  ASSERT_NE(key, nullptr);
  // The offset of Data is the true header size. sizeof would also count the one-byte Data array
  // and its padding, giving 16 instead of 12.
  constexpr ULONG fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
  struct Case {
    ULONG length;
    NTSTATUS status;
    bool fixedWritten;
    bool dataWritten;
  } cases[] = {
      {0, STATUS_BUFFER_TOO_SMALL, false, false},
      {fixed - 1, STATUS_BUFFER_TOO_SMALL, false, false},
      {fixed, STATUS_BUFFER_OVERFLOW, true, false},
      {fixed + 3, STATUS_BUFFER_OVERFLOW, true, false},
      {fixed + 4, STATUS_SUCCESS, true, true},
      {64, STATUS_SUCCESS, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // The fill makes an unwritten ULONG read as 0xABABABAB, which tells "not written" from
    // "written as zero".
    std::vector<UCHAR> buffer(64, 0xAB);
    ULONG result = 0xdeadbeef;
    EXPECT_EQ(queryValue(key, u"totalkilobytesreserved", KeyValuePartialInformation, buffer, c.length, &result),
              c.status);
    // The full size is reported for each length, failures included, so a driver can ask once with
    // no room, allocate, and ask again.
    EXPECT_EQ(result, fixed + 4);
    EXPECT_EQ(field<ULONG>(buffer, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type)),
              c.fixedWritten ? ULONG{REG_DWORD} : 0xABABABABu);
    EXPECT_EQ(field<ULONG>(buffer, offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength)),
              c.fixedWritten ? 4u : 0xABABABABu);
    EXPECT_EQ(field<ULONG>(buffer, fixed), c.dataWritten ? 0x400u : 0xABABABABu);
  }
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
  // Closing again must fail rather than count down twice or reach some other object.
  EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE);
}

// The header is 20 bytes, the 14-character name takes 28, and the 25 characters of data take 50.
// Data therefore starts at 48 and the whole answer needs 98 bytes.
TEST_F(ZwTest, FullInformationGivesNameAndUtf16StringWithItsTerminator) {
  HANDLE key = nullptr;
  ASSERT_EQ(openKey(kParams, &key), STATUS_SUCCESS);
  const std::u16string name = u"Install Folder";
  const std::u16string data(u"C:\\Program Files\\Tamrick\0", 25);
  constexpr ULONG fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
  const ULONG dataOffset = fixed + static_cast<ULONG>(name.size() * 2);  // 48: already ULONG-aligned
  const ULONG needed = dataOffset + static_cast<ULONG>(data.size() * 2);

  std::vector<UCHAR> buffer(4096, 0xAB);
  ULONG result = 0;
  EXPECT_EQ(queryValue(key, u"Install Folder", KeyValueFullInformation, buffer, fixed - 1, &result),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(result, needed);
  EXPECT_EQ(buffer[0], 0xAB);
  // One byte short, 97 of 98, is still an overflow: the header is filled in, DataOffset included,
  // but neither name nor data follows.
  EXPECT_EQ(queryValue(key, u"Install Folder", KeyValueFullInformation, buffer, needed - 1, &result),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(result, needed);
  EXPECT_EQ(field<ULONG>(buffer, offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset)), dataOffset);
  EXPECT_EQ(field<ULONG>(buffer, offsetof(KEY_VALUE_FULL_INFORMATION, DataLength)), data.size() * 2);
  EXPECT_EQ(buffer[fixed], 0xAB);  // only the fixed part

  // Clears what the overflow call left, so the checks below see only what the successful call
  // writes.
  std::fill(buffer.begin(), buffer.end(), 0);
  ASSERT_EQ(queryValue(key, u"INSTALL FOLDER", KeyValueFullInformation, buffer, 4096, &result), STATUS_SUCCESS);
  EXPECT_EQ(result, needed);
  EXPECT_EQ(field<ULONG>(buffer, offsetof(KEY_VALUE_FULL_INFORMATION, Type)), ULONG{REG_SZ});
  EXPECT_EQ(field<ULONG>(buffer, offsetof(KEY_VALUE_FULL_INFORMATION, NameLength)), name.size() * 2);
  EXPECT_EQ(wideAt(buffer, fixed, name.size() * 2), name);  // the case it was made with
  EXPECT_EQ(wideAt(buffer, dataOffset, data.size() * 2), data);

  // The basic form carries the name but no data, so its size is 12 + 28 = 40 bytes whatever the
  // value holds.
  ASSERT_EQ(queryValue(key, u"Install Folder", KeyValueBasicInformation, buffer, 4096, &result), STATUS_SUCCESS);
  EXPECT_EQ(result, offsetof(KEY_VALUE_BASIC_INFORMATION, Name) + name.size() * 2);
  EXPECT_EQ(field<ULONG>(buffer, offsetof(KEY_VALUE_BASIC_INFORMATION, Type)), ULONG{REG_SZ});
  EXPECT_EQ(wideAt(buffer, offsetof(KEY_VALUE_BASIC_INFORMATION, Name), name.size() * 2), name);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

// Values are stored one byte per character and string types are doubled on the way out: "dcc.s"
// without a terminator gives a DataLength of 10, and none is added. Byte 0xE9 becomes U+00E9. The
// three binary bytes stay three.
TEST_F(ZwTest, StringDataIsWidenedByteForByteAndOtherDataIsNot) {
  // The strings with embedded nulls are built with explicit lengths, since a plain literal would
  // be cut at the first null.
  struct Case {
    const char* value;
    DWORD type;
    std::string stored;
    std::u16string kernel;
  } cases[] = {
      {"NoTerminator", REG_SZ, "dcc.s", u"dcc.s"},
      {"Expand", REG_EXPAND_SZ, std::string("%SystemRoot%\0", 13), std::u16string(u"%SystemRoot%\0", 13)},
      {"Multi", REG_MULTI_SZ, std::string("a\0bc\0\0", 6), std::u16string(u"a\0bc\0\0", 6)},
      {"Accent", REG_SZ, std::string("caf\xE9\0", 5), std::u16string(u"caf\u00e9\0", 5)},
      {"Binary", REG_BINARY, std::string("\x01\x02\x03", 3), std::u16string()},
  };
  for (const Case& c : cases) params_->setValue(c.value, c.type, bytesOf(c.stored));
  HANDLE key = nullptr;
  ASSERT_EQ(openKey(kParams, &key), STATUS_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<UCHAR> buffer(256, 0);
    ULONG result = 0;
    // Widening char by char is enough because the value names are plain ASCII.
    std::u16string value = std::u16string(c.value, c.value + std::strlen(c.value));
    ASSERT_EQ(queryValue(key, value.c_str(), KeyValuePartialInformation, buffer, 256, &result), STATUS_SUCCESS);
    // The length comes from the answer, not from the table, so a wrong DataLength makes the
    // comparisons below fail.
    ULONG length = field<ULONG>(buffer, offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength));
    EXPECT_EQ(field<ULONG>(buffer, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type)), c.type);
    EXPECT_EQ(result, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + length);
    const UCHAR* data = buffer.data() + offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    // Binary data is compared with the stored bytes; the table's kernel string is empty for it and
    // is not used.
    if (c.type == REG_BINARY)
      EXPECT_EQ(std::string(data, data + length), c.stored);
    else
      EXPECT_EQ(wideAt(buffer, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data), length), c.kernel);
  }
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(ZwTest, ASubkeyOpensRelativeToAnOpenKey) {
  // The third handle starts non-null so that the check after the failed open proves the call
  // cleared it.
  HANDLE params = nullptr, model = nullptr, none = reinterpret_cast<HANDLE>(1);
  ASSERT_EQ(openKey(u"\\REGISTRY\\MACHINE\\software\\TAMRICK\\tamrick rqm player\\PARAMS", &params), STATUS_SUCCESS);
  // The same path would be refused without a root, as it has no leading backslash. The parent
  // handle has to be open at this point.
  ASSERT_EQ(openKey(u"8210", &model, params), STATUS_SUCCESS);
  std::vector<UCHAR> buffer(64, 0);
  ULONG result = 0;
  ASSERT_EQ(queryValue(model, u"RecoveryFileNumber", KeyValuePartialInformation, buffer, 64, &result),
            STATUS_SUCCESS);
  EXPECT_EQ(field<ULONG>(buffer, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data)), 2u);
  EXPECT_EQ(openKey(u"8200", &none, params), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(none, nullptr);
  // A leading backslash makes the path absolute, which contradicts giving a root. The answer is a
  // syntax error even though the 8210 key exists.
  EXPECT_EQ(openKey(u"\\8210", &none, params), STATUS_OBJECT_PATH_SYNTAX_BAD);
  EXPECT_EQ(ZwClose(model), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(params), STATUS_SUCCESS);
}

// A missing last key and a missing key in the middle give the same status, and so does a path
// outside \Registry. Only the path without a leading backslash is a syntax error.
TEST_F(ZwTest, MissingKeysAndValuesAreNotFound) {
  struct Case {
    const char16_t* path;
    NTSTATUS status;
  } cases[] = {
      {u"\\Registry\\Machine\\Software\\Tamrick\\Nothing", STATUS_OBJECT_NAME_NOT_FOUND},
      {u"\\Registry\\Machine\\Software\\Nothing\\Tamrick RQM Player", STATUS_OBJECT_NAME_NOT_FOUND},
      {u"\\Device\\TAMRRQMu0", STATUS_OBJECT_NAME_NOT_FOUND},
      {u"Registry\\Machine\\Software", STATUS_OBJECT_PATH_SYNTAX_BAD},
  };
  for (const Case& c : cases) {
    HANDLE key = reinterpret_cast<HANDLE>(1);
    EXPECT_EQ(openKey(c.path, &key), c.status);
    EXPECT_EQ(key, nullptr);
  }

  HANDLE key = nullptr;
  ASSERT_EQ(openKey(kParams, &key), STATUS_SUCCESS);
  std::vector<UCHAR> buffer(64, 0xAB);
  ULONG result = 0xdeadbeef;
  EXPECT_EQ(queryValue(key, u"DefaultQuickUpdate", KeyValuePartialInformation, buffer, 64, &result),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(buffer[0], 0xAB);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
  // The value exists, so the status can only come from the closed handle.
  EXPECT_EQ(queryValue(key, u"Install Folder", KeyValuePartialInformation, buffer, 64, &result),
            STATUS_INVALID_HANDLE);
}

// Each plan fails one call: the first open is refused and the next, with the same arguments,
// succeeds.
TEST_F(ZwTest, ARegistryFaultPointFailsTheCall) {
  m().faults().arm("ZwOpenKey", machine::FaultPlan{.failNth = 1});
  HANDLE key = nullptr;
  EXPECT_EQ(openKey(kParams, &key), STATUS_ACCESS_DENIED);
  ASSERT_EQ(openKey(kParams, &key), STATUS_SUCCESS);
  // Armed only after the key is open, so the query is the call that fails. The value exists and
  // the buffer has room, which leaves the fault as the only cause.
  m().faults().arm("ZwQueryValueKey", machine::FaultPlan{.failNth = 1});
  std::vector<UCHAR> buffer(64, 0xAB);
  ULONG result = 0;
  EXPECT_EQ(queryValue(key, u"Install Folder", KeyValuePartialInformation, buffer, 64, &result),
            STATUS_REGISTRY_IO_FAILED);
  EXPECT_EQ(buffer[0], 0xAB);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

// The driver kit decides the Windows 9x flag by where "Class" lives.
class ZwOsKeysTest : public testing_support::MachineTest,
                     public ::testing::WithParamInterface<machine::OsVersion> {
 protected:
  void SetUp() override {
    // Has to be set before the base SetUp, which would otherwise run without the version under
    // test.
    options_.os = GetParam();
    MachineTest::SetUp();
  }
};

// Exactly one of the two opens should succeed on each version, and the statuses are compared only
// after both were tried. That is why each close depends on a non-null handle.
TEST_P(ZwOsKeysTest, ClassLivesUnderServicesOn9xAndUnderControlOnNt) {
  bool ntFamily = machine::isNtFamily(GetParam());
  HANDLE key = nullptr;
  NTSTATUS control = openKey(u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class", &key);
  if (key) {
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
  }
  // Cleared so that a handle from the first open cannot be closed a second time below.
  key = nullptr;
  NTSTATUS services = openKey(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Class", &key);
  if (key) {
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
  }
  EXPECT_EQ(control, ntFamily ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(services, ntFamily ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_SUCCESS);
  // User mode sees the same tree.
  HKEY user = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, ntFamily ? "SYSTEM\\CurrentControlSet\\Control\\Class"
                                                       : "System\\CurrentControlSet\\Services\\Class",
                          0, KEY_READ, &user),
            ERROR_SUCCESS);
  if (user) RegCloseKey(user);
  // This fixture does not derive from ZwTest, so the handle count is checked here instead of in
  // teardown.
  EXPECT_EQ(nt::zwHandlesOutstanding(), 0u);
}

// The generator turns each version into the test's name suffix; GoogleTest needs these to be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(EachOs, ZwOsKeysTest,
                         ::testing::Values(machine::OsVersion::Win95, machine::OsVersion::Win98,
                                           machine::OsVersion::WinMe, machine::OsVersion::Nt4,
                                           machine::OsVersion::Win2000, machine::OsVersion::WinXP),
                         [](const auto& info) { return std::string(machine::osName(info.param)); });

// C: is a host folder holding the install folder, fresh for each test.
class ZwFileTest : public ZwTest {
 protected:
  void SetUp() override {
    ZwTest::SetUp();
    // The process id and test name keep test processes running at the same time out of each
    // other's folders.
    root_ = fs::temp_directory_path() / ("rqm-zw-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removes what an interrupted run with the same process id may have left behind.
    fs::remove_all(root_);
    fs::create_directories(root_ / "Program Files" / "Tamrick");
    win32::files::mapDrive('C', root_, DRIVE_FIXED);
    // At 5000 bytes the file is larger than one 4 KB cluster and no multiple of it, so end of file
    // and allocation size differ.
    content_.resize(5000);
    // The alphabet repeats every 26 bytes, so a read from a wrong offset usually shows. Offset
    // 3000 holds 'K', as 3000 % 26 is 10.
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('A' + i % 26);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a test opens the file.
    std::ofstream(root_ / "Program Files" / "Tamrick" / "dcc.s", std::ios::binary) << content_;
  }
  // The host folder goes last, after the open files have been counted and the base fixture has
  // finished.
  void TearDown() override {
    EXPECT_EQ(win32::files::openFileCount(), 0u);
    ZwTest::TearDown();
    fs::remove_all(root_);
  }

  // FILE_OPEN never creates a file, so a missing one is an error. The synchronous option makes the
  // file object keep a current position, which reads without an offset depend on. The
  // non-directory option turns opening a folder into an error. A share of 0 asks for exclusive
  // use.
  NTSTATUS open(const char16_t* path, HANDLE* file, IO_STATUS_BLOCK* io, ULONG share = FILE_SHARE_READ) {
    Name name(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name.string, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    return ZwCreateFile(file, GENERIC_READ, &attributes, io, nullptr, FILE_ATTRIBUTE_NORMAL, share, FILE_OPEN,
                        FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
  }

  fs::path root_;
  std::string content_;
};

// The first read takes bytes 0 to 2999, the second asks for 3000 and succeeds with the 2000 left,
// and the third starts at 5000 and gets end of file. A short read is thus a success, and only a
// read that yields nothing reports the end.
TEST_F(ZwFileTest, AFileReadsInTwoPiecesWithItsSizesAndPosition) {
  HANDLE file = nullptr;
  IO_STATUS_BLOCK io{};
  ASSERT_EQ(open(u"\\DosDevices\\C:\\PROGRAM FILES\\tamrick\\DCC.S", &file, &io), STATUS_SUCCESS);
  EXPECT_EQ(io.Information, ULONG_PTR{FILE_OPENED});

  FILE_STANDARD_INFORMATION standard{};
  ASSERT_EQ(ZwQueryInformationFile(file, &io, &standard, sizeof standard, FileStandardInformation), STATUS_SUCCESS);
  EXPECT_EQ(io.Information, sizeof standard);
  EXPECT_EQ(standard.EndOfFile.QuadPart, 5000);
  EXPECT_EQ(standard.AllocationSize.QuadPart, 8192);  // two 4 KB clusters
  EXPECT_FALSE(standard.Directory);
  // A length one byte short is refused outright, unlike registry queries, which report an overflow
  // and fill in the header.
  EXPECT_EQ(ZwQueryInformationFile(file, &io, &standard, sizeof standard - 1, FileStandardInformation),
            STATUS_INFO_LENGTH_MISMATCH);

  std::string text(3000, '\0');
  LARGE_INTEGER start;
  start.QuadPart = 0;
  ASSERT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &io, text.data(), 3000, &start, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(io.Information, 3000u);
  EXPECT_EQ(text, content_.substr(0, 3000));
  // From the current position; the rest is shorter than asked for.
  ASSERT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &io, text.data(), 3000, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(io.Information, 2000u);
  EXPECT_EQ(text.substr(0, 2000), content_.substr(3000));

  FILE_POSITION_INFORMATION position{};
  ASSERT_EQ(ZwQueryInformationFile(file, &io, &position, sizeof position, FilePositionInformation), STATUS_SUCCESS);
  EXPECT_EQ(position.CurrentByteOffset.QuadPart, 5000);
  // An odd value set beforehand, so the zero below shows that the failing read wrote the status
  // block.
  io.Information = 77;
  EXPECT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &io, text.data(), 3000, nullptr, nullptr), STATUS_END_OF_FILE);
  EXPECT_EQ(io.Status, STATUS_END_OF_FILE);
  EXPECT_EQ(io.Information, 0u);
  EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);
}

TEST_F(ZwFileTest, MissingFilesAndFoldersAreTold) {
  struct Case {
    const char16_t* path;
    NTSTATUS status;
  } cases[] = {
      {u"\\??\\C:\\Program Files\\Tamrick\\dcc_8210.s", STATUS_OBJECT_NAME_NOT_FOUND},
      {u"\\??\\C:\\Program Files\\Nobody\\dcc.s", STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\??\\Q:\\dcc.s", STATUS_OBJECT_PATH_NOT_FOUND},
      {u"C:\\Program Files\\Tamrick\\dcc.s", STATUS_OBJECT_PATH_SYNTAX_BAD},
      {u"\\??\\C:\\Program Files\\Tamrick", STATUS_FILE_IS_A_DIRECTORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
    HANDLE file = reinterpret_cast<HANDLE>(1);
    IO_STATUS_BLOCK io{};
    EXPECT_EQ(open(c.path, &file, &io), c.status);
    EXPECT_EQ(file, nullptr);
  }
}

TEST_F(ZwFileTest, KernelOpensTakePartInShareChecks) {
  HANDLE file = nullptr;
  IO_STATUS_BLOCK io{};
  ASSERT_EQ(open(u"\\??\\C:\\Program Files\\Tamrick\\dcc.s", &file, &io), STATUS_SUCCESS);
  // A known value first, so the sharing error read afterwards must come from CreateFileA.
  SetLastError(0xdeadbeef);
  EXPECT_EQ(CreateFileA("C:\\Program Files\\Tamrick\\dcc.s", GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_SHARING_VIOLATION});
  HANDLE second = nullptr;
  // The new open asks only to read, which the first handle allows, but a share of 0 conflicts with
  // the reader already there. The check works in both directions.
  EXPECT_EQ(open(u"\\??\\C:\\Program Files\\Tamrick\\dcc.s", &second, &io, 0), STATUS_SHARING_VIOLATION);
  // A key handle is no file.
  FILE_POSITION_INFORMATION position{};
  HANDLE key = nullptr;
  ASSERT_EQ(openKey(kParams, &key), STATUS_SUCCESS);
  // The handle is valid but of the wrong kind, so the status is a type mismatch and not an invalid
  // handle.
  EXPECT_EQ(ZwQueryInformationFile(key, &io, &position, sizeof position, FilePositionInformation),
            STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);
}

TEST_F(ZwFileTest, AReadFaultPointFailsTheRead) {
  HANDLE file = nullptr;
  IO_STATUS_BLOCK io{};
  ASSERT_EQ(open(u"\\??\\C:\\Program Files\\Tamrick\\dcc.s", &file, &io), STATUS_SUCCESS);
  m().faults().arm("ZwReadFile", machine::FaultPlan{.failNth = 1});
  char buffer[16];
  LARGE_INTEGER start;
  start.QuadPart = 0;
  EXPECT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &io, buffer, sizeof buffer, &start, nullptr),
            STATUS_IO_DEVICE_ERROR);
  // The successful open left FILE_OPENED, which is 1, in this field, so zero means the failed read
  // reset it.
  EXPECT_EQ(io.Information, 0u);
  EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);
}

TEST_F(ZwFileTest, ZwCallsAtDispatchLevelAreCaughtAndRefused) {
  // Lets a failed check be recorded and the call return, so that both calls can be examined.
  nt::setAbortOnKernelCheck(false);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  HANDLE key = reinterpret_cast<HANDLE>(1);
  NTSTATUS openedKey = openKey(kParams, &key);
  HANDLE file = reinterpret_cast<HANDLE>(1);
  IO_STATUS_BLOCK io{};
  NTSTATUS openedFile = open(u"\\??\\C:\\Program Files\\Tamrick\\dcc.s", &file, &io);
  // Results are only collected at the raised level and compared after lowering it, so the
  // expectations run at the level the test began with.
  KeLowerIrql(old);
  EXPECT_EQ(openedKey, STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(openedFile, STATUS_INVALID_DEVICE_STATE);
  // One entry per refused call, in call order. The refused calls leave nothing to close, which the
  // counts in teardown confirm.
  EXPECT_EQ(nt::kernelCheckFailures(),
            (std::vector<std::string>{"ZwOpenKey: called at DISPATCH_LEVEL, allowed up to PASSIVE_LEVEL",
                                      "ZwCreateFile: called at DISPATCH_LEVEL, allowed up to PASSIVE_LEVEL"}));
  EXPECT_TRUE(m().trace().contains("*** KERNEL CHECK: ZwOpenKey: called at DISPATCH_LEVEL"));
}

}  // namespace
