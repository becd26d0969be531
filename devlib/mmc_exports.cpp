// The memory-card exports: the card commands on this process's device
// channel. They take no lock; a caller that mixes them with the locked
// exports on other threads keeps the two apart.
#include "devlib/VqMp3.h"
#include "devlib/channel.h"
#include "devlib/mmc_commands.h"

using namespace vqmp3;

/* VqMp3MMCDetectMedia (VqMp3) */
int VqMp3MMCDetectMedia(UCHAR card, ULONG* sectorCount, UCHAR* cardStatus, UCHAR* cardProperty, UCHAR* eraseGroupSize) {
  return MmcDetectMedia(DeviceChannel(), card, sectorCount, cardStatus, cardProperty, eraseGroupSize);
}

/* VqMp3MMCReadStatus (VqMp3): the status is handed out unjudged */
int VqMp3MMCReadStatus(UCHAR card, USHORT* status) { return MmcReadStatus(DeviceChannel(), card, status); }

/* VqMp3MMCReadCID (VqMp3) */
int VqMp3MMCReadCID(UCHAR card, _MMC_CID* cid, UCHAR* cardStatus) {
  return MmcReadCid(DeviceChannel(), card, cid, cardStatus);
}

/* VqMp3MMCReadOCR (VqMp3) */
int VqMp3MMCReadOCR(UCHAR card, ULONG* ocr, UCHAR* cardStatus) {
  return MmcReadOcr(DeviceChannel(), card, ocr, cardStatus);
}

/* VqMp3MMCReadCSD (VqMp3) */
int VqMp3MMCReadCSD(UCHAR card, _MMC_CSD* csd, UCHAR* cardStatus) {
  return MmcReadCsd(DeviceChannel(), card, csd, cardStatus);
}

/* VqMp3MMCProgramCSD (VqMp3) */
int VqMp3MMCProgramCSD(UCHAR card, _MMC_CSD* csd, UCHAR* cardStatus) {
  return MmcProgramCsd(DeviceChannel(), card, csd, cardStatus);
}

/* VqMp3MMCReadBlock (VqMp3) */
int VqMp3MMCReadBlock(UCHAR card, ULONG sector, UCHAR* buffer) {
  return MmcReadBlock(DeviceChannel(), card, sector, buffer);
}

/* VqMp3MMCReadMultipleBlock (VqMp3): the data comes in pieces of at most 33 sectors */
int VqMp3MMCReadMultipleBlock(UCHAR card, ULONG sector, USHORT count, UCHAR* buffer) {
  return MmcReadMultipleBlock(DeviceChannel(), card, sector, count, buffer);
}

/* VqMp3MMCWriteBlock (VqMp3) */
int VqMp3MMCWriteBlock(UCHAR card, ULONG sector, UCHAR* data) {
  return MmcWriteBlock(DeviceChannel(), card, sector, data);
}

/* VqMp3MMCWriteMultipleBlock (VqMp3): the data goes in pieces of at most 33 sectors */
int VqMp3MMCWriteMultipleBlock(UCHAR card, ULONG sector, USHORT count, UCHAR* data) {
  return MmcWriteMultipleBlock(DeviceChannel(), card, sector, count, data);
}

/* VqMp3MMCErase (VqMp3) */
int VqMp3MMCErase(UCHAR card, ULONG firstSector, ULONG sectorCount, UCHAR* cardStatus) {
  return MmcErase(DeviceChannel(), card, firstSector, sectorCount, cardStatus);
}

/* VqMp3MMCEraseFileSystemSectors (VqMp3) */
int VqMp3MMCEraseFileSystemSectors(UCHAR card, ULONG sectorCount, double* progress) {
  return MmcEraseFileSystemSectors(DeviceChannel(), card, sectorCount, progress);
}

/* VqMp3MMCEraseAllBlocks (VqMp3) */
int VqMp3MMCEraseAllBlocks(UCHAR card, ULONG sectorCount, double* progress) {
  return MmcEraseAllBlocks(DeviceChannel(), card, sectorCount, progress);
}

/* VqMp3MMCFormat (VqMp3): FAT12 or FAT16 by the data clusters */
int VqMp3MMCFormat(UCHAR card, ULONG sectorCount, double* progress) {
  return MmcFormat(DeviceChannel(), card, sectorCount, progress);
}
