/*
 * Interprets raw flash pages and runs a logical disk on top of them. FlashInspector peeks at pages
 * without changing anything, and its blocks() scan of every block's page 0 is the sole input of
 * LogicalMap::rebuild, which derives map_, free_ and capacity_. Sector reads go through map_ and
 * the ECC; sector writes are gathered into whole blocks and handed to writeBlock, which keeps map_
 * and free_ current as it goes. capacity_ changes only in rebuild, so rebuild must run again after
 * the flash is altered by other means.
 */
#include "sim/inspect.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

bool allBytes(std::span<const std::uint8_t> bytes, std::uint8_t value)
{
    return std::all_of(bytes.begin(), bytes.end(), [value](std::uint8_t b) { return b == value; });
}

Ecc eccAt(const RedundantArea& area, bool high)
{
    const std::uint8_t* p = high ? area.eccHigh : area.eccLow;
    return {p[0], p[1], p[2]};
}

// The second address copy is consulted only when the first does not decode, so two valid copies
// that differ yield the first one.
std::optional<std::uint16_t> addressOf(const RedundantArea& area)
{
    if (auto n = decodeBlockAddress(area.blockAddress1[0], area.blockAddress1[1]))
        return n;
    return decodeBlockAddress(area.blockAddress2[0], area.blockAddress2[1]);
}

// Looks at the first address copy alone. For 'M' the second byte is free to vary, and
// readReservedArea uses it as the file tag.
bool isSystemMarker(const RedundantArea& area)
{
    return area.blockStatus == 0 &&
           ((area.blockAddress1[0] == 'V' && area.blockAddress1[1] == 'Q') || area.blockAddress1[0] == 'M');
}

} // namespace

// Status bytes, address and raw field are filled in for every form, even an erased page; the ECC
// outcomes keep their default of Clean unless the page is classed as Data.
PageView decodePage(std::span<const std::uint8_t, kRawPageSize> raw)
{
    PageView view;
    const RedundantArea area = redundantOf(raw);
    view.dataStatus = area.dataStatus;
    view.blockStatus = area.blockStatus;
    view.field = {area.blockAddress1[0], area.blockAddress1[1]};
    view.logicalBlock = addressOf(area);
    view.addressCopiesAgree = std::memcmp(area.blockAddress1, area.blockAddress2, 2) == 0;
    const auto data = raw.first<kDataPageSize>();
    // The erased test has to come before the data test, because an erased page also carries block
    // status 0xFF.
    if (allBytes(raw, 0xFF)) {
        view.form = PageForm::Erased;
    } else if (allBytes(raw, 0x00)) {
        view.form = PageForm::Invalidated;
    } else if (isBlockStatusGood(area.blockStatus)) {
        view.form = PageForm::Data;
        // correctEcc256 repairs its buffer in place, so each half is checked in a scratch copy.
        // The caller's page stays as read and only the outcome is kept.
        std::array<std::uint8_t, 256> half;
        std::memcpy(half.data(), data.data(), 256);
        view.eccLow = correctEcc256(half, eccAt(area, false));
        std::memcpy(half.data(), data.data() + 256, 256);
        view.eccHigh = correctEcc256(half, eccAt(area, true));
    } else if (area.blockStatus == 0 && area.dataStatus == 0 && allBytes(data, 0xFF) &&
               !isSystemMarker(area)) {
        view.form = PageForm::Version;
    } else if (isSystemMarker(area)) {
        view.form = PageForm::System;
    }
    return view;
}

PageView FlashInspector::page(std::uint32_t page) const
{
    RawPage raw;
    flash_.peekPage(page, raw);
    return decodePage(raw);
}

// Classifies each block from its page 0 alone, in ascending order. The order matters: until the
// CIS turns up, every block keeps the initial kind Bad, and a later block that would also qualify
// as CIS is judged by its address field instead.
std::vector<BlockView> FlashInspector::blocks() const
{
    std::vector<BlockView> out;
    out.reserve(flash_.blockCount());
    const std::uint32_t pages = flash_.geometry().pagesPerBlock;
    bool cisFound = false;
    RawPage raw;
    for (std::uint32_t b = 0; b < flash_.blockCount(); ++b) {
        flash_.peekPage(b * pages, raw);
        const RedundantArea area = redundantOf(raw);
        BlockView view{b, BlockKind::Bad, b / kZonePhysicalBlocks, std::nullopt};
        const bool good = isBlockStatusGood(area.blockStatus);
        if (!cisFound) {
            if (good && isDataStatusValid(area.dataStatus)) {
                view.kind = BlockKind::Cis;
                cisFound = true;
            }
        } else if (good) {
            // The empty field is tested before decoding so that a good block with 0xFF 0xFF counts
            // as Free rather than Unmapped.
            if (area.blockAddress1[0] == 0xFF && area.blockAddress1[1] == 0xFF) {
                view.kind = BlockKind::Free;
            } else if (auto n = addressOf(area)) {
                view.kind = BlockKind::Logical;
                view.logicalInZone = n;
            } else {
                view.kind = BlockKind::Unmapped;
            }
        } else if (isSystemMarker(area)) {
            view.kind = BlockKind::System;
        }
        out.push_back(view);
    }
    return out;
}

