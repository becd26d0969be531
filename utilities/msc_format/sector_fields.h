// Little-endian fields of the sectors the formatter writes, and the offsets
// of the boot sector and partition entry it fills.
#pragma once

#include <windows.h>

namespace msc_format {

inline constexpr DWORD kSectorBytes = 512;  // what the table layout writes
inline constexpr DWORD kPartitionEntry = 446;
inline constexpr DWORD kSignature = 510;
inline constexpr DWORD kBytesPerSector = 11;
inline constexpr DWORD kSectorsPerCluster = 13;
inline constexpr DWORD kReservedSectors = 14;
inline constexpr DWORD kFatCount = 16;
inline constexpr DWORD kRootEntries = 17;
inline constexpr DWORD kTotalSectors16 = 19;
inline constexpr DWORD kMediaDescriptor = 21;
inline constexpr DWORD kFatSize = 22;
inline constexpr DWORD kSectorsPerTrack = 24;
inline constexpr DWORD kHeads = 26;
inline constexpr DWORD kHiddenSectors = 28;
inline constexpr DWORD kTotalSectors32 = 32;
inline constexpr DWORD kExtendedSignature = 38;
inline constexpr DWORD kVolumeLabel = 43;
inline constexpr DWORD kFileSystemType = 54;

inline void Put16(BYTE* p, DWORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}
inline void Put32(BYTE* p, DWORD v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}
inline void PutSignature(BYTE* sector) {
  sector[kSignature] = 0x55;
  sector[kSignature + 1] = 0xAA;
}
// The first bytes of each FAT: media descriptor and the end-of-chain entry 1.
inline void PutFatHead(BYTE* sector, bool fat16) {
  sector[0] = 0xF8;
  sector[1] = 0xFF;
  sector[2] = 0xFF;
  if (fat16) sector[3] = 0xFF;
}

}  // namespace msc_format
