// Machine time: one clock, in 100 ns units, behind every time call of the
// simulated PC.
#pragma once

#include <cstdint>

namespace machine {

using Time = std::uint64_t;

constexpr Time kTicksPerMs = 10'000;
constexpr Time kTicksPerSecond = 10'000'000;

constexpr Time milliseconds(std::uint64_t ms) { return ms * kTicksPerMs; }
constexpr Time seconds(std::uint64_t s) { return s * kTicksPerSecond; }
constexpr std::uint64_t toMilliseconds(Time t) { return t / kTicksPerMs; }

}  // namespace machine
