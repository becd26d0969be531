// Tunedrv's installation, as its INF file makes it: the image under its
// service name, bound to the player-mode hardware id.
#include "drivers/install.h"
#include "drivers/usb/tunedrv.h"
#include "nt/pnp_manager.h"

namespace drivers {

/* InstallTunedrv (drivers) */
void InstallTunedrv() {
  nt::registerDriver("Tunedrv", tunedrv::TunedrvEntry);
  nt::bindDeviceId("USB\\VID_0C5D&PID_E701", "Tunedrv");
}

}  // namespace drivers
