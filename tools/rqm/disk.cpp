// rqm disk: the player's logical disk, every sector as the player maps its
// flash, written to an image file that fsck.fat and mtools can read.
#include <array>
#include <cstdio>
#include <fstream>
#include <span>
#include <string>

#include "sim/inspect.h"
#include "tools/rqm/commands.h"
#include "tools/rqm/machine_folder.h"

namespace rqm {

int diskCommand(const Args& args) {
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: rqm disk DIR IMAGE\n");
    return 2;
  }
  auto folder = openMachine(args[0]);
  if (!folder) return 1;
  auto flash = folder->loadFlash();
  if (!flash) {
    std::fprintf(stderr, "rqm: the player's flash %s cannot be read\n", folder->flashImage().c_str());
    return 1;
  }
  const std::string& image = args[1];
  // Opening the image empties it, so this waits until the flash has loaded; a folder that cannot
  // be read leaves an older image as it was.
  std::ofstream out(image, std::ios::binary | std::ios::trunc);
  if (!out) {
    std::fprintf(stderr, "rqm: cannot write %s\n", image.c_str());
    return 1;
  }
  sim::LogicalMap map(*flash);
  std::array<std::uint8_t, 512> sector{}, first{};
  std::uint32_t unreadable = 0;
  for (std::uint32_t n = 0; n < map.capacitySectors(); ++n) {
    sim::SimTime time = 0;
    auto result = map.readSector(n, std::span<std::uint8_t, 512>(sector), time);
    // A corrected sector counts as readable, and its data goes into the image as it is.
    if (result != sim::LogicalMap::Result::Ok && result != sim::LogicalMap::Result::Corrected) {
      // Kept as zeros, so the sectors after it stay in place.
      sector.fill(0);
      ++unreadable;
    }
    // Copied after the zero fill, so an unreadable sector 0 leads to the "no partition table"
    // message and not to stale bytes.
    if (n == 0) first = sector;
    out.write(reinterpret_cast<const char*>(sector.data()), sector.size());
  }
  // The writes in the loop are not checked one by one. A failed stream stays failed, so this one
  // test after the flush catches them all.
  if (!out.flush()) {
    std::fprintf(stderr, "rqm: cannot write %s\n", image.c_str());
    return 1;
  }
  std::printf("disk: %u sectors (%llu bytes) written to %s", map.capacitySectors(),
              static_cast<unsigned long long>(map.capacitySectors()) * 512, image.c_str());
  if (unreadable) std::printf(", %u unreadable sectors written as zeros", unreadable);
  std::printf("\n");
  std::uint32_t start = first[0x1C6] | first[0x1C7] << 8 | first[0x1C8] << 16 |
                        static_cast<std::uint32_t>(first[0x1C9]) << 24;
  // A capacity of 0 leaves first all zeros. With a start sector of 32 the byte offset shown for
  // mdir is 16384, while dd counts in sectors and gets skip=32.
  if (map.capacitySectors() && first[510] == 0x55 && first[511] == 0xAA && first[0x1C2] != 0 && start != 0) {
    unsigned long long offset = static_cast<unsigned long long>(start) * 512;
    std::printf("disk: partition type %02X at byte offset %llu (mdir -i %s@@%llu ::)\n", first[0x1C2], offset,
                image.c_str(), offset);
    std::printf("disk: fsck.fat takes the partition alone (dd if=%s of=PARTITION bs=512 skip=%u)\n", image.c_str(),
                start);
  } else {
    std::printf("disk: no partition table\n");
  }
  return 0;
}

}  // namespace rqm
