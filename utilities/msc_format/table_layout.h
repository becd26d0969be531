// The table layout of the formatter: rows 3 to 35 of the device library's
// capacity layout table, indexed by capacity index.
#pragma once

#include <windows.h>

#include "devlib/capacity_layout.h"

namespace msc_format {

// The table row of a capacity index, null above 32.
const vqmp3::CapacityLayout* TableRow(DWORD capacityIndex);
// Whether a disk of `totalSectors` holds the row's volume: its sector count
// fits the boot sector's field and the row's FATs, and gives the row's FAT
// type. Guards against a disk whose INQUIRY size and capacity disagree.
bool TableLayoutFits(DWORD capacityIndex, DWORD totalSectors);

}  // namespace msc_format
