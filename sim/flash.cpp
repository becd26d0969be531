/*
 * Contents live in pages_, a map from page index to cells and program count; a page with no entry
 * is erased. Reads copy the cells out and lay the factory-bad mark and the read faults over the
 * copy, while programs and erases consult the fault tables before they touch the map. One
 * generator, rng_, serves bad-block placement, fault positions and random flips, so the results
 * for a seed depend on the order of calls. Images hold pages, wear and bad blocks, but not faults
 * or counters.
 */
#include "sim/flash.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace sim {

namespace {

constexpr std::size_t kBadMarkOffset = kDataPageSize + 5;  // redundant byte 5

MediaGeometry geometryFor(std::uint32_t mediaType)
{
    if (auto g = geometryOf(mediaType))
        return *g;
    // Dereferenced without a test, so geometryOf() must keep knowing type 7.
    return *geometryOf(7);
}

// Writes the low byte first whatever the host's byte order: 0x210 becomes 10 02 00 00.
void putLe32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The caller must make sure four bytes are there. Each byte is widened before the shift, so a high
// top byte does not go through a signed int.
std::uint32_t getLe32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

constexpr char kImageMagic[8] = {'R', 'Q', 'M', 'F', 'L', 'S', 'H', '1'};
constexpr std::size_t kImageHeader = 32;
constexpr std::size_t kPageRecord = 8 + kRawPageSize;

} // namespace

// The geometry is worked out from config_ after the parameter has been moved, which relies on
// config_ being declared before geometry_ and rng_.
Flash::Flash(FlashConfig config)
    : config_(std::move(config)), geometry_(geometryFor(config_.mediaType)), rng_(config_.seed)
{
    // Stores the type really used, so config() and geometry() agree after a fallback.
    config_.mediaType = geometry_.mediaType;
    for (std::uint32_t b : config_.factoryBadBlocks)
        if (b < blockCount())
            factoryBad_.insert(b);
    // Capped at the blocks still good, or the loop below would never end: with 1000 blocks and 990
    // listed as bad, at most 10 are added.
    const std::uint32_t wanted =
        std::min<std::uint32_t>(config_.randomBadBlocks, blockCount() - factoryBad_.size());
    std::uint32_t placed = 0;
    while (placed < wanted) {
        // A draw that hits a block already bad is repeated, so exactly `wanted` new ones are
        // placed.
        if (factoryBad_.insert(static_cast<std::uint32_t>(rng_.below(blockCount()))).second)
            ++placed;
    }
}

Flash::~Flash()
{
    // A destructor cannot report failure; a caller that must know whether the save worked has to
    // call sync() first.
    if (!imagePath_.empty())
        (void)sync();
}

// Applies to each page of a bad block, not just its first. The mark is laid over the output and
// the stored cells stay as programmed.
void Flash::markFactoryBad(std::span<std::uint8_t, kRawPageSize> out, std::uint32_t page) const
{
    // The bad mark is a defect of the cells: no erase brings it back to 0xFF.
    if (!factoryBad_.empty() && factoryBad_.contains(page / geometry_.pagesPerBlock))
        out[kBadMarkOffset] = 0;
}

void Flash::peekPage(std::uint32_t page, std::span<std::uint8_t, kRawPageSize> out) const
{
    auto it = pages_.find(page);
    if (it == pages_.end())
        std::memset(out.data(), 0xFF, kRawPageSize);
    else
        std::memcpy(out.data(), it->second.bytes.data(), kRawPageSize);
    markFactoryBad(out, page);
}

