// VqMp3: the exported interface of the player's device access library, and
// the records and codes that cross its boundary (also taken by the drivers).
#pragma once

#include <windows.h>

#include <cstddef>

#define VQMP3_API __attribute__((visibility("default")))

// Mode of an open, and the answer of the device-status queries.
enum DEVICE_STATUS : DWORD {
  DEVICE_STATUS_FAILED = 0,    // answer: the query to the driver failed
  DEVICE_STATUS_PLAYER = 1,    // player mode: firmware running
  DEVICE_STATUS_RECOVERY = 2,  // recovery mode; as an answer: any driver value but 1
  DEVICE_STATUS_NO_DATA = 3,   // answer: the driver returned no data
};

// Result of the media and firmware operations; 5 and 7 are never returned.
enum PROGRAM_MEDIA_STATUS : DWORD {
  PROGRAM_MEDIA_SUCCESS = 0,
  PROGRAM_MEDIA_OUT_OF_MEMORY = 1,
  PROGRAM_MEDIA_IMAGE_ERROR = 2,
  PROGRAM_MEDIA_NO_ANSWER = 3,
  PROGRAM_MEDIA_ERASE_FAILED = 4,
  PROGRAM_MEDIA_WRITE_FAILED = 6,
  PROGRAM_MEDIA_WRONG_MEDIA = 8,
  PROGRAM_MEDIA_RESERVED_AREA_DIFFERS = 9,
  PROGRAM_MEDIA_IMAGES_DO_NOT_FIT = 10,
};

// Result of VqMp3GetPowerStatus and VqMp3GetFlashSizes.
enum ACCESS_DEVICE_STATUS : DWORD {
  ACCESS_DEVICE_SUCCESS = 0,
  ACCESS_DEVICE_FAILURE = 1,
};

// The phase number kept beside the progress percentage; 6 is never used.
enum ProgressPhase : DWORD {
  PHASE_IDLE = 0,
  PHASE_INITIALISING = 1,
  PHASE_BLOCK_SCAN = 2,
  PHASE_SYSTEM_ERASE = 3,
  PHASE_SYSTEM_MARKERS = 4,
  PHASE_FIRMWARE = 5,
  PHASE_LOGICAL_FORMAT = 7,
  PHASE_BLOCK_ERASE = 8,
  PHASE_CLOSING = 9,
  PHASE_COMPLETE = 10,
};

inline constexpr double PROGRESS_MAX = 100.0;

// The device record the USB drivers keep per player, exchanged with
// IOCTL_GET_STATUS / IOCTL_SET_STATUS.
struct _USER_DATA {
  ULONG claimFlag;       // 1 while a blocking open holds the device
  ULONG formatStatus;    // 1 after a logical format, until the disk has seen the change
  ULONG removalAllowed;  // non-zero when the system allows medium removal
  ULONG spare;           // nothing sets or reads it
};
typedef _USER_DATA USER_DATA, *PUSER_DATA;
static_assert(sizeof(_USER_DATA) == 16);
static_assert(offsetof(_USER_DATA, claimFlag) == 0 && offsetof(_USER_DATA, formatStatus) == 4 &&
              offsetof(_USER_DATA, removalAllowed) == 8 && offsetof(_USER_DATA, spare) == 12);

inline constexpr ULONG MAX_BINARY_FILES = 12;
inline constexpr ULONG BINARY_FILE_TEXT = 260;

// The firmware file list, owned by the calling utility. Element i of every
// array belongs to file i + 1; fileCount must not exceed MAX_BINARY_FILES.
struct _BinaryFilesInformation {
  ULONG fileCount;
  CHAR fileName[MAX_BINARY_FILES][BINARY_FILE_TEXT];         // relative to the install folder
  CHAR fileDescription[MAX_BINARY_FILES][BINARY_FILE_TEXT];  // shown to the user
  ULONG bootManagerFileNumber;                               // 1-based
  ULONG recoveryFileNumber;                                  // 1-based
  ULONG playerFileNumber;                                    // 1-based
  UCHAR fileTag[MAX_BINARY_FILES];                           // tag in the system-block markers
  ULONG formatType[MAX_BINARY_FILES];                        // 1 S-record image, 0 raw image
  USHORT deviceVersionA[MAX_BINARY_FILES][2];                // on the media, pages 4 and 5
  USHORT deviceVersionB[MAX_BINARY_FILES][2];                // on the media, pages 2 and 3
  USHORT fileVersionC[MAX_BINARY_FILES][2];                  // image file, last two words
  USHORT fileVersionD[MAX_BINARY_FILES][2];                  // image file, first two words
};
typedef _BinaryFilesInformation BinaryFilesInformation;
static_assert(offsetof(_BinaryFilesInformation, fileName) == 4);
static_assert(offsetof(_BinaryFilesInformation, bootManagerFileNumber) == 6244);
static_assert(offsetof(_BinaryFilesInformation, fileTag) == 6256);
static_assert(offsetof(_BinaryFilesInformation, formatType) == 6268);
static_assert(offsetof(_BinaryFilesInformation, deviceVersionA) == 6316);
static_assert(sizeof(_BinaryFilesInformation) == 6508);

