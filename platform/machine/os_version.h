// The operating system version the simulated PC runs.
#pragma once

#include <optional>
#include <string_view>

namespace machine {

enum class OsVersion { Win95, Win98, WinMe, Nt4, Win2000, WinXP };

constexpr bool isNtFamily(OsVersion v) {
  return v == OsVersion::Nt4 || v == OsVersion::Win2000 || v == OsVersion::WinXP;
}

// Short names as a person types them: "95", "98", "me", "nt4", "2000", "xp".
std::string_view osName(OsVersion v);
std::optional<OsVersion> parseOsName(std::string_view name);

struct OsVersionNumbers {
  unsigned major;
  unsigned minor;
  unsigned build;
  bool nt;  // VER_PLATFORM_WIN32_NT rather than VER_PLATFORM_WIN32_WINDOWS
};
OsVersionNumbers osVersionNumbers(OsVersion v);

}  // namespace machine
