// Bounded reading of the firmware file list that the utilities hand over.
#pragma once

#include <windows.h>

#include <cstddef>
#include <optional>
#include <string_view>

#include "devlib/VqMp3.h"

namespace vqmp3 {

// The number of files, or nothing when the list claims more than its 12
// slots hold.
std::optional<ULONG> FileCount(const _BinaryFilesInformation& files);
// The array index of 1-based file `number`, or nothing when the list has no
// such file (outside 1..fileCount, or the count is not valid).
std::optional<std::size_t> FileIndex(const _BinaryFilesInformation& files, ULONG number);
// Name and description of the file at `index`, read within their 260 bytes
// even when the terminating zero is missing.
std::string_view FileName(const _BinaryFilesInformation& files, std::size_t index);
std::string_view FileDescription(const _BinaryFilesInformation& files, std::size_t index);
// True when one of the first fileCount tags equals `tag`; false for a list
// whose count is not valid.
bool HasFileTag(const _BinaryFilesInformation& files, BYTE tag);

}  // namespace vqmp3
