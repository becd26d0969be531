// The extension's string table, as its resource script lists it.
#include "plugins/vqmphook/resources.h"

#include "plugins/vqmphook/resource.h"

const std::vector<win32::StringResource>& VqmpHookStrings() {
  // Built on the first call and shared by later ones, so the returned reference does not dangle
  // when the function ends. The ids are the ones the menu and eject code pass to LoadStringA.
  static const std::vector<win32::StringResource> strings = {
      {IDS_EJECT_SAFE, "It is safe to eject the media."},
      {IDS_EJECT_BUSY,
       "The media is busy, close all windows that use the media\nor wait for the transfer to complete."},
      {IDS_FORMAT_HELP, "Formats the selected drive."},
      {IDS_EJECT_HELP, "Makes sure the drive can be safely removed."},
      {IDS_EJECT_CAPTION, "RQM Media Eject"},
  };
  return strings;
}
