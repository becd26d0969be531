// A small kernel driver that plays the USB driver and the player behind it,
// for the channel's tests: named devices with their "\DosDevices\" links,
// the player I/O controls over a kept device record, bulk writes that go to
// a scripted firmware, and bulk reads that wait for the firmware's answer
// (cancellable, or kept by a driver that ignores the cancel).
#pragma once

#include <wdm.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine/machine.h"

namespace fake_player {

using Bytes = std::vector<UCHAR>;

struct Transfer {
  bool isWrite;
  ULONG length;  // as the request asked
  Bytes bytes;   // what was written
  machine::Time at;
};

// One device object and what stands behind it.
struct Device {
  std::string name;  // "TAMRRQMu0"
  PDEVICE_OBJECT object = nullptr;
  int creates = 0;

  // The device record the drivers keep: words 0 to 2 (the fourth is not kept).
  ULONG record[3] = {0, 0, 1};
  bool failGetStatus = false;
  bool failSetStatus = false;
  int setStatusCalls = 0;

  std::optional<ULONG> deviceStatus = 1;  // none: the control returns no data
  bool failDeviceStatus = false;
  ULONG deviceVersion = 0x0100;
  bool failDeviceVersion = false;
  ULONG chipId = 0x0C5DE701;
  bool failChipId = false;
  int reconfigureFailures = 0;  // this many refusals, then success
  std::vector<machine::Time> reconfigureTimes;

  std::vector<Transfer> transfers;
  // Bytes the player sends on the next reads; a read takes at most its length.
  std::deque<Bytes> answers;
  // The player's firmware: sees every write, may queue answers.
  std::function<void(Device&, const Bytes&)> firmware;
  // False: a pending read ignores its cancel and stays until answered.
  bool honoursCancel = true;
  std::deque<PIRP> pendingReads;

  // The player sends `bytes` now: a waiting read takes them at once.
  void answer(Bytes bytes);
  std::size_t reads() const;
  std::size_t writes() const;
  const Transfer& lastRead() const;
};

// The devices the driver makes when it loads, one per name.
struct State {
  explicit State(machine::Machine&) {}
  std::vector<std::string> names;
  std::deque<Device> devices;
};
State& state();
Device* device(const std::string& name);

// Registers "FakePlayer" with the kernel and loads it, making `names`.
void Install(const std::vector<std::string>& names);

// A firmware that answers the device commands and NAND_READ_ID as a player
// does, in whole 64-byte packets.
struct PlayerAnswers {
  std::vector<std::pair<ULONG, ULONG>> infoTable{{0, 0x0210}, {1, 0x0101}, {2, 0x0003}};
  ULONG powerStatus = 0;
  ULONG chipRevision = 0x8210AB;
  ULONG flashIdStatus = 0;
  UCHAR maker = 0xEC;
  UCHAR deviceCode = 0x79;
  bool silent = false;              // no answer to anything
  std::vector<UCHAR> unanswered;    // device opcodes left without an answer
};
std::function<void(Device&, const Bytes&)> Firmware(const PlayerAnswers* answers);

}  // namespace fake_player
