/*
 * Builds a running machine from a folder on disk and writes its state back on request. open reads
 * the settings, makes the object and leaves the steps that bring it up to start; a session that
 * fails there is destroyed, so callers only get one with both machine and player set. The
 * destructor does not call save, so a caller that wants to keep changes must do that first.
 */
#include "tools/rqm/session.h"

#include <windows.h>

#include <cstdio>

#include "tools/rig/player_rig.h"
#include "win32/files.h"
#include "win32/registry.h"

namespace rqm {

std::unique_ptr<Session> Session::open(const std::string& dir, sim::PlayerMode mode) {
  auto folder = openMachine(dir);
  if (!folder) return nullptr;
  std::string error;
  auto settings = folder->loadSettings(error);
  if (!settings) {
    std::fprintf(stderr, "rqm: %s\n", error.c_str());
    return nullptr;
  }
  std::unique_ptr<Session> session(new Session(*folder, *settings));
  if (!session->start(mode)) return nullptr;
  return session;
}

bool Session::start(sim::PlayerMode mode) {
  machine_ = std::make_unique<machine::Machine>(machine::Machine::Options{settings_.seed, settings_.os, false});
  win32::files::mapDrive('C', folder_.driveC(), DRIVE_FIXED);
  try {
    win32::registry::loadFile(folder_.registryFile().string());
  } catch (const win32::registry::FileError& e) {
    std::fprintf(stderr, "rqm: %s: %s (make the machine again with rqm init)\n", folder_.registryFile().c_str(),
                 e.what());
    return false;
  }
  rig::InstallPlayerSystem(*machine_);
  sim::PlayerConfig config;
  config.flash.mediaType = mediaTypeFor(settings_.megabytes);
  // One more than the machine's seed, so the two differ: a stored seed of 7 gives 7 there and 8
  // here.
  config.flash.seed = settings_.seed + 1;
  config.firmware.chipModel = settings_.chip;
  config.flashImage = folder_.flashImage().string();
  config.mode = mode;
  player_ = rig::PlugPlayer(*machine_, config, 0);
  if (!player_) {
    std::fprintf(stderr, "rqm: the player could not be plugged in\n");
    return false;
  }
  if (!player_->imageAttached()) {
    std::fprintf(stderr, "rqm: %s cannot be read (make the machine again with rqm init)\n",
                 folder_.flashImage().c_str());
    return false;
  }
  return true;
}

// Members are destroyed in reverse order of declaration, so without the explicit reset player_
// would be let go before machine_.
Session::~Session() {
  // The machine goes first: its threads may still use the player.
  machine_.reset();
}

char Session::playerDrive() { return rig::PlayerDriveLetter(*machine_, 0); }

bool Session::save() {
  bool ok = true;
  try {
    win32::registry::saveFile(folder_.registryFile().string());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rqm: cannot write %s: %s\n", folder_.registryFile().c_str(), e.what());
    ok = false;
  }
  // Tried even when the registry could not be written, so one failure does not cost the other's
  // data.
  if (!player_->flash().sync()) {
    std::fprintf(stderr, "rqm: cannot write %s\n", folder_.flashImage().c_str());
    ok = false;
  }
  return ok;
}

double Session::seconds() const { return static_cast<double>(machine_->now()) / machine::kTicksPerSecond; }

}  // namespace rqm
