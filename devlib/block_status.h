// BlockStatus: one byte per physical block in the block status table, and
// its one-to-one mapping to the firmware files' tags.
#pragma once

#include <windows.h>

namespace vqmp3 {

inline constexpr BYTE BLOCK_BAD = 0;        // bad or invalid, also every block before the CIS
inline constexpr BYTE BLOCK_LOGICAL = 1;    // part of the logical FAT volume
inline constexpr BYTE BLOCK_CIS = 2;        // the card-information block
inline constexpr BYTE BLOCK_SYSTEM = 3;     // system block not assigned to a file, or the 'P' file's
inline constexpr BYTE BLOCK_FILE_BASE = 4;  // + tag: a block of the file with that tag
inline constexpr BYTE BLOCK_FREE = 255;     // good block the logical volume may use

// The player firmware's tag, whose blocks stay BLOCK_SYSTEM.
inline constexpr BYTE PLAYER_FILE_TAG = 'P';

constexpr BYTE StatusFromTag(BYTE tag) {
  return tag == PLAYER_FILE_TAG ? BLOCK_SYSTEM : static_cast<BYTE>(tag + BLOCK_FILE_BASE);
}
constexpr BYTE TagFromStatus(BYTE status) {
  return status == BLOCK_SYSTEM ? PLAYER_FILE_TAG : static_cast<BYTE>(status - BLOCK_FILE_BASE);
}
// A status that a system block of the firmware may carry.
constexpr bool IsFirmwareStatus(BYTE status) { return status >= BLOCK_SYSTEM && status != BLOCK_FREE; }

}  // namespace vqmp3
