// A machine for each test; on failure the seed and machine time are printed
// so the run can be replayed: RQM_SEED=N runs the tests with seed N.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "platform/machine/machine.h"

namespace testing_support {

class MachineTest : public ::testing::Test {
 protected:
  explicit MachineTest(machine::Machine::Options options = {}) : options_(options) {}

  void SetUp() override {
    if (const char* seed = std::getenv("RQM_SEED")) options_.seed = std::strtoull(seed, nullptr, 10);
    machine_ = std::make_unique<machine::Machine>(options_);
  }
  void TearDown() override {
    if (HasFailure())
      std::fprintf(stderr, "replay with RQM_SEED=%llu; at failure:\n%s", static_cast<unsigned long long>(options_.seed),
                   machine_->describeThreads().c_str());
    machine_.reset();
  }

  machine::Machine& m() { return *machine_; }

  machine::Machine::Options options_;
  std::unique_ptr<machine::Machine> machine_;
};

}  // namespace testing_support
