// The player's memory-card slot: the firmware's side of the card commands
// (class 2), on the card that is in the slot, if any.
//
// Packets, after the 6-byte header (opcode, class 2, direction, card number,
// two zero bytes), with byte addresses (sector x 512) as two words and
// counts as one word:
//   0x00 detect        6 bytes   answer: status; sectors at 3-6; property at
//                                9; erase-group size at 12; at 15 1 while the
//                                card's serial number has not been read since
//                                the card went in
//   0x01 status        6         answer: the 16-bit card status at 0-1: the
//                                last error code in the low byte, 0x09 in the
//                                high byte (ready, transfer state) with a card
//   0x02 CID           6         answer: status, the 18 CID bytes at 3
//   0x03 OCR           6         answer: status, the OCR at 3-6
//   0x04 CSD           6         answer: status, the 16 CSD bytes at 3
//   0x05 program CSD   24        the 16 CSD bytes at 6; answer: status
//   0x06 read block    12        address; answer: 512 data bytes
//   0x07 read blocks   15        address, count; answer: count x 512 bytes
//   0x08 write block   12        address; then 512 data bytes, no answer
//   0x09 write blocks  15        address, count; then count x 512 bytes
//   0x0A erase         18        first and last address; answer: status
//   0x0B serial        6         answer: length, the serial number at 3
// A status answer's byte 0 is 0 on success, else one of the error codes
// below. Reads have no status: what the card cannot serve gets no answer
// (the host times out). Writes it cannot take are swallowed and dropped.
// Card numbers other than 0 find no card. Packets shorter than their
// command and opcodes above 0x0B get no answer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sim/firmware.h"
#include "sim/memory_card.h"

namespace sim {

inline constexpr std::uint8_t MMC_DETECT_MEDIA = 0x00;
inline constexpr std::uint8_t MMC_READ_STATUS = 0x01;
inline constexpr std::uint8_t MMC_READ_CID = 0x02;
inline constexpr std::uint8_t MMC_READ_OCR = 0x03;
inline constexpr std::uint8_t MMC_READ_CSD = 0x04;
inline constexpr std::uint8_t MMC_PROGRAM_CSD = 0x05;
inline constexpr std::uint8_t MMC_READ_BLOCK = 0x06;
inline constexpr std::uint8_t MMC_READ_MULTIPLE_BLOCK = 0x07;
inline constexpr std::uint8_t MMC_WRITE_BLOCK = 0x08;
inline constexpr std::uint8_t MMC_WRITE_MULTIPLE_BLOCK = 0x09;
inline constexpr std::uint8_t MMC_ERASE = 0x0A;
inline constexpr std::uint8_t MMC_READ_SERIAL = 0x0B;

// Card error codes: byte 0 of a status answer, low byte of the card status.
inline constexpr std::uint8_t kCardOk = 0x00;
inline constexpr std::uint8_t kCardNoCard = 0x01;
inline constexpr std::uint8_t kCardOutOfRange = 0x02;  // beyond the card's last sector
inline constexpr std::uint8_t kCardBadParameter = 0x04;  // address not on a sector, last before first
inline constexpr std::uint8_t kCardWriteProtected = 0x08;
inline constexpr std::uint8_t kCardReadOnlyField = 0x10;  // a program of the CSD's fixed bits
inline constexpr std::uint16_t kCardStateReady = 0x0900;

class MemoryCardSlot final : public CardSlot {
public:
    MemoryCardSlot() = default;
    explicit MemoryCardSlot(std::shared_ptr<MemoryCard> card) { insert(std::move(card)); }

    // The card goes in (or, for a null card, the slot is emptied); returns the
    // card that was in the slot. A new card reports itself unidentified.
    std::shared_ptr<MemoryCard> insert(std::shared_ptr<MemoryCard> card);
    std::shared_ptr<MemoryCard> remove() { return insert(nullptr); }
    // One card out and the next in between two commands: the host never sees
    // the slot empty, only the unidentified card.
    std::shared_ptr<MemoryCard> swap(std::shared_ptr<MemoryCard> card) { return insert(std::move(card)); }
    [[nodiscard]] MemoryCard* card() const { return card_.get(); }

    // CardSlot
    Reply packet(std::span<const std::uint8_t> packet) override;
    Reply data(std::span<const std::uint8_t> data) override;
    void reset() override { pendingWrite_ = {}; }

    struct Counters {
        std::uint64_t commands = 0;  // packets taken as card commands
        std::uint64_t refused = 0;   // answered with an error code, or data dropped
        std::uint64_t silent = 0;    // no answer: unknown, short or unservable read
        std::uint64_t sectorsRead = 0;
        std::uint64_t sectorsWritten = 0;
        std::uint64_t groupsErased = 0;
    };
    [[nodiscard]] const Counters& counters() const { return counters_; }
    // Every command packet taken, in order (tests read the host's bytes here).
    [[nodiscard]] const std::vector<std::vector<std::uint8_t>>& packets() const { return packets_; }

private:
    struct PendingWrite {
        bool accepted = false;  // false: the data is swallowed and dropped
        std::uint32_t first = 0;
        std::uint32_t count = 0;
    };

    Reply statusAnswer(std::uint8_t code, std::vector<std::uint8_t> answer = {});
    Reply silence()
    {
        ++counters_.silent;
        return {};
    }
    // The error code for sectors first .. first + count - 1 at `byteAddress`.
    [[nodiscard]] std::uint8_t checkRange(std::uint32_t byteAddress, std::uint64_t count) const;
    Reply readSectors(std::span<const std::uint8_t> packet, bool multiple);
    Reply writeSectors(std::span<const std::uint8_t> packet, bool multiple);
    Reply erase(std::span<const std::uint8_t> packet);

    std::shared_ptr<MemoryCard> card_;
    bool unidentified_ = false;
    std::uint8_t lastError_ = kCardOk;
    PendingWrite pendingWrite_;
    Counters counters_;
    std::vector<std::vector<std::uint8_t>> packets_;
};

} // namespace sim
