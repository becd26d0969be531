// Firmware programming: the image files turned into the streams that are
// programmed, the fit check, block-by-block writing with read-back
// verification into system blocks, the version pages and their reading.
#pragma once

#include <windows.h>

#include <array>

#include "devlib/VqMp3.h"
#include "devlib/media_state.h"

namespace vqmp3 {

inline constexpr ULONG FORMAT_RAW_IMAGE = 0;
inline constexpr ULONG FORMAT_SRECORD_IMAGE = 1;
inline constexpr DWORD RESERVED_COPIES_FROM_BLOCK = 100;
inline constexpr DWORD FIRST_VERSION_PAGE = 2;
inline constexpr DWORD VERSION_PAGES = 4;
// Tags from here on map to statuses the block status table keeps for itself.
inline constexpr BYTE FIRST_COLLIDING_TAG = 0xFB;

struct PreparedImage {
  PageBuffer buffer;    // none for a file without data
  ULONGLONG size = 0;   // bytes to program
  WORD first[2] = {};   // the image's first two version words
  WORD second[2] = {};  // and its last two
};

struct PreparedImages {
  std::array<PreparedImage, MAX_BINARY_FILES> files;
};

// 0 when the list can drive programming: 1 to 12 files of known format
// types with usable tags and a boot-manager number among them; 2 otherwise.
[[nodiscard]] PROGRAM_MEDIA_STATUS CheckFirmwareList(const _BinaryFilesInformation* files);

// Converts every file with data (status 1 out of memory, 2 an image that
// does not convert); the list must have passed CheckFirmwareList.
[[nodiscard]] PROGRAM_MEDIA_STATUS PrepareImages(DWORD mediaType, UCHAR* const* images, const ULONG* sizes,
                                                 UCHAR* const* prefixes, const ULONG* prefixSizes,
                                                 const _BinaryFilesInformation& files, PreparedImages& out);
// 10 unless the images fit the reserved area and the boot copy of the first
// file fits the boot area.
[[nodiscard]] PROGRAM_MEDIA_STATUS CheckImagesFit(const MediaScanState& state, DWORD mediaType,
                                                  const PreparedImages& images, const _BinaryFilesInformation& files);

enum class PositionFloor { Exactly100, AtLeast100 };

// The boot copy of the first file from block 0, then every file with data
// from block 100 on, each with its version pages. `position` ends after the
// last block used.
[[nodiscard]] bool ProgramFiles(const Media& m, const PreparedImages& images, const _BinaryFilesInformation& files,
                                PositionFloor floor, DWORD& position);
[[nodiscard]] bool WriteImageBlocks(const Media& m, const PreparedImage& image, BYTE status, DWORD& position,
                                    const _BinaryFilesInformation& files);
[[nodiscard]] bool WriteVersionPages(const Media& m, BYTE status, const WORD first[2], const WORD second[2]);
[[nodiscard]] bool ReadVersionPages(const Media& m, BYTE status, WORD first[2], WORD second[2]);
// Marks the reserved blocks from `start` (never below the reserved area)
// with `status` and 0xFF data; blocks that do not erase become bad.
[[nodiscard]] bool EraseRemainingReserved(const Media& m, DWORD start, BYTE status,
                                          const _BinaryFilesInformation& files);

[[nodiscard]] PROGRAM_MEDIA_STATUS ProgramVqmpMedia(const Media& m, const ULONG* mediaTypes, UCHAR row,
                                                    UCHAR* const* images, const ULONG* sizes, UCHAR* const* prefixes,
                                                    const ULONG* prefixSizes, const _BinaryFilesInformation* files,
                                                    HANDLE event);
[[nodiscard]] PROGRAM_MEDIA_STATUS GetFirmwareVersion(const Media& m, const ULONG* mediaTypes, UCHAR row,
                                                      _BinaryFilesInformation* files);
[[nodiscard]] PROGRAM_MEDIA_STATUS GetFileVersion(UCHAR* const* images, const ULONG* sizes,
                                                  _BinaryFilesInformation* files);

}  // namespace vqmp3
