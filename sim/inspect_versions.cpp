/*
 * Lists the firmware files held in the system blocks at the top of the flash. It takes the block
 * kinds from FlashInspector, walks down to find where the area begins, then goes upward and groups
 * system blocks by tag. Because of that upward pass, the first block met with a tag is its lowest
 * one, and it supplies the version words.
 */
#include "sim/inspect_versions.h"

#include <algorithm>

#include "sim/inspect.h"

namespace sim {

namespace {

bool dataErased(const RawPage& raw)
{
    return std::all_of(raw.begin(), raw.begin() + kDataPageSize, [](std::uint8_t b) { return b == 0xFF; });
}

} // namespace

ReservedAreaView readReservedArea(const Flash& flash)
{
    ReservedAreaView view;
    const std::vector<BlockView> blocks = FlashInspector(flash).blocks();
    // Down from the top over system and bad blocks; the first other block ends the area.
    std::size_t bottom = blocks.size();
    // Bad blocks do not end the area, but the loop below skips them in the counts.
    while (bottom > 0 && (blocks[bottom - 1].kind == BlockKind::System || blocks[bottom - 1].kind == BlockKind::Bad))
        --bottom;
    const std::uint32_t pages = flash.geometry().pagesPerBlock;
    RawPage raw;
    for (std::size_t i = bottom; i < blocks.size(); ++i) {
        if (blocks[i].kind != BlockKind::System)
            continue;
        const std::uint32_t b = blocks[i].block;
        if (!view.firstBlock)
            view.firstBlock = b;
        ++view.systemBlocks;
        flash.peekPage(b * pages + 1, raw);
        const RedundantArea marker = redundantOf(raw);
        // A marker other than 'M' gets tag 0xFF, so all such blocks are grouped as one file.
        const std::uint8_t tag = marker.blockAddress1[0] == 'M' ? marker.blockAddress1[1] : 0xFF;
        flash.peekPage(b * pages, raw);
        const bool spare = dataErased(raw);
        if (spare)
            ++view.spareBlocks;
        auto file = std::find_if(view.files.begin(), view.files.end(),
                                 [tag](const StoredFirmware& f) { return f.tag == tag; });
        // The entry is created even when this block is spare, so a file may be listed with a block
        // count of 0.
        if (file == view.files.end()) {
            StoredFirmware found;
            found.tag = tag;
            found.firstBlock = b;
            for (std::uint32_t p = 0; p < 4 && 2 + p < pages; ++p) {
                flash.peekPage(b * pages + 2 + p, raw);
                const RedundantArea area = redundantOf(raw);
                // Low byte first: stored bytes 0x10 0x02 give 0x0210.
                found.version[p] = static_cast<std::uint16_t>(area.blockAddress1[0] | area.blockAddress1[1] << 8);
            }
            view.files.push_back(found);
            // push_back may move the vector's storage, so the iterator is taken anew.
            file = view.files.end() - 1;
        }
        if (!spare)
            ++file->blocks;
    }
    return view;
}

} // namespace sim