#pragma pack(push, 1)
// Memory-card identification: answer bytes 3 to 20 of MMC_READ_CID, in order.
struct _MMC_CID {
  ULONG words[4];
  USHORT lastWord;
};
#pragma pack(pop)
static_assert(sizeof(_MMC_CID) == 18);

// Memory-card specific data: 16 register bytes, in order.
struct _MMC_CSD {
  ULONG words[4];
};
static_assert(sizeof(_MMC_CSD) == 16);
typedef _MMC_CID MMC_CID, *PMMC_CID;
typedef _MMC_CSD MMC_CSD, *PMMC_CSD;

// Player I/O controls: device type 0x22, buffered, any access, functions
// 0x800 to 0x808.
constexpr ULONG PlayerIoControl(ULONG function) { return (0x22u << 16) | (function << 2); }
inline constexpr ULONG IOCTL_GET_STATUS = 0x222000;
inline constexpr ULONG IOCTL_SET_STATUS = 0x222004;
inline constexpr ULONG IOCTL_RECONFIGURE = 0x222008;
inline constexpr ULONG IOCTL_GET_PARENT_DEVICE = 0x22200C;
inline constexpr ULONG IOCTL_REGISTER_CLIENT = 0x222010;
inline constexpr ULONG IOCTL_GET_CHILD_DEVICE = 0x222014;
inline constexpr ULONG IOCTL_GET_DEVICE_VERSION = 0x222018;
inline constexpr ULONG IOCTL_GET_DEVICE_STATUS = 0x22201C;
inline constexpr ULONG IOCTL_GET_CHIP_ID = 0x222020;
static_assert(IOCTL_GET_STATUS == PlayerIoControl(0x800) && IOCTL_GET_CHIP_ID == PlayerIoControl(0x808));

// The driver's chip id when IOCTL_GET_CHIP_ID fails.
inline constexpr ULONG VQMP3_DEFAULT_CHIP_ID = 0x0E8B8210;

// --- Connection, device queries and housekeeping ---
VQMP3_API int VqMp3OpenDriver(DEVICE_STATUS mode);
VQMP3_API int VqMp3OpenDriverEx(CHAR deviceNumber, DEVICE_STATUS mode);
VQMP3_API int VqMp3OpenDriverNoBlock(CHAR deviceNumber, DEVICE_STATUS mode);
VQMP3_API int VqMp3OpenDriverNoBlockEx(DEVICE_STATUS mode);
VQMP3_API int VqMp3CloseDriver();
VQMP3_API int VqMp3FreeMemoryDevice(UCHAR media);
VQMP3_API int VqMp3GetStatus(_USER_DATA* record);
VQMP3_API int VqMp3SetStatus(_USER_DATA* record);
VQMP3_API DEVICE_STATUS VqMp3GetDeviceStatus();
VQMP3_API ULONG VqMp3GetChipId(UCHAR mode);
VQMP3_API ACCESS_DEVICE_STATUS VqMp3GetPowerStatus(ULONG* powerStatus);
VQMP3_API int VqMp3GetDeviceVersion(ULONG* version);
VQMP3_API ACCESS_DEVICE_STATUS VqMp3GetFlashSizes(ULONG* mediaTypes, ULONG* errorFlags);

// --- Media operations ---
VQMP3_API PROGRAM_MEDIA_STATUS VqMp3BuildBlockStatus(ULONG* mediaTypes, UCHAR media, int unused,
                                                     _BinaryFilesInformation* files, HANDLE event);
