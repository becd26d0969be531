/*
 * Reads a caller's file list without running past its arrays. FileCount is the gate for FileIndex
 * and HasFileTag, while the two text readers check the index only against the number of slots, not
 * against fileCount.
 */
#include "devlib/file_list.h"

#include <cstring>

namespace vqmp3 {

namespace {

// The view points into the list itself, so it must not outlive it.
std::string_view BoundedText(const CHAR (&text)[BINARY_FILE_TEXT]) { return {text, ::strnlen(text, BINARY_FILE_TEXT)}; }

}  // namespace

std::optional<ULONG> FileCount(const _BinaryFilesInformation& files) {
  if (files.fileCount > MAX_BINARY_FILES) return std::nullopt;
  return files.fileCount;
}

std::optional<std::size_t> FileIndex(const _BinaryFilesInformation& files, ULONG number) {
  const std::optional<ULONG> count = FileCount(files);
  // Number 0 has to be refused here, because 0 - 1 would wrap to a huge index.
  if (!count || number < 1 || number > *count) return std::nullopt;
  return number - 1;
}

std::string_view FileName(const _BinaryFilesInformation& files, std::size_t index) {
  return index < MAX_BINARY_FILES ? BoundedText(files.fileName[index]) : std::string_view{};
}

std::string_view FileDescription(const _BinaryFilesInformation& files, std::size_t index) {
  return index < MAX_BINARY_FILES ? BoundedText(files.fileDescription[index]) : std::string_view{};
}

bool HasFileTag(const _BinaryFilesInformation& files, BYTE tag) {
  const std::optional<ULONG> count = FileCount(files);
  if (!count) return false;
  for (ULONG i = 0; i < *count; ++i)
    if (files.fileTag[i] == tag) return true;
  return false;
}

}  // namespace vqmp3
