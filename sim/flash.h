// The player's NAND flash: 528-byte pages in blocks of P pages, geometry by
// media type. Physics as the chip has it: an erased page reads 0xFF,
// programming ANDs into the page (a page may be programmed more than once
// between erases), erase sets a whole block to 0xFF, factory-bad blocks keep
// their bad mark. Storage is sparse: only pages programmed since their last
// erase take memory.
//
// Fault knobs (all state belongs to this object; randomness from the seed):
//   failErase(b, n)      erases of block b fail once b has been erased n times
//                        (n = 0: every erase fails); the block keeps its data.
//   failProgram(p)       programs of page p fail; the page keeps its data.
//   failProgramBlock(b)  the same for every page of block b.
//   flipOnRead(p, k)     every read of page p returns k data bits inverted
//                        (k = 1 is correctable by ECC, k = 2 is not: both bits
//                        lie in the first 256-byte half); positions from the seed.
//   mismatchBlock(b)     every read of a page of block b returns one data byte
//                        inverted (position from the seed): the block reads
//                        back different from what was written, and ECC does
//                        not see it (eight flips in one byte).
//   randomFlipsPerMillion  chance, per million page reads, of a one-bit flip
//                        in a transient read (drawn from the seed).
//
// Image file (saveImage/loadImage), all integers little-endian:
//   header, 32 bytes:
//     0  char[8]  "RQMFLSH1"
//     8  u32      format version, 1
//    12  u32      media type
//    16  u32      page records
//    20  u32      wear records
//    24  u32      factory-bad records
//    28  u32      0
//   page record, 536 bytes: u32 page index, u32 programs since erase, 528 raw bytes
//   wear record, 8 bytes: u32 block, u32 erase count
//   factory-bad record, 4 bytes: u32 block
// Pages with no record are erased. Only programmed pages are stored, so the
// file of a 512 MB player is as small as its contents.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sim/geometry.h"
#include "sim/media_format.h"
#include "sim/sim_types.h"

namespace sim {

struct FlashTiming {
    SimTime pageRead = 50 * kMicrosecond;       // cell read and 528 bytes off the chip
    SimTime redundantRead = 25 * kMicrosecond;  // cell read and 16 bytes
    SimTime pageProgram = 300 * kMicrosecond;
    SimTime blockErase = 2 * kMillisecond;
};

struct FlashConfig {
    std::uint32_t mediaType = 7;                  // 64 MB
    std::uint64_t seed = 1;
    std::vector<std::uint32_t> factoryBadBlocks;  // bad from manufacture
    std::uint32_t randomBadBlocks = 0;            // more bad blocks, placed by the seed
    FlashTiming timing;
};

// Outcome of a program or erase as the chip's status register reports it.
struct [[nodiscard]] NandOp {
    bool ok;
    SimTime time;
};

class Flash {
public:
    // An unknown media type (36 and above) is taken as type 7.
    explicit Flash(FlashConfig config = {});
    ~Flash();
    Flash(const Flash&) = delete;
    Flash& operator=(const Flash&) = delete;

    [[nodiscard]] const MediaGeometry& geometry() const { return geometry_; }
    [[nodiscard]] const FlashConfig& config() const { return config_; }
    [[nodiscard]] std::uint32_t pageCount() const { return geometry_.pageCount(); }
    [[nodiscard]] std::uint32_t blockCount() const { return geometry_.physicalBlocks; }

    // Reads raw page `page` (< pageCount) with the read faults applied.
    SimTime readPage(std::uint32_t page, std::span<std::uint8_t, kRawPageSize> out);
    // Reads the 16-byte redundant area only (no read faults: they hit data bytes).
    SimTime readRedundant(std::uint32_t page, std::span<std::uint8_t, kRedundantSize> out);
    // ANDs `bytes` (at most 528) into the page from byte 0.
    NandOp programPage(std::uint32_t page, std::span<const std::uint8_t> bytes);
    NandOp eraseBlock(std::uint32_t block);

    // The contents without faults or timing, for inspection.
    void peekPage(std::uint32_t page, std::span<std::uint8_t, kRawPageSize> out) const;

    [[nodiscard]] bool isFactoryBad(std::uint32_t block) const { return factoryBad_.contains(block); }
    [[nodiscard]] std::vector<std::uint32_t> factoryBadBlocks() const;
    [[nodiscard]] std::uint32_t eraseCount(std::uint32_t block) const;
    [[nodiscard]] std::uint32_t programCount(std::uint32_t page) const;  // since the last erase

    struct Counters {
        std::uint64_t pageReads = 0;
        std::uint64_t redundantReads = 0;
        std::uint64_t programs = 0;
        std::uint64_t programFailures = 0;
        std::uint64_t erases = 0;
        std::uint64_t eraseFailures = 0;
    };
    [[nodiscard]] const Counters& counters() const { return counters_; }
    [[nodiscard]] std::size_t storedPages() const { return pages_.size(); }
    // Bytes this object holds for its contents and bookkeeping (an estimate
    // that counts hash-node overhead).
    [[nodiscard]] std::size_t memoryBytes() const;

    // Fault knobs (see the top of this file).
    void failErase(std::uint32_t block, std::uint32_t afterErases = 0);
    void failProgram(std::uint32_t page);
    void failProgramBlock(std::uint32_t block);
    // Returns the inverted bit positions (bit i of the raw page is byte i / 8, bit i % 8).
    std::vector<std::uint32_t> flipOnRead(std::uint32_t page, unsigned bits);
    // Returns the inverted data byte offset.
    std::uint32_t mismatchBlock(std::uint32_t block);
    void setRandomFlipsPerMillion(std::uint32_t perMillion) { randomFlipsPerMillion_ = perMillion; }
    void clearFaults();

    // Image file (format above). saveImage writes a new file and renames it
    // over the old one. loadImage replaces the contents and geometry; on a
    // missing or malformed file it returns false and changes nothing.
    [[nodiscard]] bool saveImage(const std::string& path) const;
    [[nodiscard]] bool loadImage(const std::string& path);
    // Keeps the flash in `path`: loads it when the file exists (false when it
    // is malformed), and saves it at sync() and on destruction.
    [[nodiscard]] bool attachImage(const std::string& path);
    [[nodiscard]] bool sync() const;

private:
    struct Page {
        RawPage bytes;
        std::uint32_t programs = 0;
    };
    struct EraseFault {
        std::uint32_t afterErases;
    };

    void applyReadFaults(std::uint32_t page, std::span<std::uint8_t, kRawPageSize> out);
    void markFactoryBad(std::span<std::uint8_t, kRawPageSize> out, std::uint32_t page) const;

    FlashConfig config_;
    MediaGeometry geometry_;
    Rng rng_;
    std::unordered_map<std::uint32_t, Page> pages_;
    std::unordered_map<std::uint32_t, std::uint32_t> eraseCounts_;
    std::unordered_set<std::uint32_t> factoryBad_;
    std::unordered_map<std::uint32_t, EraseFault> eraseFaults_;
    std::unordered_set<std::uint32_t> programFaultPages_;
    std::unordered_set<std::uint32_t> programFaultBlocks_;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> readFlips_;
    std::unordered_map<std::uint32_t, std::uint32_t> mismatchBlocks_;
    std::uint32_t randomFlipsPerMillion_ = 0;
    Counters counters_;
    std::string imagePath_;
};

} // namespace sim
