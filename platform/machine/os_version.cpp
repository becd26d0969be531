/*
 * Keeps each version's short name and numbers in one constant table, which all three functions
 * search row by row, so a version added to the enum needs a row here.
 */
#include "platform/machine/os_version.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace machine {

namespace {
struct OsRow {
  OsVersion version;
  std::string_view name;
  OsVersionNumbers numbers;
};
constexpr std::array<OsRow, 6> kOsRows{{
    {OsVersion::Win95, "95", {4, 0, 950, false}},
    {OsVersion::Win98, "98", {4, 10, 2222, false}},
    {OsVersion::WinMe, "me", {4, 90, 3000, false}},
    {OsVersion::Nt4, "nt4", {4, 0, 1381, true}},
    {OsVersion::Win2000, "2000", {5, 0, 2195, true}},
    {OsVersion::WinXP, "xp", {5, 1, 2600, true}},
}};
}  // namespace

std::string_view osName(OsVersion v) {
  for (const auto& row : kOsRows)
    if (row.version == v) return row.name;
  return "?";
}

std::optional<OsVersion> parseOsName(std::string_view name) {
  // The table's names are lower case, so folding the input is enough: "NT4" becomes "nt4" and
  // matches.
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& row : kOsRows)
    if (row.name == lower) return row.version;
  return std::nullopt;
}

OsVersionNumbers osVersionNumbers(OsVersion v) {
  for (const auto& row : kOsRows)
    if (row.version == v) return row.numbers;
  // A value with no row gets the Win98 numbers, 4.10.2222, so the row at index 1 must stay in
  // place.
  return kOsRows[1].numbers;
}

}  // namespace machine
