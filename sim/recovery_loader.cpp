/*
 * Turns a byte stream cut at arbitrary points back into 24-bit words, undoes the one-bit shift,
 * and ends each image with a single verdict. take() gathers three bytes at a time and hands the
 * word to headerWord() or bodyWord(), which call conclude() once the outcome is settled. That
 * moves the state to Done or Dropping, and in both no further bytes are read until startImage()
 * runs again.
 */
#include "sim/recovery_loader.h"

namespace sim {

namespace {

constexpr std::uint32_t kWordMask = 0xFFFFFF;
constexpr std::uint32_t kEndMarkerFirst = 0xFFFFFF;
constexpr unsigned kTwoWordSpace = 3;

} // namespace

bool RecoveryLoader::underWay() const
{
    return state_ == State::Dropping || state_ == State::Body || headerWords_ != 0 || partialBytes_ != 0;
}

void RecoveryLoader::startImage()
{
    state_ = State::Header;
    partial_ = 0;
    partialBytes_ = 0;
    headerWords_ = 0;
    walk_ = Walk::SectionAddress;
    wordsLeft_ = 0;
    body_.clear();
}

// Besides clearing the image, this is the way out of Done: take() leaves an accepted image alone
// however long the pause.
void RecoveryLoader::reset()
{
    startImage();
    lastEnd_ = 0;
}

RecoveryVerdict RecoveryLoader::conclude(RecoveryVerdict verdict)
{
    lastVerdict_ = verdict;
    if (verdict == RecoveryVerdict::Accepted) {
        ++accepted_;
        state_ = State::Done;
    } else {
        ++refused_;
        lastRefusal_ = verdict;
        state_ = State::Dropping;
    }
    return verdict;
}

RecoveryVerdict RecoveryLoader::take(std::span<const std::uint8_t> bytes, SimTime now, SimTime end)
{
    // The order of the tests matters: with now before lastEnd_ the unsigned subtraction would wrap
    // to a huge pause. A dropped image already had its verdict, so it is cleared without being
    // counted twice.
    if (state_ != State::Done && underWay() && now >= lastEnd_ && now - lastEnd_ >= idleLimit_) {
        if (state_ != State::Dropping)
            conclude(RecoveryVerdict::Incomplete);
        startImage();
    }
    lastEnd_ = end;

    RecoveryVerdict reached = RecoveryVerdict::None;
    for (const std::uint8_t byte : bytes) {
        // Whatever follows the verdict in the same download is not looked at.
        if (state_ == State::Dropping || state_ == State::Done)
            break;
        partial_ |= std::uint32_t{byte} << (8 * partialBytes_);
        if (++partialBytes_ < 3)
            continue;
        const std::uint32_t word = partial_;
        partial_ = 0;
        partialBytes_ = 0;
        reached = state_ == State::Header ? headerWord(word) : bodyWord(word);
    }
    return reached;
}

RecoveryVerdict RecoveryLoader::headerWord(std::uint32_t word)
{
    header_[headerWords_++] = word;
    if (headerWords_ < 3)
        return RecoveryVerdict::None;
    if (header_[0] > 1 || header_[1] > (kWordMask >> 1))
        return conclude(RecoveryVerdict::BadHeader);
    sum_ = header_[1] << 1 | header_[0];
    running_ = (header_[2] & (kWordMask >> 1)) << 1;  // the base
    carry_ = header_[2] >> 23;
    state_ = State::Body;
    return RecoveryVerdict::None;
}

RecoveryVerdict RecoveryLoader::bodyWord(std::uint32_t shifted)
{
    if (body_.size() + 3 > kMaxBody)
        return conclude(RecoveryVerdict::TooLong);
    // The top bit of a packed word is bit 0 of the word after it. With carry_ 1 and shifted
    // 0x7FFFFF, word is 0xFFFFFE | 1 = 0xFFFFFF and the new carry_ is 0.
    const std::uint32_t word = (shifted << 1 & kWordMask) | carry_;
    carry_ = shifted >> 23;
    running_ = (running_ + word) & kWordMask;
    body_.insert(body_.end(), {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                               static_cast<std::uint8_t>(word >> 16)});

    switch (walk_) {
    case Walk::SectionAddress:
        if (word == kEndMarkerFirst) {
            walk_ = Walk::MarkerEnd;
            break;
        }
        wordsPerItem_ = (word >> 20) == kTwoWordSpace ? 2 : 1;
        walk_ = Walk::SectionCount;
        break;
    case Walk::SectionCount:
        // A count of 0 must skip SectionItems, where --wordsLeft_ would wrap. In space 3 a count
        // of 4 gives 8 words.
        wordsLeft_ = std::uint64_t{word & 0xFFFF} * wordsPerItem_;
        walk_ = wordsLeft_ != 0 ? Walk::SectionItems : Walk::SectionAddress;
        break;
    case Walk::SectionItems:
        if (--wordsLeft_ == 0)
            walk_ = Walk::SectionAddress;
        break;
    case Walk::MarkerEnd:
        // The last word has no word after it to lend it a top bit.
        if (word != 0 || carry_ != 0)
            return conclude(RecoveryVerdict::BadEndMarker);
        return conclude(running_ == sum_ ? RecoveryVerdict::Accepted : RecoveryVerdict::BadSum);
    }
    return RecoveryVerdict::None;
}

} // namespace sim
