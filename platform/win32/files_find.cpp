// Folder listings: FindFirstFileA and its search handle. A search takes its
// entries when it starts, in name order without regard to case, with "." and
// ".." first in a subfolder. Names match on their long or short form, so
// "*.htm" also finds "page.html" (short name "PAGE~1.HTM"), as on the platform.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <system_error>
#include <vector>

#include "win32/files.h"

namespace win32::files {

namespace {

// A running search: the entries taken by FindFirstFileA and the index of the one FindNextFileA
// hands out next. Later changes in the folder do not show in it.
class FindSearch : public KernelObject {
 public:
  const char* kind() const override { return "find"; }
  std::vector<WIN32_FIND_DATAA> entries;
  std::size_t next = 0;
};

char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// '*' takes any run of characters, '?' any one.
bool matchWild(const char* pattern, const char* name) {
  // Walks pattern and name together and calls itself at a '*'. For "*.htm" and "page.htm" the star
  // tries the tails "page.htm", "age.htm" and so on until ".htm" fits.
  for (; *pattern; ++pattern, ++name) {
    if (*pattern == '*') {
      while (pattern[1] == '*') ++pattern;
      // The empty tail is tried as well, so "a*" matches "a". The loop ends in a return either
      // way, so the tests below see no '*'.
      for (const char* rest = name;; ++rest) {
        if (matchWild(pattern + 1, rest)) return true;
        if (!*rest) return false;
      }
    }
    if (!*name) return false;
    if (*pattern != '?' && upper(*pattern) != upper(*name)) return false;
  }
  return !*name;
}

bool matches(const std::string& pattern, const std::string& name) {
  if (matchWild(pattern.c_str(), name.c_str())) return true;
  // Names with a dot had their one chance above. "*.*" finds "README" because the pattern is cut
  // to "*", and "README." finds it as "README".
  if (name.find('.') != std::string::npos) return false;
  // A name without an extension answers "X.*" and "X." like "X".
  if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0)
    return matchWild(pattern.substr(0, pattern.size() - 2).c_str(), name.c_str());
  if (pattern.size() >= 2 && pattern.back() == '.' && pattern != "..")
    return matchWild(pattern.substr(0, pattern.size() - 1).c_str(), name.c_str());
  return false;
}

bool shortChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'()-@^_`{}~", c); }

// At most one dot, one to eight characters before it and up to three after. "readme.txt" passes in
// any case of letters; "page.html" fails on its extension and ".rc" on its empty base.
bool isShortName(const std::string& name) {
  std::size_t dot = name.find('.');
  std::string base = name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string::npos) return false;
  return std::all_of(base.begin(), base.end(), shortChar) && std::all_of(ext.begin(), ext.end(), shortChar);
}

// Spaces and dots vanish and other unusable characters turn into '_', so "my file+1" gives
// "MYFILE_1". The limit counts the characters kept, not those read.
std::string cleaned(const std::string& part, std::size_t most) {
  std::string out;
  for (char c : part) {
    if (c == ' ' || c == '.') continue;
    out += shortChar(c) ? upper(c) : '_';
    if (out.size() == most) break;
  }
  return out;
}

// Short names of a folder's entries, "BASE~N.EXT" where the long name is no
// short name, numbered in name order; empty where it is one.
std::vector<std::string> shortNames(const std::vector<std::string>& names) {
  auto key = [](std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), upper);
    return name;
  };
  // Names that are already short are reserved first, wherever they stand in the list. If the
  // folder holds a real "PAGE~1.HTM", then "page.html" becomes "PAGE~2.HTM".
  std::set<std::string> taken;
  for (const auto& name : names)
    if (isShortName(name)) taken.insert(key(name));
  std::vector<std::string> result;
  for (const auto& name : names) {
    if (isShortName(name)) {
      // An empty string keeps the result in step with names, which callers index in parallel.
      result.emplace_back();
      continue;
    }
    std::size_t dot = name.rfind('.');
    // A leading dot starts no extension: ".profile" becomes "PROFILE~1".
    bool hasExt = dot != std::string::npos && dot != 0;
    std::string base = cleaned(hasExt ? name.substr(0, dot) : name, 8);
    std::string ext = hasExt ? cleaned(name.substr(dot + 1), 3) : "";
    // A name of spaces alone leaves nothing after cleaning and ends up as "_~1".
    if (base.empty()) base = "_";
    std::string candidate;
    // The base gives way as the number grows, so that both fit in eight characters: "LONGNAME"
    // yields "LONGNA~1" and, at the tenth clash, "LONGN~10". A failed insert means that the name
    // is taken.
    for (int n = 1;; ++n) {
      std::string tail = "~" + std::to_string(n);
      candidate = base.substr(0, std::min(base.size(), 8 - tail.size())) + tail + (ext.empty() ? "" : "." + ext);
      if (taken.insert(candidate).second) break;
    }
    result.push_back(candidate);
  }
  return result;
}

void copyName(char* out, std::size_t size, const std::string& name) {
  std::size_t n = std::min(name.size(), size - 1);
  std::memcpy(out, name.data(), n);
  out[n] = 0;
}

