// What the parts of Regkit share: the trace, registry helpers, the player's
// identities and the removal routines of both clean-ups.
#pragma once

#include <windows.h>
#include <setupapi.h>

#include <optional>
#include <string>
#include "utilities/common/debug_trace.h"


// Texts used to name keys: a name read from the registry or a device may
// only name one key below the place it is used ("{guid}" or "0003").
bool IsSingleKeyName(const std::string& name);
// A class instance "{guid}\0003": two names, neither empty.
bool IsClassInstanceName(const std::string& name);

// A REG_SZ of at most `size` bytes with its terminator; none when the key or
// value is missing or the data does not fit.
std::optional<std::string> ReadRegText(HKEY root, const std::string& path, const char* value, DWORD size);
std::optional<std::string> ReadRegText(HKEY key, const char* value, DWORD size);
// Opens `parent` and deletes its subkey `name` (its whole tree on Windows
// 95, 98 and Me; only a key without subkeys on the NT family).
LONG DeleteRegKey(HKEY root, const std::string& parent, const std::string& name);
LONG DeleteRegValue(HKEY root, const std::string& path, const char* value);
// Without the leading backslash the NT family refuses.
std::string WithoutLeadingBackslash(const std::string& path);
bool StartsWithNoCase(const std::string& text, const std::string& prefix);
bool EqualNoCase(const std::string& a, const std::string& b);

inline constexpr const char* kPlayerClassGuidText = "{4b01beac-642c-467e-baaa-ffd0ff279b8b}";
inline constexpr const char* kUsbMscClassGuidText = "{f1f6768b-1d5e-4859-b5ad-950ee6d366b7}";
inline constexpr GUID kPlayerClassGuid = {0x4B01BEAC, 0x642C, 0x467E, {0xBA, 0xAA, 0xFF, 0xD0, 0xFF, 0x27, 0x9B, 0x8B}};
inline constexpr GUID kUsbMscClassGuid = {0xF1F6768B, 0x1D5E, 0x4859, {0xB5, 0xAD, 0x95, 0x0E, 0xE6, 0xD3, 0x66, 0xB7}};

// Hardware-id buffers grow to what the system asks plus this, below the limit.
inline constexpr DWORD kIdBufferSlack = 64;
inline constexpr DWORD kIdBufferLimit = 5120;

// "RQM" gives "RQM________": exactly 11 characters and a terminator.
void PadWithUnderscores(char* destination, const char* text);
// Blanks become '_', the rest upper case. The destination holds the text.
char* MakeEnumName(char* destination, const char* text);

void RemoveDevicesByEnumerator(const char* enumerator, const char* prefix, const char* classText);
LONG EnumAndDestroyKeys(HKEY root, const char* parent, const char* key, const char* classText);
void EnumAndDestroySCSIKeys(const char* prefix);

// The registry reached through the shell's registration, both clean-ups.
void RemoveShellExtRegistration(const char* clsidText, const char* classesCopyParent);
// Clears the drive menu handler entry "Menu" while it names this class:
// another player's handler under the same entry stays.
void ClearMenuHandler(const char* clsidText);
// Deletes `name` below each of the Start-menu order keys of the current user.
void RemoveMenuOrderEntries(const std::string& name);
