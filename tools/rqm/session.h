// A machine folder brought to life for one command: the machine with the
// folder's settings, its registry and drive C:, the system's drivers, and
// the player plugged in with its flash image. Closing it keeps the registry
// and the flash in the folder for the next run.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/machine/machine.h"
#include "sim/player.h"
#include "tools/rqm/machine_folder.h"

namespace rqm {

class Session {
 public:
  // Null when the folder cannot be used; the reason is on stderr.
  // The player starts in `mode` (recovery: its chip waits for a recovery image).
  static std::unique_ptr<Session> open(const std::string& dir, sim::PlayerMode mode = sim::PlayerMode::Player);
  ~Session();

  machine::Machine& machine() { return *machine_; }
  sim::Player& player() { return *player_; }
  const MachineSettings& settings() const { return settings_; }
  const MachineFolder& folder() const { return folder_; }
  // The player's drive letter (0: none yet).
  char playerDrive();

  // Writes the registry and the flash back; false (said on stderr) when
  // either cannot be written.
  bool save();

  // Machine time in seconds, for what is printed.
  double seconds() const;

 private:
  Session(MachineFolder folder, MachineSettings settings) : folder_(std::move(folder)), settings_(settings) {}
  bool start(sim::PlayerMode mode);

  MachineFolder folder_;
  MachineSettings settings_;
  std::unique_ptr<machine::Machine> machine_;
  std::shared_ptr<sim::Player> player_;
};

}  // namespace rqm