VQMP3_API UCHAR VqMp3FatPrepareSupported(UCHAR media);
VQMP3_API PROGRAM_MEDIA_STATUS VqMp3FatEraseDataArea(ULONG* mediaTypes, UCHAR media, HANDLE event);
VQMP3_API PROGRAM_MEDIA_STATUS VqMp3FatFormatEx(ULONG* mediaTypes, UCHAR media, int programFiles, UCHAR** images,
                                                ULONG* imageSizes, UCHAR** prefixes, ULONG* prefixSizes,
                                                _BinaryFilesInformation* files, HANDLE event);
VQMP3_API PROGRAM_MEDIA_STATUS VqMp3QuickFormatVqmp(ULONG* mediaTypes, UCHAR media, int reservedFromConfiguration,
                                                    _BinaryFilesInformation* files, HANDLE event);
VQMP3_API PROGRAM_MEDIA_STATUS VqMp3ProgramVqmpMedia(ULONG* mediaTypes, UCHAR media, UCHAR** images, ULONG* imageSizes,
                                                     UCHAR** prefixes, ULONG* prefixSizes,
                                                     _BinaryFilesInformation* files, HANDLE event);
VQMP3_API PROGRAM_MEDIA_STATUS VqMp3GetFirmwareVersion(ULONG* mediaTypes, UCHAR media, _BinaryFilesInformation* files);
VQMP3_API PROGRAM_MEDIA_STATUS VqMp3GetFileVersion(UCHAR** images, ULONG* imageSizes, _BinaryFilesInformation* files);

// --- Progress ---
VQMP3_API int VqMp3SetPhase(ULONG phase, double progress, HANDLE event);
VQMP3_API int VqMp3GetProgress(double* percentage, ULONG* phase);
VQMP3_API int VqMp3SetProgress(double increment);

// --- Channel ---
VQMP3_API int VqMp3DDOpenDriver(CHAR deviceNumber, UCHAR scan, DEVICE_STATUS mode);
VQMP3_API int VqMp3DDOpenDriverNoBlock(CHAR deviceNumber, UCHAR scan, DEVICE_STATUS mode);
VQMP3_API int VqMp3DDCloseDriver();
VQMP3_API int VqMp3DDGetStatus(_USER_DATA* record);
VQMP3_API int VqMp3DDSetStatus(_USER_DATA* record);
VQMP3_API int VqMp3DDSetFormatStatus(int formatStatus);
VQMP3_API ULONG VqMp3DDGetDeviceStatus();
VQMP3_API UCHAR VqMp3DDGetDeviceVersion(ULONG* version);
VQMP3_API int VqMp3DDReconfigure();
VQMP3_API ULONG VqMp3DDGetChipId();
VQMP3_API int VqMp3DDWrite(UCHAR* data, ULONG length);
VQMP3_API int VqMp3DDRead(UCHAR* buffer, ULONG length);

// --- Memory card ---
VQMP3_API int VqMp3MMCDetectMedia(UCHAR card, ULONG* sectorCount, UCHAR* cardStatus, UCHAR* cardProperty,
                                  UCHAR* eraseGroupSize);
VQMP3_API int VqMp3MMCReadStatus(UCHAR card, USHORT* status);
VQMP3_API int VqMp3MMCReadCID(UCHAR card, _MMC_CID* cid, UCHAR* cardStatus);
VQMP3_API int VqMp3MMCReadOCR(UCHAR card, ULONG* ocr, UCHAR* cardStatus);
VQMP3_API int VqMp3MMCReadCSD(UCHAR card, _MMC_CSD* csd, UCHAR* cardStatus);
VQMP3_API int VqMp3MMCProgramCSD(UCHAR card, _MMC_CSD* csd, UCHAR* cardStatus);
VQMP3_API int VqMp3MMCReadBlock(UCHAR card, ULONG sector, UCHAR* buffer);
VQMP3_API int VqMp3MMCReadMultipleBlock(UCHAR card, ULONG sector, USHORT count, UCHAR* buffer);
VQMP3_API int VqMp3MMCWriteBlock(UCHAR card, ULONG sector, UCHAR* data);
VQMP3_API int VqMp3MMCWriteMultipleBlock(UCHAR card, ULONG sector, USHORT count, UCHAR* data);
VQMP3_API int VqMp3MMCErase(UCHAR card, ULONG firstSector, ULONG sectorCount, UCHAR* cardStatus);
VQMP3_API int VqMp3MMCEraseFileSystemSectors(UCHAR card, ULONG sectorCount, double* progress);
VQMP3_API int VqMp3MMCEraseAllBlocks(UCHAR card, ULONG sectorCount, double* progress);
VQMP3_API int VqMp3MMCFormat(UCHAR card, ULONG sectorCount, double* progress);
