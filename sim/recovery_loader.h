// The chip's own loader, which runs when the player has no working firmware:
// it takes a packed image over the bulk OUT pipe, in transfers of any size,
// rebuilds it and checks it before the chip starts it.
//
// The packed image is 24-bit words, least significant byte first:
//   header, 3 words:  bit 0 of the word sum S (the other bits 0); S >> 1;
//                     the base B >> 1, with bit 23 the bit shifted out below
//   body:             the words shifted right by one bit as one long number
//                     whose least significant word comes first
// S is the sum of the body's words and B, modulo 2^24. The body is a run of
// sections, each a header of two words (address, with the memory space in
// bits 20-23; item count in bits 0-15, the top byte not looked at) and its
// items (two words each in space 3, one word in the others), closed by the
// end marker: the words 0xFFFFFF and 0x000000.
//
// The header says nothing of the length. The loader walks the sections as
// they arrive, and the image ends with the end marker: a section address
// word always has bits 16-19 clear, so it is never 0xFFFFFF, and data that
// happens to hold the marker's words is not taken for it.
//
// One download, one verdict. After a refusal the loader drops what the host
// still sends until the transfers pause for the idle limit; a download that
// pauses that long before its end marker is given up. The next transfer
// after such a pause starts a fresh image.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sim/sim_types.h"

namespace sim {

enum class RecoveryVerdict : std::uint8_t {
    None,          // no download has ended yet
    Accepted,      // sum and end marker good: the chip starts the image
    BadHeader,     // the header's sum words cannot hold a 24-bit sum
    BadSum,        // the word sum does not match the rebuilt body
    BadEndMarker,  // the word after 0xFFFFFF is not 0, or a bit follows the last word
    TooLong,       // the body outgrew the chip's memory before its end marker
    Incomplete,    // the transfers stopped before the end marker
};

class RecoveryLoader {
public:
    // Bytes of rebuilt body the chip can hold.
    static constexpr std::size_t kMaxBody = 1024 * 1024;

    explicit RecoveryLoader(SimTime idleLimit) : idleLimit_(idleLimit) {}

    // Takes one bulk OUT transfer that starts at `now` and ends at `end`.
    // Answers the verdict that this transfer brought the image to, or None
    // while it is still coming (or is being dropped).
    RecoveryVerdict take(std::span<const std::uint8_t> bytes, SimTime now, SimTime end);
    // Power cycle: a partial image is forgotten (the counts stay).
    void reset();

    [[nodiscard]] RecoveryVerdict lastVerdict() const { return lastVerdict_; }
    [[nodiscard]] std::uint64_t accepted() const { return accepted_; }
    [[nodiscard]] std::uint64_t refused() const { return refused_; }
    // Why the last refused download was refused (None: none was).
    [[nodiscard]] RecoveryVerdict lastRefusal() const { return lastRefusal_; }
    // The body as rebuilt, end marker included: the image being taken, or
    // the one the last verdict was about.
    [[nodiscard]] const std::vector<std::uint8_t>& body() const { return body_; }

private:
    enum class State : std::uint8_t { Header, Body, Dropping, Done };
    enum class Walk : std::uint8_t { SectionAddress, SectionCount, SectionItems, MarkerEnd };

    [[nodiscard]] bool underWay() const;
    void startImage();
    RecoveryVerdict conclude(RecoveryVerdict verdict);
    RecoveryVerdict headerWord(std::uint32_t word);
    RecoveryVerdict bodyWord(std::uint32_t shifted);

    const SimTime idleLimit_;
    State state_ = State::Header;
    SimTime lastEnd_ = 0;
    std::uint32_t partial_ = 0;   // bytes of the word being gathered
    unsigned partialBytes_ = 0;
    std::uint32_t header_[3] = {};
    unsigned headerWords_ = 0;
    std::uint32_t sum_ = 0;       // header's sum, rebuilt
    std::uint32_t running_ = 0;   // base plus the body words so far
    std::uint32_t carry_ = 0;     // bit 0 of the next body word
    Walk walk_ = Walk::SectionAddress;
    unsigned wordsPerItem_ = 1;
    std::uint64_t wordsLeft_ = 0;
    std::vector<std::uint8_t> body_;
    RecoveryVerdict lastVerdict_ = RecoveryVerdict::None;
    RecoveryVerdict lastRefusal_ = RecoveryVerdict::None;
    std::uint64_t accepted_ = 0;
    std::uint64_t refused_ = 0;
};

} // namespace sim
