// A scripted player on the far side of a CommandChannel: records every
// transfer, answers reads from a queue in whole 64-byte units, and can fail
// the n-th transfer.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "devlib/command_channel.h"
#include "devlib/command_packet.h"

namespace devlib_test {

using Bytes = std::vector<BYTE>;

class FakeChannel : public vqmp3::CommandChannel {
 public:
  struct Transfer {
    bool isWrite;
    DWORD length;  // as asked by the caller
    Bytes bytes;   // written bytes
  };

  bool write(const BYTE* data, DWORD length) override {
    log.push_back({true, length, Bytes(data, data + length)});
    return !failsNow();
  }

  bool read(BYTE* buffer, DWORD length) override {
    log.push_back({false, length, {}});
    if (failsNow() || answers.empty()) return false;
    Bytes answer = std::move(answers.front());
    answers.pop_front();
    answer.resize(vqmp3::RoundUpToReadUnits(length), 0);  // the device sends whole units
    std::memcpy(buffer, answer.data(), length);
    return true;
  }

  const Bytes& written(std::size_t i) const { return log.at(i).bytes; }
  std::size_t writes() const {
    return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [](const Transfer& t) { return t.isWrite; }));
  }

  std::vector<Transfer> log;
  std::deque<Bytes> answers;
  int failTransfer = -1;  // index into log of the transfer that fails

 private:
  bool failsNow() const { return static_cast<int>(log.size()) - 1 == failTransfer; }
};

}  // namespace devlib_test
