// Basic types shared by the simulated player: simulated time, the seeded
// generator behind every random choice, and the trigger of a fault knob.
#pragma once

#include <cstdint>

namespace sim {

// Simulated time and durations, in units of 100 ns (the machine clock's unit).
using SimTime = std::uint64_t;

inline constexpr SimTime kMicrosecond = 10;
inline constexpr SimTime kMillisecond = 10'000;
inline constexpr SimTime kSecond = 10'000'000;
inline constexpr SimTime kNever = ~SimTime{0};

// splitmix64: small, fast and the same on every compiler, so a seed replays
// bit for bit (std:: distributions are not portable across libraries).
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next()
    {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // Uniform in [0, bound); bound 0 gives 0.
    std::uint64_t below(std::uint64_t bound) { return bound == 0 ? 0 : next() % bound; }

private:
    std::uint64_t state_;
};

// When a counted fault fires. Events are numbered from 1 (the first call that
// the knob watches is event 1).
//   nth   = 0: never fires; otherwise event nth is the first that fires.
//   count = how many events fire from nth on; 0 means every later event
//           (a persistent fault).
struct FaultTrigger {
    std::uint64_t nth = 0;
    std::uint64_t count = 1;

    [[nodiscard]] bool fires(std::uint64_t event) const
    {
        if (nth == 0 || event < nth)
            return false;
        return count == 0 || event - nth < count;
    }
};

} // namespace sim
