/*
 * Counts the calls that pass each named point and decides from the armed plan whether a call fails
 * or is delayed.
 */
#include "platform/machine/faults.h"

namespace machine {

void Faults::arm(std::string_view point, FaultPlan plan) {
  auto& state = points_[std::string(point)];
  state.plan = plan;
  state.armed = true;
  // Counting restarts here, so failNth 2 means the second call after arming, whatever passed
  // before.
  state.calls = 0;
}

void Faults::disarm(std::string_view point) {
  auto it = points_.find(point);
  // Plan and count are kept, and an unknown name adds no entry.
  if (it != points_.end()) it->second.armed = false;
}

void Faults::disarmAll() {
  for (auto& [name, state] : points_) state.armed = false;
}

FaultHit Faults::pass(std::string_view point) {
  auto it = points_.find(point);
  if (it == points_.end()) it = points_.emplace(std::string(point), State{}).first;
  State& state = it->second;
  // Counted before the plan is compared, which makes the call numbers 1-based.
  ++state.calls;
  if (!state.armed) return {};
  const FaultPlan& plan = state.plan;
  FaultHit hit;
  // The delay applies to calls that do not fail as well.
  hit.delay = plan.delay;
  hit.fail = plan.always || (plan.failNth != 0 && state.calls == plan.failNth) ||
             (plan.failFrom != 0 && state.calls >= plan.failFrom);
  return hit;
}

std::uint32_t Faults::calls(std::string_view point) const {
  auto it = points_.find(point);
  return it == points_.end() ? 0 : it->second.calls;
}

}  // namespace machine