WIN32_FIND_DATAA entryData(const std::string& name, const std::string& shortName, DWORD attributes,
                           std::uint64_t size) {
  WIN32_FIND_DATAA data{};
  data.dwFileAttributes = attributes;
  data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data.nFileSizeLow = static_cast<DWORD>(size);
  copyName(data.cFileName, sizeof data.cFileName, name);
  copyName(data.cAlternateFileName, sizeof data.cAlternateFileName, shortName);
  return data;
}

HANDLE failFind(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

}  // namespace win32::files

using namespace win32::files;

/* FindFirstFileA (win32) */
HANDLE WINAPI FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData) {
  if (!lpFileName || !lpFindFileData) return failFind(ERROR_INVALID_PARAMETER);
  if (faulted("FindFirstFileA")) return INVALID_HANDLE_VALUE;
  DWORD error = 0;
  auto full = fullPathName(lpFileName, &error);
  if (!full) return failFind(ERROR_PATH_NOT_FOUND);
  if (full->back() == '\\') return failFind(ERROR_FILE_NOT_FOUND);
  // "C:\DOCS\*.HTM" splits into the folder "C:\DOCS\", with its backslash, and the pattern
  // "*.HTM".
  std::size_t cut = full->rfind('\\');
  std::string pattern = full->substr(cut + 1);
  // A device volume supplies complete entries, short names included, so they are just filtered
  // here and stay in the volume's order.
  if (auto volume = deviceVolumeFor(full->substr(0, cut + 1), nullptr)) {
    auto search = std::make_shared<FindSearch>();
    std::vector<WIN32_FIND_DATAA> all;
    error = traceDeviceCall("FindFirstFileA", lpFileName, volume->listFolder(full->substr(0, cut + 1), &all));
    if (error) return failFind(error);
    for (const auto& entry : all)
      if (matches(pattern, entry.cFileName) || (entry.cAlternateFileName[0] && matches(pattern, entry.cAlternateFileName)))
        search->entries.push_back(entry);
    if (search->entries.empty()) return failFind(ERROR_FILE_NOT_FOUND);
    *lpFindFileData = search->entries[0];
    // Entry 0 has just been given to the caller. A search with no entries fails before this point
    // and gets no handle.
    search->next = 1;
    return win32::insertHandle(search);
  }
  auto folder = lookup(full->substr(0, cut + 1), &error);
  if (!folder) return failFind(error);
  if (!folder->exists || !folder->isDirectory) return failFind(ERROR_PATH_NOT_FOUND);

  std::vector<std::string> names;
  // With an error code the iterator does not throw on a folder that cannot be opened; the listing
  // is then empty.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder->host, ec))
    names.push_back(entry.path().filename().string());
  // Names that differ just in case fall back to a plain comparison, so their order, and with it
  // their short-name numbers, does not depend on the host's listing order.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    std::string ua = a, ub = b;
    std::transform(ua.begin(), ua.end(), ua.begin(), upper);
    std::transform(ub.begin(), ub.end(), ub.begin(), upper);
    return ua != ub ? ua < ub : a < b;
  });
  // Numbered over the whole folder before filtering, so a file keeps the same short name whatever
  // the pattern is.
  std::vector<std::string> shorts = shortNames(names);

  auto search = std::make_shared<FindSearch>();
  DWORD folderAttributes = FILE_ATTRIBUTE_DIRECTORY | (folder->readOnlyDrive ? FILE_ATTRIBUTE_READONLY : 0);
  if (!folder->isRoot)
    for (const char* dots : {".", ".."})
      if (matches(pattern, dots)) search->entries.push_back(entryData(dots, "", folderAttributes, 0));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!matches(pattern, names[i]) && (shorts[i].empty() || !matches(pattern, shorts[i]))) continue;
    // The copy carries over the drive's details, such as readOnlyDrive; the fields that differ for
    // the entry must be replaced before attributesOf reads them.
    Resolved entry = *folder;
    entry.host = folder->host / names[i];
    entry.isRoot = false;
    entry.isDirectory = std::filesystem::is_directory(entry.host, ec);
    std::uint64_t size = entry.isDirectory ? 0 : std::filesystem::file_size(entry.host, ec);
    // file_size returns the largest possible value on failure, for example when the file has just
    // been deleted, so the size is set to 0.
    if (ec) size = 0;
    search->entries.push_back(entryData(names[i], shorts[i], attributesOf(entry), size));
  }
  if (search->entries.empty()) return failFind(ERROR_FILE_NOT_FOUND);
  *lpFindFileData = search->entries[0];
  search->next = 1;
  return win32::insertHandle(search);
}

/* FindNextFileA (win32) */
BOOL WINAPI FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData) {
  auto search = win32::lookupHandleAs<FindSearch>(hFindFile);
  if (!search) return FALSE;
  if (faulted("FindNextFileA")) return FALSE;
  // The index stays at the end, so repeated calls keep giving ERROR_NO_MORE_FILES.
  if (search->next >= search->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *lpFindFileData = search->entries[search->next++];
  return TRUE;
}

/* FindClose (win32) */
BOOL WINAPI FindClose(HANDLE hFindFile) {
  // Checking the kind first keeps FindClose from closing a handle that belongs to something else,
  // such as an open file.
  if (!win32::lookupHandleAs<FindSearch>(hFindFile)) return FALSE;
  return CloseHandle(hFindFile);
}
