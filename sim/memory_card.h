// A MultiMediaCard as the player's slot sees it: the CID, CSD and OCR
// registers and 512-byte sectors. The capacity and the erase group are the
// CSD's: capacity = (C_SIZE + 1) x 2^(C_SIZE_MULT + 2) x 2^READ_BL_LEN bytes,
// erase group = (ERASE_GRP_SIZE + 1) x (ERASE_GRP_MULT + 1) sectors.
// Storage is sparse: only sectors holding something other than the erased
// byte take memory, so a large card is cheap.
//
// Knobs (MemoryCardConfig):
//   sectors            capacity in 512-byte sectors, 4 to 8,388,608 (4 GB, the
//                      last size that byte addresses reach); a size the CSD
//                      cannot express is rounded down to the next it can.
//   eraseGroupSectors  1 to 255; rounded down to a size the CSD can express
//                      (a product of two numbers of 1 to 32).
//   property           byte 9 of the detect answer, handed to the host as is.
//   ocr                the operating-conditions register.
//   writeProtected     sets the CSD's temporary write protection: writes are
//                      dropped and erases refused until a programmed CSD
//                      clears it.
//   erasedByte         what erased and never-written sectors read.
//   serialNumber       what the slot's serial-number command answers.
//   productSerial      the CID's product serial number.
//   timing             busy time per sector read and written and per erase group.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

#include "sim/sim_types.h"

namespace sim {

inline constexpr std::size_t kCardSectorSize = 512;
inline constexpr std::uint32_t kCardMaxSectors = 1u << 23;  // 2^32 bytes
inline constexpr std::uint32_t kCardMinSectors = 4;

using CardSector = std::array<std::uint8_t, kCardSectorSize>;
using CardCsd = std::array<std::uint8_t, 16>;  // register order: byte 0 holds bits 127-120
// The 16 CID register bytes, as the CSD, and two zero bytes the firmware
// sends after them.
using CardCid = std::array<std::uint8_t, 18>;

struct CardTiming {
    SimTime sectorRead = 100 * kMicrosecond;
    SimTime sectorWrite = 500 * kMicrosecond;
    SimTime groupErase = 2 * kMillisecond;
};

struct MemoryCardConfig {
    std::uint32_t sectors = 32'768;  // 16 MB
    std::uint8_t eraseGroupSectors = 32;
    std::uint8_t property = 0;
    std::uint32_t ocr = 0x80FF8000;  // powered up, 2.7 V to 3.6 V
    bool writeProtected = false;
    std::uint8_t erasedByte = 0x00;
    std::string serialNumber = "MMC0000000000001";
    std::uint32_t productSerial = 1;
    CardTiming timing;
};

// CRC7 (x^7 + x^3 + 1) over bytes, as the card protects its registers.
[[nodiscard]] std::uint8_t cardCrc7(std::span<const std::uint8_t> bytes);

class MemoryCard {
public:
    explicit MemoryCard(MemoryCardConfig config = {});

    [[nodiscard]] const MemoryCardConfig& config() const { return config_; }
    [[nodiscard]] const CardCid& cid() const { return cid_; }
    [[nodiscard]] const CardCsd& csd() const { return csd_; }
    [[nodiscard]] std::uint32_t ocr() const { return config_.ocr; }
    // Both read from the CSD.
    [[nodiscard]] std::uint32_t sectors() const;
    [[nodiscard]] std::uint32_t eraseGroupSectors() const;
    // The CSD's permanent or temporary write protection.
    [[nodiscard]] bool writeProtected() const;

    // Sector numbers below sectors(); the caller checks.
    void readSector(std::uint32_t sector, std::span<std::uint8_t, kCardSectorSize> out) const;
    void writeSector(std::uint32_t sector, std::span<const std::uint8_t, kCardSectorSize> data);
    // Erases every erase group that holds a sector of first to last, as the
    // card rounds an erase out to its groups. Returns the groups erased.
    std::uint32_t erase(std::uint32_t first, std::uint32_t last);
    // PROGRAM_CSD: only bits 15 to 0 (file format, copy and write-protect
    // bits, CRC) may change, and the one-time bits (copy, permanent write
    // protection) cannot be cleared. False, with nothing changed, otherwise.
    [[nodiscard]] bool programCsd(std::span<const std::uint8_t, 16> csd);

    [[nodiscard]] std::size_t storedSectors() const { return sectors_.size(); }
    [[nodiscard]] std::size_t memoryBytes() const;
    // A raw image of the whole card (sector 0 first), sparse on disk where the
    // erased byte is 0. False when the file cannot be written.
    [[nodiscard]] bool saveRawImage(const std::string& path) const;

private:
    MemoryCardConfig config_;
    CardCid cid_{};
    CardCsd csd_{};
    std::unordered_map<std::uint32_t, CardSector> sectors_;
};

} // namespace sim