void Flash::applyReadFaults(std::uint32_t page, std::span<std::uint8_t, kRawPageSize> out)
{
    // Faults are applied by XOR and add up; two that hit the same bit cancel out.
    if (!mismatchBlocks_.empty()) {
        auto it = mismatchBlocks_.find(page / geometry_.pagesPerBlock);
        if (it != mismatchBlocks_.end())
            out[it->second] ^= 0xFF;
    }
    if (!readFlips_.empty()) {
        auto it = readFlips_.find(page);
        if (it != readFlips_.end())
            for (std::uint32_t bit : it->second)
                out[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    }
    // With the knob at 0 no number is drawn, so turning it off leaves the seed's sequence to the
    // other users.
    if (randomFlipsPerMillion_ != 0 && rng_.below(1'000'000) < randomFlipsPerMillion_) {
        const auto bit = static_cast<std::uint32_t>(rng_.below(kDataPageSize * 8));
        out[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    }
}

SimTime Flash::readPage(std::uint32_t page, std::span<std::uint8_t, kRawPageSize> out)
{
    ++counters_.pageReads;
    peekPage(page, out);
    // The flips go into the caller's copy; the stored cells keep their values.
    applyReadFaults(page, out);
    return config_.timing.pageRead;
}

SimTime Flash::readRedundant(std::uint32_t page, std::span<std::uint8_t, kRedundantSize> out)
{
    ++counters_.redundantReads;
    auto it = pages_.find(page);
    if (it == pages_.end())
        std::memset(out.data(), 0xFF, kRedundantSize);
    else
        std::memcpy(out.data(), it->second.bytes.data() + kDataPageSize, kRedundantSize);
    // This path does not go through markFactoryBad(), so the same mark is set here, at byte 5 of
    // the redundant area.
    if (!factoryBad_.empty() && factoryBad_.contains(page / geometry_.pagesPerBlock))
        out[5] = 0;
    return config_.timing.redundantRead;
}

// Factory-bad blocks are not turned away: their cells take the data, but reads go on showing the
// bad mark.
NandOp Flash::programPage(std::uint32_t page, std::span<const std::uint8_t> bytes)
{
    ++counters_.programs;
    const std::uint32_t block = page / geometry_.pagesPerBlock;
    // Tested before an entry is made, so a failed program takes no memory and leaves the program
    // count alone, yet costs the full time.
    if (programFaultPages_.contains(page) || programFaultBlocks_.contains(block)) {
        ++counters_.programFailures;
        return {false, config_.timing.pageProgram};
    }
    auto [it, fresh] = pages_.try_emplace(page);
    // Programming can only clear bits, so a new page has to start as all ones.
    if (fresh)
        it->second.bytes.fill(0xFF);
    const std::size_t n = std::min<std::size_t>(bytes.size(), kRawPageSize);
    std::uint8_t* cells = it->second.bytes.data();
    // Programming 0x3C over 0xF0 leaves 0x30. Bytes past the end of a short input keep their
    // value.
    for (std::size_t i = 0; i < n; ++i)
        cells[i] &= bytes[i];
    ++it->second.programs;
    return {true, config_.timing.pageProgram};
}

NandOp Flash::eraseBlock(std::uint32_t block)
{
    ++counters_.erases;
    // Holds the count before this erase, and failed erases count too. With afterErases = 2 the
    // first two succeed (0 and 1) and the third fails.
    const std::uint32_t done = eraseCounts_[block]++;
    if (auto it = eraseFaults_.find(block); it != eraseFaults_.end() && done >= it->second.afterErases) {
        ++counters_.eraseFailures;
        return {false, config_.timing.blockErase};
    }
    const std::uint32_t first = block * geometry_.pagesPerBlock;
    // Dropping the entries makes the pages read 0xFF and returns their program counts to 0.
    for (std::uint32_t p = first; p < first + geometry_.pagesPerBlock; ++p)
        pages_.erase(p);
    return {true, config_.timing.blockErase};
}

std::vector<std::uint32_t> Flash::factoryBadBlocks() const
{
    // Sorted because the set has no fixed order; saveImage() writes this list as it comes.
    std::vector<std::uint32_t> blocks(factoryBad_.begin(), factoryBad_.end());
    std::sort(blocks.begin(), blocks.end());
    return blocks;
}

std::uint32_t Flash::eraseCount(std::uint32_t block) const
{
    // Looked up without operator[], which would add an entry for a block never erased.
    auto it = eraseCounts_.find(block);
    return it == eraseCounts_.end() ? 0 : it->second;
}

std::uint32_t Flash::programCount(std::uint32_t page) const
{
    auto it = pages_.find(page);
    return it == pages_.end() ? 0 : it->second.programs;
}

std::size_t Flash::memoryBytes() const
{
    // Assumes two pointers and a hash value of overhead for each element; the literal sizes in the
    // sum are one or two 32-bit integers.
    constexpr std::size_t kNode = 2 * sizeof(void*) + sizeof(std::size_t);
    auto table = [&](const auto& m, std::size_t entry) {
        return m.bucket_count() * sizeof(void*) + m.size() * (entry + kNode);
    };
    return sizeof(*this) + table(pages_, sizeof(std::uint32_t) + sizeof(Page)) +
           table(eraseCounts_, 8) + table(factoryBad_, 4) + table(eraseFaults_, 8) +
           table(programFaultPages_, 4) + table(programFaultBlocks_, 4) +
           table(readFlips_, 4 + sizeof(std::vector<std::uint32_t>)) + table(mismatchBlocks_, 8);
}

// The threshold is compared with the block's whole erase count, not with erases from now on: after
// 5 erases, a threshold of 3 fails the next one. A second call replaces the first.
void Flash::failErase(std::uint32_t block, std::uint32_t afterErases)
{
    eraseFaults_[block] = {afterErases};
}

void Flash::failProgram(std::uint32_t page) { programFaultPages_.insert(page); }

void Flash::failProgramBlock(std::uint32_t block) { programFaultBlocks_.insert(block); }

std::vector<std::uint32_t> Flash::flipOnRead(std::uint32_t page, unsigned bits)
{
    // All flips in the first 256-byte half, so two of them defeat the ECC.
    std::vector<std::uint32_t> chosen;
    // The second limit ends the loop once all 2048 positions are used, however many bits are asked
    // for.
    while (chosen.size() < bits && chosen.size() < 256 * 8) {
        const auto bit = static_cast<std::uint32_t>(rng_.below(256 * 8));
        // A position drawn twice would cancel itself, so duplicates are drawn again.
        if (std::find(chosen.begin(), chosen.end(), bit) == chosen.end())
            chosen.push_back(bit);
    }
    readFlips_[page] = chosen;
    return chosen;
}

std::uint32_t Flash::mismatchBlock(std::uint32_t block)
{
    const auto offset = static_cast<std::uint32_t>(rng_.below(kDataPageSize));
    // One offset serves all pages of the block, and a new call replaces it.
    mismatchBlocks_[block] = offset;
    return offset;
}

// Erase counts and factory-bad blocks are not faults and stay. The generator is not reseeded, so
// later faults get new positions.
void Flash::clearFaults()
{
    eraseFaults_.clear();
    programFaultPages_.clear();
    programFaultBlocks_.clear();
    readFlips_.clear();
    mismatchBlocks_.clear();
    randomFlipsPerMillion_ = 0;
}

bool Flash::saveImage(const std::string& path) const
{
    // Records are written in index order, so equal contents give equal files whatever the order in
    // the hash maps.
    std::vector<std::uint32_t> pageIndexes;
    pageIndexes.reserve(pages_.size());
    for (const auto& [index, page] : pages_)
        pageIndexes.push_back(index);
    std::sort(pageIndexes.begin(), pageIndexes.end());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> wear(eraseCounts_.begin(), eraseCounts_.end());
    std::sort(wear.begin(), wear.end());
    const std::vector<std::uint32_t> bad = factoryBadBlocks();

    std::vector<std::uint8_t> out;
    out.reserve(kImageHeader + pageIndexes.size() * kPageRecord + wear.size() * 8 + bad.size() * 4);
    out.insert(out.end(), std::begin(kImageMagic), std::end(kImageMagic));
    // Six integers after the 8 magic bytes make up the 32 bytes of kImageHeader.
    putLe32(out, 1);
    putLe32(out, geometry_.mediaType);
    putLe32(out, static_cast<std::uint32_t>(pageIndexes.size()));
    putLe32(out, static_cast<std::uint32_t>(wear.size()));
    putLe32(out, static_cast<std::uint32_t>(bad.size()));
    putLe32(out, 0);
    for (std::uint32_t index : pageIndexes) {
        const Page& page = pages_.at(index);
        putLe32(out, index);
        putLe32(out, page.programs);
        out.insert(out.end(), page.bytes.begin(), page.bytes.end());
    }
    for (const auto& [block, count] : wear) {
        putLe32(out, block);
        putLe32(out, count);
    }
    for (std::uint32_t block : bad)
        putLe32(out, block);

    // The data goes to a second file first, so a failed open or write leaves an existing image as
    // it was. The inner block closes the file before it is renamed.
    const std::string temp = path + ".tmp";
    {
        std::ofstream file(temp, std::ios::binary | std::ios::trunc);
        if (!file)
            return false;
        file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
        if (!file)
            return false;
    }
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

bool Flash::loadImage(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    const std::vector<std::uint8_t> in((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The length is tested first because the comparisons after it read header bytes.
    if (in.size() < kImageHeader || std::memcmp(in.data(), kImageMagic, 8) != 0 || getLe32(&in[8]) != 1)
        return false;
    const auto geometry = geometryOf(getLe32(&in[12]));
    // Counts are held in 64 bits so that the size sum below cannot wrap.
    const std::uint64_t pageRecords = getLe32(&in[16]);
    const std::uint64_t wearRecords = getLe32(&in[20]);
    const std::uint64_t badRecords = getLe32(&in[24]);
    // The exact match keeps the loops below inside the buffer. One page, two wear records and one
    // bad block need 32 + 536 + 16 + 4 = 588 bytes.
    if (!geometry || in.size() != kImageHeader + pageRecords * kPageRecord + wearRecords * 8 + badRecords * 4)
        return false;

    // Everything is built in locals and moved into the members after the last check, so a rejected
    // file leaves the flash unchanged.
    std::unordered_map<std::uint32_t, Page> pages;
    std::unordered_map<std::uint32_t, std::uint32_t> wear;
    std::unordered_set<std::uint32_t> bad;
    const std::uint8_t* p = in.data() + kImageHeader;
    for (std::uint64_t i = 0; i < pageRecords; ++i, p += kPageRecord) {
        const std::uint32_t index = getLe32(p);
        // Checked against the geometry in the file, which may differ from the present one.
        if (index >= geometry->pageCount())
            return false;
        Page& page = pages[index];
        page.programs = getLe32(p + 4);
        std::memcpy(page.bytes.data(), p + 8, kRawPageSize);
    }
    for (std::uint64_t i = 0; i < wearRecords; ++i, p += 8)
        wear[getLe32(p)] = getLe32(p + 4);
    for (std::uint64_t i = 0; i < badRecords; ++i, p += 4) {
        if (getLe32(p) >= geometry->physicalBlocks)
            return false;
        bad.insert(getLe32(p));
    }
    // Fault settings, counters, the generator and the attached path are kept.
    geometry_ = *geometry;
    config_.mediaType = geometry_.mediaType;
    pages_ = std::move(pages);
    eraseCounts_ = std::move(wear);
    factoryBad_ = std::move(bad);
    return true;
}

bool Flash::attachImage(const std::string& path)
{
    // A missing file is accepted: the present contents stay and are written there at the next
    // sync. The path is stored only after a good load, so a malformed file is not overwritten on
    // destruction.
    if (std::ifstream(path).good() && !loadImage(path))
        return false;
    imagePath_ = path;
    return true;
}

// Also returns false when no image is attached.
bool Flash::sync() const
{
    return !imagePath_.empty() && saveImage(imagePath_);
}

} // namespace sim
