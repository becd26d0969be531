// SetupAPI's INF store: the OEM copies in the Windows folder's "INF" folder.
#include <setupapi.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>

#include "win32/errors.h"
#include "win32/files.h"
#include "win32/handles.h"

namespace {

std::string upper(std::string s) {
  // The cast to unsigned char matters because toupper is undefined for negative values, which
  // bytes above 0x7F would be where char is signed.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Returns nullopt when the file cannot be opened, while an empty file gives an empty string, so a
// caller can tell the two apart.
std::optional<std::string> readFile(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string data;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(h, chunk, sizeof chunk, &got, nullptr) && got) data.append(chunk, got);
  CloseHandle(h);
  return data;
}

bool writeFile(const std::string& path, const std::string& data) {
  // CREATE_ALWAYS truncates an existing file, so a shorter text written over a longer copy leaves
  // no old tail behind.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD put = 0;
  const BOOL ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &put, nullptr);
  CloseHandle(h);
  return ok && put == data.size();
}

std::string lastPart(const std::string& path) {
  // The colon counts as a separator too, so "C:a.inf" gives "a.inf" just as "C:\dir\a.inf" does.
  auto slash = path.find_last_of("\\/:");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// [Version] DriverVer=mm/dd/yyyy[,a.b.c.d], as (yyyy, mm, dd, a, b, c, d);
// none is older than any.
using DriverVer = std::tuple<unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned>;
// Scans line by line for the first DriverVer entry inside [Version], with blanks removed and case
// ignored. "DriverVer = 07/01/2001, 5.1.2600.0" is compacted to "DriverVer=07/01/2001,5.1.2600.0"
// and gives (2001, 7, 1, 5, 1, 2600, 0). Putting the year first makes the tuple's own comparison
// chronological, with the version numbers deciding between equal dates.
DriverVer driverVerOf(const std::string& inf) {
  bool inVersion = false;
  std::size_t at = 0;
  while (at < inf.size()) {
    std::size_t end = inf.find('\n', at);
    if (end == std::string::npos) end = inf.size();
    std::string line = inf.substr(at, end - at);
    at = end + 1;
    std::string compact;
    for (char c : line)
      if (c != ' ' && c != '\t' && c != '\r') compact += c;
    if (compact.empty() || compact[0] == ';') continue;
    if (compact[0] == '[') {
      inVersion = upper(compact) == "[VERSION]";
      continue;
    }
    if (!inVersion || upper(compact.substr(0, 10)) != "DRIVERVER=") continue;
    unsigned mm = 0, dd = 0, yy = 0, a = 0, b = 0, c = 0, d = 0;
    // The offset 10 skips "DRIVERVER=". When the text stops early, sscanf leaves the remaining
    // numbers at zero, so a date without a version compares as 0.0.0.0.
    std::sscanf(compact.c_str() + 10, "%u/%u/%u,%u.%u.%u.%u", &mm, &dd, &yy, &a, &b, &c, &d);
    return {yy, mm, dd, a, b, c, d};
  }
  return {};
}

// Returns BOOL so that a caller can set the error and leave in one return statement.
BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

/* SetupCopyOEMInfA (setupapi) */
BOOL WINAPI SetupCopyOEMInfA(PCSTR SourceInfFileName, PCSTR, DWORD OEMSourceMediaType, DWORD CopyStyle,
                             PSTR DestinationInfFileName, DWORD DestinationInfFileNameSize, PDWORD RequiredSize,
                             PSTR* DestinationInfFileNameComponent) {
  if (!SourceInfFileName || !*SourceInfFileName || OEMSourceMediaType > SPOST_URL) return fail(ERROR_INVALID_PARAMETER);
  if (CopyStyle & SP_COPY_DELETESOURCE) return fail(ERROR_CALL_NOT_IMPLEMENTED);
  auto source = readFile(SourceInfFileName);
  if (!source) return fail(ERROR_FILE_NOT_FOUND);
  // The upper-case base name is what the .pnf files hold, so later lookups by name ignore case and
  // the source folder.
  const std::string original = upper(lastPart(SourceInfFileName));

  char windows[MAX_PATH] = {};
  GetWindowsDirectoryA(windows, sizeof windows);
  const std::string store = std::string(windows) + "\\INF";
  CreateDirectoryA(store.c_str(), nullptr);

  // The copy that stands for this file: same contents first, else same name.
  std::string sameContents, sameName;
  // One past the largest number in use, not the first gap: with oem0.inf and oem7.inf present it
  // ends at 8. It stays 0 when the search finds nothing, so the first copy becomes oem0.inf.
  unsigned highest = 0;
  WIN32_FIND_DATAA found{};
  HANDLE find = FindFirstFileA((store + "\\oem*.inf").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      unsigned n = 0;
      if (std::sscanf(found.cFileName, "%*[oOeEmM]%u", &n) == 1 && n + 1 > highest) highest = n + 1;
      const std::string copy = store + "\\" + found.cFileName;
      // Compares two optionals. The source is known to hold a value here, so a copy that cannot be
      // read (nullopt) never counts as equal.
      if (sameContents.empty() && readFile(copy) == source) sameContents = copy;
      // The .pnf beside each copy holds only the original file name as text. A copy whose .pnf
      // cannot be read gives an empty string and so does not match a real name.
      const std::string pnf = copy.substr(0, copy.size() - 4) + ".pnf";
      if (sameName.empty() && upper(readFile(pnf).value_or("")) == original) sameName = copy;
    } while (FindNextFileA(find, &found));
    FindClose(find);
  }
  const std::string existing = !sameContents.empty() ? sameContents : sameName;

  if (!existing.empty() && (CopyStyle & SP_COPY_NOOVERWRITE)) return fail(ERROR_FILE_EXISTS);
  if (existing.empty() && (CopyStyle & SP_COPY_REPLACEONLY)) return fail(ERROR_FILE_NOT_FOUND);
  // Only a strictly newer copy blocks the write; equal versions pass. A copy without DriverVer
  // yields all zeros, so it never blocks.
  if (!existing.empty() && (CopyStyle & SP_COPY_NEWER_OR_EQUAL) &&
      driverVerOf(readFile(existing).value_or("")) > driverVerOf(*source))
    return fail(ERROR_FILE_EXISTS);

  const std::string target = !existing.empty() ? existing : store + "\\oem" + std::to_string(highest) + ".inf";
  // An existing copy keeps its oem number, and its .pnf is rewritten as well, so a copy matched by
  // contents takes on the name of the latest source.
  if (!writeFile(target, *source) || !writeFile(target.substr(0, target.size() - 4) + ".pnf", original))
    return fail(ERROR_CANTWRITE);

  // The size includes the terminator and is stored before the buffer check, so a caller whose
  // buffer is too small still learns what it needs. A 20-character path needs 21 bytes, hence the
  // <= below.
  if (RequiredSize) *RequiredSize = static_cast<DWORD>(target.size() + 1);
  if (DestinationInfFileName) {
    if (DestinationInfFileNameSize <= target.size()) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(DestinationInfFileName, target.c_str(), target.size() + 1);
    if (DestinationInfFileNameComponent)
      *DestinationInfFileNameComponent = DestinationInfFileName + target.rfind('\\') + 1;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