std::map<BlockKind, std::vector<std::uint32_t>> FlashInspector::blocksByKind() const
{
    std::map<BlockKind, std::vector<std::uint32_t>> out;
    for (const BlockView& v : blocks())
        out[v.kind].push_back(v.block);
    return out;
}

LogicalMap::LogicalMap(Flash& flash) : flash_(flash) { rebuild(); }

std::uint32_t LogicalMap::zoneOf(std::uint32_t physicalBlock) const
{
    return physicalBlock / kZonePhysicalBlocks;
}

// Rebuilds all derived state from the flash. Blocks that are Bad, Unmapped or System enter neither
// map_ nor free_, so the write path never picks them as a target.
void LogicalMap::rebuild()
{
    const MediaGeometry& g = flash_.geometry();
    map_.assign(g.logicalBlocks, kNone);
    free_.assign(g.physicalBlocks, 0);
    cis_.reset();
    std::uint32_t systemBlocks = 0;
    std::vector<bool> system(g.physicalBlocks, false);
    // Media with fewer than 1024 blocks form one zone with only 250 logical blocks. Using 1000
    // there would let an address such as 600 index past the end of map_.
    const std::uint32_t zoneLogical = g.zoneCount() == 1 ? g.logicalBlocks : kZoneLogicalBlocks;
    for (const BlockView& v : FlashInspector(flash_).blocks()) {
        switch (v.kind) {
        case BlockKind::Cis: cis_ = v.block; break;
        case BlockKind::Free: free_[v.block] = 1; break;
        case BlockKind::System:
            ++systemBlocks;
            system[v.block] = true;
            break;
        case BlockKind::Logical:
            // Physical block 1030 with address 7 lies in zone 1 and becomes logical block 1 * 1000
            // + 7 = 1007. Blocks arrive in ascending order, so a duplicate address simply
            // overwrites the earlier entry; the losing block is not free either.
            if (*v.logicalInZone < zoneLogical)
                map_[zoneOf(v.block) * zoneLogical + *v.logicalInZone] = v.block;
            break;
        default: break;
        }
    }
    // The boot area (the system blocks right after the CIS) lies among the
    // spare blocks; only the reserved area at the top costs logical blocks.
    if (cis_)
        for (std::uint32_t b = *cis_ + 1; b < g.physicalBlocks && system[b]; ++b)
            --systemBlocks;
    // With 2000 logical blocks, 20 system blocks and 3 of those directly after the CIS, 17 are
    // charged: 1983 blocks, or 63456 sectors at 32 pages each. The comparison keeps the
    // subtraction from wrapping below zero.
    const std::uint32_t usable = g.logicalBlocks > systemBlocks ? g.logicalBlocks - systemBlocks : 0;
    capacity_ = usable * g.pagesPerBlock;
}

std::optional<std::uint32_t> LogicalMap::physicalOf(std::uint32_t logicalBlock) const
{
    if (logicalBlock >= map_.size() || map_[logicalBlock] == kNone)
        return std::nullopt;
    return map_[logicalBlock];
}

// Returns the lowest free block of the zone without claiming it; writeBlock clears the free_
// entry. The end is clamped because a small medium has fewer than 1024 blocks.
std::optional<std::uint32_t> LogicalMap::findFree(std::uint32_t zone)
{
    const std::uint32_t first = zone * kZonePhysicalBlocks;
    const std::uint32_t end = std::min(first + kZonePhysicalBlocks, flash_.blockCount());
    for (std::uint32_t b = first; b < end; ++b)
        if (free_[b])
            return b;
    return std::nullopt;
}

// On Uncorrectable, out may already hold the raw page data, so callers must go by the result.
// Flash time is added for failed reads too.
LogicalMap::Result LogicalMap::readSector(std::uint32_t sector, std::span<std::uint8_t, kDataPageSize> out,
                                          SimTime& time)
{
    if (sector >= capacity_)
        return Result::OutOfRange;
    const std::uint32_t pages = pagesPerBlock();
    const auto physical = physicalOf(sector / pages);
    // An unmapped block costs no flash time and is a normal result, which lets writeSectors fill
    // part of a block that was never written.
    if (!physical) {
        std::memset(out.data(), 0xFF, kDataPageSize);
        return Result::Ok;
    }
    RawPage raw;
    time += flash_.readPage(*physical * pages + sector % pages, raw);
    const RedundantArea area = redundantOf(raw);
    std::memcpy(out.data(), raw.data(), kDataPageSize);
    if (!isBlockStatusGood(area.blockStatus) || !isDataStatusValid(area.dataStatus))
        return Result::Uncorrectable;
    Result result = Result::Ok;
    // Each 256-byte half has its own code and is repaired directly in out. One repaired half makes
    // the whole result Corrected, while one hopeless half ends the read at once.
    for (int half = 0; half < 2; ++half) {
        const auto part = std::span<std::uint8_t, 256>(out.data() + 256 * half, 256);
        switch (correctEcc256(part, eccAt(area, half == 1))) {
        case EccOutcome::Clean:
        case EccOutcome::CodeDamaged: break;
        case EccOutcome::CorrectedData: result = Result::Corrected; break;
        case EccOutcome::Uncorrectable: return Result::Uncorrectable;
        }
    }
    return result;
}

