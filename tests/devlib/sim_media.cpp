#include "tests/devlib/sim_media.h"

#include <cstring>

namespace media_test {

_BinaryFilesInformation BuiltInFiles() {
  _BinaryFilesInformation files{};
  const struct {
    const char* name;
    BYTE tag;
    ULONG formatType;
  } list[] = {{"Kickoff_8210.s", 'P', 1},
              {"Vqmpsys_8210.s", 0, 1},
              {"usbmsc.s", 1, 1},
              {"resource_8210.bin", 2, 0},
              {"dcc_8210.s", 3, 1}};
  files.fileCount = 5;
  for (ULONG i = 0; i < files.fileCount; ++i) {
    std::strncpy(files.fileName[i], list[i].name, BINARY_FILE_TEXT - 1);
    files.fileTag[i] = list[i].tag;
    files.formatType[i] = list[i].formatType;
  }
  files.bootManagerFileNumber = 1;
  files.recoveryFileNumber = 5;
  files.playerFileNumber = 2;
  return files;
}

void ProgramRaw(sim::Flash& flash, std::uint32_t page, const sim::RawPage& raw) {
  if (!flash.programPage(page, raw).ok) std::abort();
}

void MarkPage(sim::Flash& flash, std::uint32_t page, BYTE dataStatus, BYTE blockStatus, BYTE address0,
              BYTE address1) {
  sim::RawPage raw;
  raw.fill(0xFF);
  raw[512 + 4] = dataStatus;
  raw[512 + 5] = blockStatus;
  raw[512 + 6] = address0;
  raw[512 + 7] = address1;
  ProgramRaw(flash, page, raw);
}

void MarkBlock(sim::Flash& flash, std::uint32_t block, BYTE dataStatus, BYTE blockStatus, BYTE address0,
               BYTE address1) {
  MarkPage(flash, block * flash.geometry().pagesPerBlock, dataStatus, blockStatus, address0, address1);
}

}  // namespace media_test
