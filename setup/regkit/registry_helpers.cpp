// Trace and registry helpers shared by the parts of Regkit.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "setup/regkit/regkit_internal.h"
#include "utilities/common/debug_trace.h"


// A backslash separates levels in a registry path, so "0003" passes while "a\b", which would reach
// two levels down, does not.
bool IsSingleKeyName(const std::string& name) { return !name.empty() && name.find('\\') == std::string::npos; }

// The split is at the first backslash, so a third part fails too: "{guid}\0003\x" leaves "0003\x"
// as its second name.
bool IsClassInstanceName(const std::string& name) {
  const auto slash = name.find('\\');
  return slash != std::string::npos && IsSingleKeyName(name.substr(0, slash)) &&
         IsSingleKeyName(name.substr(slash + 1));
}

// The size counts the terminator: with 4, "abc" fits, but four letters without a terminator give
// nothing. Shorter data without one still ends properly, because the buffer starts out zeroed.
std::optional<std::string> ReadRegText(HKEY key, const char* value, DWORD size) {
  std::string buffer(size, '\0');
  DWORD got = size;
  if (RegQueryValueExA(key, value, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer.data()), &got) != ERROR_SUCCESS)
    return std::nullopt;
  // Data without its terminator that fills the buffer does not fit.
  const auto end = buffer.find('\0');
  if (end == std::string::npos) return std::nullopt;
  buffer.resize(end);
  return buffer;
}

std::optional<std::string> ReadRegText(HKEY root, const std::string& path, const char* value, DWORD size) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return std::nullopt;
  auto text = ReadRegText(key, value, size);
  RegCloseKey(key);
  return text;
}

// Returns the status of the open or, after that, of the deletion. On the NT family the subkeys
// must be gone first, which EnumAndDestroyKeys sees to.
LONG DeleteRegKey(HKEY root, const std::string& parent, const std::string& name) {
  HKEY key = nullptr;
  LONG status = RegOpenKeyExA(root, parent.c_str(), 0, KEY_ALL_ACCESS, &key);
  if (status != ERROR_SUCCESS) return status;
  status = RegDeleteKeyA(key, name.c_str());
  RegCloseKey(key);
  return status;
}

LONG DeleteRegValue(HKEY root, const std::string& path, const char* value) {
  HKEY key = nullptr;
  LONG status = RegOpenKeyExA(root, path.c_str(), 0, KEY_ALL_ACCESS, &key);
  if (status != ERROR_SUCCESS) return status;
  status = RegDeleteValueA(key, value);
  RegCloseKey(key);
  return status;
}

std::string WithoutLeadingBackslash(const std::string& path) {
  return !path.empty() && path[0] == '\\' ? path.substr(1) : path;
}

// An empty prefix matches any text. The length check keeps text[i] in range, and the casts keep
// negative char values away from toupper, where they are undefined.
bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// With equal lengths the prefix covers the whole text.
bool EqualNoCase(const std::string& a, const std::string& b) { return a.size() == b.size() && StartsWithNoCase(a, b); }
