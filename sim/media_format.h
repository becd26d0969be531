// The player's on-flash format (SmartMedia physical format): redundant area,
// ECC, block-address field, card-information block, system and version pages.
// This is the simulator's own reading of the format; host code has another.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "sim/geometry.h"

namespace sim {

// The 16 bytes that follow the 512 data bytes of a raw page.
struct RedundantArea {
    std::uint8_t reserved[4];       // 0-3: 0xFF (0 in an invalidated block)
    std::uint8_t dataStatus;        // 4: valid while fewer than 4 bits are 0
    std::uint8_t blockStatus;       // 5: 0xFF good; 0 system block; else bad
    std::uint8_t blockAddress1[2];  // 6-7: address field, or a system marker / version
    std::uint8_t eccHigh[3];        // 8-10: ECC of data bytes 256-511
    std::uint8_t blockAddress2[2];  // 11-12: copy of 6-7 in data pages
    std::uint8_t eccLow[3];         // 13-15: ECC of data bytes 0-255
};
static_assert(sizeof(RedundantArea) == kRedundantSize);

using RawPage = std::array<std::uint8_t, kRawPageSize>;
using Ecc = std::array<std::uint8_t, 3>;

[[nodiscard]] RedundantArea redundantOf(std::span<const std::uint8_t, kRawPageSize> page);
void storeRedundant(std::span<std::uint8_t, kRawPageSize> page, const RedundantArea& area);

// SmartMedia ECC over 256 bytes: line parities in bytes 0-1, column parities
// in bits 7-2 of byte 2, all stored inverted.
[[nodiscard]] Ecc computeEcc256(std::span<const std::uint8_t, 256> data);

enum class EccOutcome {
    Clean,           // data and code agree
    CorrectedData,   // one data bit was wrong and has been flipped back
    CodeDamaged,     // one bit of the stored code is wrong; data stand
    Uncorrectable,
};
// Checks (and, for one wrong data bit, repairs) 256 bytes against a stored code.
EccOutcome correctEcc256(std::span<std::uint8_t, 256> data, const Ecc& stored);

// Block-address field of logical block n (bits 0-9 used), with even parity.
[[nodiscard]] std::array<std::uint8_t, 2> encodeBlockAddress(std::uint16_t logicalBlock);
// Logical block within the zone when the field is well formed (fixed bits and
// parity right); nullopt otherwise (also for the empty field 0xFF 0xFF).
[[nodiscard]] std::optional<std::uint16_t> decodeBlockAddress(std::uint8_t first, std::uint8_t second);

[[nodiscard]] bool isDataStatusValid(std::uint8_t dataStatus);
[[nodiscard]] inline bool isBlockStatusGood(std::uint8_t blockStatus) { return blockStatus == 0xFF; }

inline constexpr std::uint16_t kNoLogicalBlock = 0xFFFF;

// Raw page builders for the page forms the player's flash holds.
// Data page: ECC of both halves and the address field (zero for kNoLogicalBlock).
void buildDataPage(std::span<const std::uint8_t, kDataPageSize> data, std::uint16_t logicalBlock,
                   std::span<std::uint8_t, kRawPageSize> out);
// System-block page: block status 0; page 0 "VQ", page 1 'M' and the file tag.
void buildSystemPage(std::span<const std::uint8_t, kDataPageSize> data, unsigned pageInBlock,
                     std::uint8_t fileTag, std::span<std::uint8_t, kRawPageSize> out);
// Version page: 0xFF data, statuses 0, the version word low byte first.
void buildVersionPage(std::uint16_t version, std::span<std::uint8_t, kRawPageSize> out);

// Card-information structure, written at data bytes 0 and 256 of the CIS page.
inline constexpr std::size_t kCisSize = 112;
extern const std::array<std::uint8_t, kCisSize> kCisBytes;

} // namespace sim
