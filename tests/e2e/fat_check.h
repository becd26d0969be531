// The outside check of a formatted player: its logical disk's partition, as
// the player's own mapping reads it, written to an image file and read by
// fsck.fat (dosfstools) and mdir (mtools).
#pragma once

#include <string>

#include "sim/flash.h"

namespace e2e {

struct ToolRun {
  int code = -1;
  std::string output;
};

// Empty when the tools are there; else what is missing.
std::string MissingFatTools();
// Writes the first partition of the player's disk to `path`; empty on
// success, else why not.
std::string WritePartitionImage(sim::Flash& flash, const std::string& path);
ToolRun RunTool(const std::string& command);
// fsck.fat's lines beyond its banner, its summary and its remark that the
// boot sector keeps no label.
std::string FsckFindings(const std::string& output);

}  // namespace e2e
