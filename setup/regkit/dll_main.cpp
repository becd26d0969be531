// The library's entry point and its registration with the machine.
#include "setup/regkit/regkit.h"

/* DllMain (Regkit): nothing is done at load or unload */
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

// Each entry pairs the text of an exported name with the function's address. The two are matched
// by hand: renaming a function does not change its text, and an export that is added needs its own
// line here.
void RegisterRegkit() {
  // The cast to FARPROC drops the parameter list and the calling convention, so the compiler
  // cannot compare them with what a caller expects. A change to one of these signatures therefore
  // has to be made in its callers too. DllMain is handed over separately as the entry point and is
  // not among the named exports.
  win32::registerLibrary(kRegkitFileName,
                         {
                             {"RegisterInf", reinterpret_cast<FARPROC>(&RegisterInf)},
                             {"UpdateInf", reinterpret_cast<FARPROC>(&UpdateInf)},
                             {"CheckServiceName", reinterpret_cast<FARPROC>(&CheckServiceName)},
                             {"InstallFilter", reinterpret_cast<FARPROC>(&InstallFilter)},
                             {"RemoveFilter", reinterpret_cast<FARPROC>(&RemoveFilter)},
                             {"RemoveDeviceRegEntries", reinterpret_cast<FARPROC>(&RemoveDeviceRegEntries)},
                             {"RemoveDeviceForDeviceType", reinterpret_cast<FARPROC>(&RemoveDeviceForDeviceType)},
                             {"RemoveVolumeRegEntries", reinterpret_cast<FARPROC>(&RemoveVolumeRegEntries)},
                             {"RemovePlayerRemnants", reinterpret_cast<FARPROC>(&RemovePlayerRemnants)},
                             {"FindLegacyPlayers", reinterpret_cast<FARPROC>(&FindLegacyPlayers)},
                             {"RemoveInstalledLegacyPlayer", reinterpret_cast<FARPROC>(&RemoveInstalledLegacyPlayer)},
                             {"RemoveLegacyPlayerHook", reinterpret_cast<FARPROC>(&RemoveLegacyPlayerHook)},
                             {"RemoveLegacyPlayerDrivers", reinterpret_cast<FARPROC>(&RemoveLegacyPlayerDrivers)},
                             {"RemoveLegacyPlayerRemnants", reinterpret_cast<FARPROC>(&RemoveLegacyPlayerRemnants)},
                         },
                         &DllMain);
}
