// Command packets as the player's firmware sees them: 24-bit words, least
// significant byte first. Word 0: opcode (byte 0), class (byte 1), direction
// (byte 2). A two-word field holds a 32-bit value in its first four bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace sim {

inline constexpr std::uint8_t CMD_CLASS_DEVICE = 0;
inline constexpr std::uint8_t CMD_CLASS_NAND = 1;
inline constexpr std::uint8_t CMD_CLASS_MMC = 2;

inline constexpr std::uint8_t CMD_DIR_IN = 0x80;   // the device sends data
inline constexpr std::uint8_t CMD_DIR_OUT = 0x40;  // the host sends data (or erases)

inline constexpr std::uint8_t DEVICE_GET_INFO_TABLE = 0x03;
inline constexpr std::uint8_t DEVICE_GET_POWER_STATUS = 0x0A;
inline constexpr std::uint8_t DEVICE_GET_CHIP_REVISION = 0x0C;

inline constexpr std::uint8_t NAND_WRITE_PAGE = 0x00;
inline constexpr std::uint8_t NAND_WRITE_PAGES = 0x01;
inline constexpr std::uint8_t NAND_READ_PAGES = 0x03;
inline constexpr std::uint8_t NAND_ERASE_BLOCK = 0x04;
inline constexpr std::uint8_t NAND_READ_ID = 0x06;
inline constexpr std::uint8_t NAND_READ_BLOCK_INFO = 0x0C;
inline constexpr std::uint8_t NAND_READ_SERIAL = 0x0D;

inline constexpr std::size_t kWordSize = 3;
inline constexpr std::size_t kAnswerUnit = 64;  // the device answers in whole 64-byte packets

// Word i of a packet; 0 for a word beyond its end.
[[nodiscard]] inline std::uint32_t packetWord(std::span<const std::uint8_t> packet, std::size_t i)
{
    const std::size_t at = i * kWordSize;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < kWordSize && at + k < packet.size(); ++k)
        v |= std::uint32_t{packet[at + k]} << (8 * k);
    return v;
}

// The 32-bit value of the two-word field that starts at word i.
[[nodiscard]] inline std::uint32_t packetField32(std::span<const std::uint8_t> packet, std::size_t i)
{
    const std::size_t at = i * kWordSize;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4 && at + k < packet.size(); ++k)
        v |= std::uint32_t{packet[at + k]} << (8 * k);
    return v;
}

inline void putPacketWord(std::span<std::uint8_t> out, std::size_t i, std::uint32_t value)
{
    for (std::size_t k = 0; k < kWordSize; ++k)
        out[i * kWordSize + k] = static_cast<std::uint8_t>(value >> (8 * k));
}

// Builds a packet word by word (tests and benchmarks play the host with it).
// field32 puts a 32-bit value into two words.
class PacketBuilder {
public:
    PacketBuilder(std::uint8_t opcode, std::uint8_t cls, std::uint8_t direction)
    {
        word(std::uint32_t{opcode} | std::uint32_t{cls} << 8 | std::uint32_t{direction} << 16);
    }
    PacketBuilder& word(std::uint32_t value)
    {
        for (std::size_t k = 0; k < kWordSize; ++k)
            bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
        return *this;
    }
    PacketBuilder& words(std::initializer_list<std::uint32_t> values)
    {
        for (auto v : values)
            word(v);
        return *this;
    }
    PacketBuilder& field32(std::uint32_t value)
    {
        word(value & 0xFFFFFF);
        return word(value >> 24);
    }
    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

} // namespace sim
