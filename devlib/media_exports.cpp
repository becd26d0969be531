// The media exports: each binds the media operations to this process's
// connection (its channel, DCC version, device lock and progress counter)
// and to the process's one scan state of media row 0.
#include <memory>
#include <vector>

#include "devlib/VqMp3.h"
#include "devlib/block_scan.h"
#include "devlib/channel.h"
#include "devlib/connection.h"
#include "devlib/firmware_program.h"
#include "devlib/logical_format.h"
#include "devlib/media_state.h"
#include "devlib/system_area.h"
#include "platform/machine/machine.h"

namespace vqmp3 {

namespace {

class ConnectionHost final : public MediaHost {
 public:
  CommandChannel& channel() override { return DeviceChannel(); }
  DWORD dccVersion() override { return CurrentDccVersion(); }
  // Held per thread: the host is shared by the process's threads.
  void lockDevice() override { held.push_back(std::make_unique<DeviceLockHolder>()); }
  void unlockDevice() override { held.pop_back(); }
  bool readDeviceVersion(DWORD& version) override { return VqMp3DDGetDeviceVersion(&version) != 0; }
  bool setFormatStatus(int status) override { return VqMp3DDSetFormatStatus(status) != 0; }
  void setPhase(ULONG phase, double progress, HANDLE event) override { VqMp3SetPhase(phase, progress, event); }
  void addProgress(double increment) override { VqMp3SetProgress(increment); }
  void setPercentage(double value) override {
    // Progress 0 resets the percentage without moving the phase.
    VqMp3SetPhase(phase(), 0.0, nullptr);
    VqMp3SetProgress(value);
  }
  ULONG phase() override {
    ULONG current = PHASE_IDLE;
    VqMp3GetProgress(nullptr, &current);
    return current;
  }

 private:
  static thread_local std::vector<std::unique_ptr<DeviceLockHolder>> held;
};

thread_local std::vector<std::unique_ptr<DeviceLockHolder>> ConnectionHost::held;

struct MediaLibrary {
  ConnectionHost host;
  MediaScanState state;
};

machine::ProcessLocal<MediaLibrary> mediaLibrary;

Media ThisProcess() {
  MediaLibrary& library = mediaLibrary.get();
  return Media{library.host, library.state};
}

}  // namespace

}  // namespace vqmp3

using namespace vqmp3;

/* VqMp3FreeMemoryDevice (VqMp3) */
int VqMp3FreeMemoryDevice(UCHAR media) {
  if (IsNandRow(media)) FreeMediaBuffers(ThisProcess().state);
  return 1;
}

/* VqMp3BuildBlockStatus (VqMp3): takes no device lock */
PROGRAM_MEDIA_STATUS VqMp3BuildBlockStatus(ULONG* mediaTypes, UCHAR media, int, _BinaryFilesInformation* files,
                                           HANDLE event) {
  return BuildBlockStatus(ThisProcess(), mediaTypes, media, files, event);
}

/* VqMp3FatPrepareSupported (VqMp3) */
UCHAR VqMp3FatPrepareSupported(UCHAR media) { return FatPrepareSupported(media); }

/* VqMp3FatEraseDataArea (VqMp3) */
PROGRAM_MEDIA_STATUS VqMp3FatEraseDataArea(ULONG* mediaTypes, UCHAR media, HANDLE event) {
  return FatEraseDataArea(ThisProcess(), mediaTypes, media, event);
}

/* VqMp3FatFormatEx (VqMp3) */
PROGRAM_MEDIA_STATUS VqMp3FatFormatEx(ULONG* mediaTypes, UCHAR media, int programFiles, UCHAR** images,
                                      ULONG* imageSizes, UCHAR** prefixes, ULONG* prefixSizes,
                                      _BinaryFilesInformation* files, HANDLE event) {
  return FatFormatEx(ThisProcess(), mediaTypes, media, programFiles, images, imageSizes, prefixes, prefixSizes, files,
                     event);
}

/* VqMp3QuickFormatVqmp (VqMp3) */
PROGRAM_MEDIA_STATUS VqMp3QuickFormatVqmp(ULONG* mediaTypes, UCHAR media, int reservedFromConfiguration,
                                          _BinaryFilesInformation*, HANDLE event) {
  return QuickFormatVqmp(ThisProcess(), mediaTypes, media, reservedFromConfiguration, event);
}

/* VqMp3ProgramVqmpMedia (VqMp3) */
PROGRAM_MEDIA_STATUS VqMp3ProgramVqmpMedia(ULONG* mediaTypes, UCHAR media, UCHAR** images, ULONG* imageSizes,
                                           UCHAR** prefixes, ULONG* prefixSizes, _BinaryFilesInformation* files,
                                           HANDLE event) {
  return ProgramVqmpMedia(ThisProcess(), mediaTypes, media, images, imageSizes, prefixes, prefixSizes, files, event);
}

/* VqMp3GetFirmwareVersion (VqMp3) */
PROGRAM_MEDIA_STATUS VqMp3GetFirmwareVersion(ULONG* mediaTypes, UCHAR media, _BinaryFilesInformation* files) {
  return GetFirmwareVersion(ThisProcess(), mediaTypes, media, files);
}

/* VqMp3GetFileVersion (VqMp3): takes no lock and touches no device */
PROGRAM_MEDIA_STATUS VqMp3GetFileVersion(UCHAR** images, ULONG* imageSizes, _BinaryFilesInformation* files) {
  return GetFileVersion(images, imageSizes, files);
}