// Works block by block because flash is erased in whole blocks. With 32 pages, writing 4 sectors
// from sector 30 takes two passes: pages 30-31 of logical block 0, then pages 0-1 of block 1.
// Blocks finished before a failure stay written.
LogicalMap::Result LogicalMap::writeSectors(std::uint32_t first, std::span<const std::uint8_t> data,
                                            SimTime& time)
{
    const std::uint32_t pages = pagesPerBlock();
    const std::uint32_t count = static_cast<std::uint32_t>(data.size() / kDataPageSize);
    // The 64-bit sum catches a start near the top of the 32-bit range; past this check, first +
    // count cannot wrap in the loop.
    if (std::uint64_t{first} + count > capacity_)
        return Result::OutOfRange;
    std::vector<std::uint8_t> block(std::size_t{pages} * kDataPageSize);
    std::uint32_t sector = first;
    std::size_t taken = 0;
    while (sector < first + count) {
        const std::uint32_t logical = sector / pages;
        const std::uint32_t from = sector % pages;
        const std::uint32_t n = std::min(pages - from, first + count - sector);
        // A partly covered block is read first so its other sectors survive the erase. capacity_
        // is a multiple of the block size, so these reads stay in range. A Corrected sector is
        // accepted and goes back in its repaired form.
        if (n != pages) {
            for (std::uint32_t p = 0; p < pages; ++p) {
                auto out = std::span<std::uint8_t, kDataPageSize>(block.data() + std::size_t{p} * kDataPageSize,
                                                                  kDataPageSize);
                if (readSector(logical * pages + p, out, time) == Result::Uncorrectable)
                    return Result::Uncorrectable;
            }
        }
        std::memcpy(block.data() + std::size_t{from} * kDataPageSize, data.data() + taken,
                    std::size_t{n} * kDataPageSize);
        if (Result r = writeBlock(logical, block, time); r != Result::Ok)
            return r;
        sector += n;
        taken += std::size_t{n} * kDataPageSize;
    }
    return Result::Ok;
}

// blockData must hold a full block of page data. The loop ends because each failed erase uses up a
// block: its free_ entry is 0 and its mapping is gone, so the next pass has to take another free
// block or return WriteFault.
LogicalMap::Result LogicalMap::writeBlock(std::uint32_t logicalBlock, std::span<const std::uint8_t> blockData,
                                          SimTime& time)
{
    const MediaGeometry& g = flash_.geometry();
    const std::uint32_t zoneLogical = g.zoneCount() == 1 ? g.logicalBlocks : kZoneLogicalBlocks;
    const std::uint32_t zone = logicalBlock / zoneLogical;
    const std::uint32_t pages = g.pagesPerBlock;
    for (;;) {
        std::optional<std::uint32_t> target = physicalOf(logicalBlock);
        if (!target)
            target = findFree(zone);
        if (!target)
            return Result::WriteFault;
        // Claimed before the erase, so a block that fails it cannot be found again by findFree.
        free_[*target] = 0;
        map_[logicalBlock] = *target;
        const NandOp erase = flash_.eraseBlock(*target);
        time += erase.time;
        if (!erase.ok) {
            // Mark it bad (block status 0 in page 0) and try the next free block.
            RawPage mark;
            // All other bytes stay 0xFF, so the address field holds no system marker and a later
            // scan classes the block as Bad, not System.
            mark.fill(0xFF);
            mark[kDataPageSize + 5] = 0;
            time += flash_.programPage(*target * pages, mark).time;
            map_[logicalBlock] = kNone;
            continue;
        }
        RawPage raw;
        for (std::uint32_t p = 0; p < pages; ++p) {
            // The address stored is relative to the zone, the reverse of what rebuild computes:
            // logical block 1007 is written as 7 in zone 1.
            buildDataPage(std::span<const std::uint8_t, kDataPageSize>(
                              blockData.data() + std::size_t{p} * kDataPageSize, kDataPageSize),
                          static_cast<std::uint16_t>(logicalBlock % zoneLogical), raw);
            const NandOp program = flash_.programPage(*target * pages + p, raw);
            time += program.time;
            if (!program.ok)
                return Result::WriteFault;
        }
        return Result::Ok;
    }
}

} // namespace sim
