/*
 * Answers queries about the system version, time, string resources and the current process and
 * thread, and writes debug output to the trace. Versions and times come from the current machine,
 * so they follow its chosen system and its clock. String tables are instead shared by all machines
 * behind one mutex: registerStringTable fills them, and LoadStringA finds only what was registered
 * before it is called.
 */
#include <cstring>
#include <map>
#include <mutex>

#include "platform/machine/machine.h"
#include "win32/handles.h"
#include "win32/sysinfo.h"

namespace win32 {

namespace {

// String tables are part of each module's image, not machine state.
struct StringTables {
  std::mutex lock;
  std::map<HINSTANCE, std::map<UINT, std::string>> tables;
};
StringTables& stringTables() {
  // Built on first use, so a table can be registered even while other static objects are still
  // being initialized.
  static StringTables tables;
  return tables;
}

}  // namespace

void registerStringTable(HINSTANCE instance, const std::vector<StringResource>& table) {
  auto& all = stringTables();
  std::lock_guard guard(all.lock);
  auto& strings = all.tables[instance];
  // Registering again for the same instance merges into its table: a repeated id takes the newer
  // text and other ids stay.
  for (const auto& row : table) strings[row.id] = row.text;
}

}  // namespace win32

/* GetVersionExA (win32) */
BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation) {
  // The caller must fill in the size field first; nothing is written to a structure that declares
  // itself too small.
  if (!lpVersionInformation || lpVersionInformation->dwOSVersionInfoSize < sizeof(OSVERSIONINFOA)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto numbers = machine::osVersionNumbers(machine::Machine::current().os());
  lpVersionInformation->dwMajorVersion = numbers.major;
  lpVersionInformation->dwMinorVersion = numbers.minor;
  lpVersionInformation->dwPlatformId = numbers.nt ? VER_PLATFORM_WIN32_NT : VER_PLATFORM_WIN32_WINDOWS;
  // Windows 9x puts major and minor into the high word of the build number.
  lpVersionInformation->dwBuildNumber =
      numbers.nt ? numbers.build : (numbers.major << 24) | (numbers.minor << 16) | numbers.build;
  // An empty string here reports that no service pack is installed.
  std::memset(lpVersionInformation->szCSDVersion, 0, sizeof lpVersionInformation->szCSDVersion);
  return TRUE;
}

/* GetVersion (win32) */
DWORD WINAPI GetVersion() {
  auto numbers = machine::osVersionNumbers(machine::Machine::current().os());
  // Major goes in the low byte and minor in the next. NT 5.1 build 2600 gives 0x0A280105; on 9x
  // the top bit is set and the build left out, so 4.10 gives 0x80000A04.
  DWORD version = numbers.major | (numbers.minor << 8);
  return numbers.nt ? version | (numbers.build << 16) : version | 0x80000000u;
}

/* GetTickCount (win32) */
DWORD WINAPI GetTickCount() {
  // The cast keeps the low 32 bits, so the count wraps to zero after about 49.7 days of machine
  // time.
  return static_cast<DWORD>(machine::toMilliseconds(machine::Machine::current().now()));
}

/* GetSystemTimeAsFileTime (win32) */
void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
  // The machine boots at 2001-01-01 00:00 UTC.
  constexpr ULONGLONG kBoot = 126227808000000000ull;
  // The clock value is added unscaled, so now() has to count in FILETIME's units of 100
  // nanoseconds.
  ULONGLONG t = kBoot + machine::Machine::current().now();
  lpSystemTimeAsFileTime->dwLowDateTime = static_cast<DWORD>(t);
  lpSystemTimeAsFileTime->dwHighDateTime = static_cast<DWORD>(t >> 32);
}

/* OutputDebugStringA (win32) */
void WINAPI OutputDebugStringA(LPCSTR lpOutputString) {
  if (lpOutputString) machine::Machine::current().trace().write(lpOutputString);
}

/* LoadStringA (win32) */
int WINAPI LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax) {
  if (!lpBuffer || cchBufferMax <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto& all = win32::stringTables();
  // Held until return, because text below refers into the table and a registration could otherwise
  // change it during the copy.
  std::lock_guard guard(all.lock);
  auto table = all.tables.find(hInstance);
  if (table == all.tables.end() || !table->second.count(uID)) {
    lpBuffer[0] = '\0';
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  const std::string& text = table->second.at(uID);
  // Leaves room for the terminator: an 11-character string with a buffer of 5 copies 4 characters
  // and returns 4. Truncation is not reported as an error.
  std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(cchBufferMax - 1));
  std::memcpy(lpBuffer, text.data(), n);
  lpBuffer[n] = '\0';
  return static_cast<int>(n);
}

/* GetCurrentProcessId (win32) */
DWORD WINAPI GetCurrentProcessId() { return machine::Process::current()->id(); }

/* GetCurrentThreadId (win32) */
DWORD WINAPI GetCurrentThreadId() { return machine::Thread::current()->id(); }

/* GetCurrentProcess (win32) */
HANDLE WINAPI GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }

/* GetCurrentThread (win32) */
HANDLE WINAPI GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }
