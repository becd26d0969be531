// The player's firmware files for one chip model, as the install folder
// holds them and as the configuration key lists them, with the bytes that
// are programmed into the flash for each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/fwgen/image.h"

namespace fwgen {

enum class FormatType : std::uint32_t { RawImage = 0, SRecordImage = 1 };

struct FirmwareFile {
  std::string name;         // relative to the install folder
  std::string description;  // shown by the updaters
  std::uint8_t tag = 0;     // in the system-block markers
  FormatType format = FormatType::SRecordImage;
  Bytes contents;           // the file itself
  Bytes prefix;             // its ".ppd" companion; empty when there is none
  VersionWords version{};
  Program program;          // what an S-record file loads
  Bytes programmed;         // what the flash holds of it: packed image or raw sectors
};

struct FirmwareSet {
  std::uint32_t chipModel = 8210;
  std::vector<FirmwareFile> files;
  // 1-based numbers in `files`.
  std::uint32_t bootManagerFileNumber = 1;
  std::uint32_t recoveryFileNumber = 1;
  std::uint32_t playerFileNumber = 1;
};

// The set of chip model 8210 (five files, the recovery image last), or of
// 8200 for any other model (four files, the recovery image third). The same
// model always gives the same bytes.
FirmwareSet makeFirmwareSet(std::uint32_t chipModel);

// Writes every file and its ".ppd" into `folder`; false with `error` set
// when one cannot be written.
bool writeFirmwareFiles(const FirmwareSet& set, const std::filesystem::path& folder, std::string& error);

}  // namespace fwgen
