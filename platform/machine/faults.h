// Named fault points. Code that can fail passes a point by name; a test arms
// the point to fail a given call, every call from one on, or to delay it.
// Fault state belongs to one machine, never to the process.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/machine/clock.h"

namespace machine {

struct FaultPlan {
  std::uint32_t failNth = 0;    // fail only this call (1-based); 0: none
  std::uint32_t failFrom = 0;   // fail this call and every later one; 0: none
  bool always = false;          // fail every call
  Time delay = 0;               // machine time each call is held before it goes on
};

struct FaultHit {
  bool fail = false;
  Time delay = 0;
};

class Faults {
 public:
  void arm(std::string_view point, FaultPlan plan);
  void disarm(std::string_view point);
  void disarmAll();

  // Counts the call and says what it must do. Unarmed points are counted too,
  // so tests can find how many calls a path makes.
  FaultHit pass(std::string_view point);
  std::uint32_t calls(std::string_view point) const;

 private:
  struct State {
    FaultPlan plan;
    bool armed = false;
    std::uint32_t calls = 0;
  };
  std::map<std::string, State, std::less<>> points_;
};

}  // namespace machine
