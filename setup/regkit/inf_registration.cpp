// RegisterInf and UpdateInf: the player's INF file into the system's store.
#include <cstring>
#include <string>

#include "setup/regkit/regkit.h"
#include "setup/regkit/regkit_internal.h"

namespace {

constexpr std::size_t kInfPathSize = 260;

LONG CopyInf(LPCSTR folder, LPCSTR infName, DWORD copyStyle) {
  if (!folder || !infName) return -1;
  // The name follows the folder directly; a path that does not fit is refused
  // rather than cut.
  const std::string source = std::string(folder) + infName;
  if (source.size() >= kInfPathSize) {
    DebugTrace("INF path too long: %s\n", source.c_str());
    return -1;
  }
  return SetupCopyOEMInfA(source.c_str(), folder, SPOST_PATH, copyStyle, nullptr, 0, nullptr, nullptr) ? 0 : -1;
}

}  // namespace

/* RegisterInf (Regkit): an INF already in the store stays */
LONG WINAPI RegisterInf(LPCSTR folder, LPCSTR infName) { return CopyInf(folder, infName, SP_COPY_NOOVERWRITE); }

/* UpdateInf (Regkit): only an existing copy, only by a newer or equal one */
LONG WINAPI UpdateInf(LPCSTR folder, LPCSTR infName) {
  return CopyInf(folder, infName, SP_COPY_REPLACEONLY | SP_COPY_NEWER_OR_EQUAL);
}
