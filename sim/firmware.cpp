/*
 * Payloads come in through receive(), which adds them to the data an earlier command is waiting
 * for or passes them on as a new command packet. A packet is checked for class, length and
 * direction byte before a handler runs on the flash or the card slot. Handlers return the busy
 * time and leave their reply in answer_, which the host drains with takeAnswer() or dropAnswer().
 * The state carried between calls is pending_, which decides how the next payload is read, and
 * answer_ with its read position. A new packet throws away an unread answer, so the host has to
 * take it first.
 */
#include "sim/firmware.h"

#include <algorithm>
#include <cstring>

#include "sim/packet.h"

namespace sim {

namespace {

constexpr std::uint8_t kNandStatusReady = 0xC0;  // ready, not write-protected
constexpr std::uint8_t kNandStatusFail = 0x01;
constexpr std::uint32_t kStatusOk = 0;
constexpr std::uint32_t kStatusFailed = 1;
// The serial's characters begin at byte 3 of the answer; byte 0 holds their count.
constexpr std::size_t kSerialOffset = 3;

// Rounds up by integer division: with 64-byte units 65 gives 128, 64 stays 64, and 0 stays 0, so
// an empty answer stays empty.
std::size_t roundUpToUnit(std::size_t n)
{
    return (n + kAnswerUnit - 1) / kAnswerUnit * kAnswerUnit;
}

// Bytes a packet of this command has at least; 0 for an unknown command.
std::size_t packetSize(std::uint8_t cls, std::uint8_t opcode)
{
    if (cls == CMD_CLASS_DEVICE) {
        switch (opcode) {
        case DEVICE_GET_INFO_TABLE:
        case DEVICE_GET_POWER_STATUS:
        case DEVICE_GET_CHIP_REVISION: return 3;
        default: return 0;
        }
    }
    if (cls == CMD_CLASS_NAND) {
        switch (opcode) {
        // Each size reaches the last word the handler reads, as handlers make no length check of
        // their own. NAND_WRITE_PAGES reads word 6, and seven 3-byte words are 21 bytes. A handler
        // that reads a further word needs its size raised here.
        case NAND_WRITE_PAGE: return 15;
        case NAND_WRITE_PAGES: return 21;
        case NAND_READ_PAGES: return 21;
        case NAND_ERASE_BLOCK: return 15;
        case NAND_READ_ID: return 6;
        case NAND_READ_BLOCK_INFO: return 24;
        case NAND_READ_SERIAL: return 6;
        default: return 0;
        }
    }
    return 0;
}

// Media row: the low byte of the command's last word.
std::uint8_t mediaRow(std::span<const std::uint8_t> packet, std::size_t lastWord)
{
    return static_cast<std::uint8_t>(packetWord(packet, lastWord) & 0xFF);
}

} // namespace

// The flash is held by reference and must outlive this object. The configuration is consulted at
// each command, so a change made through config() counts from the next packet on.
Firmware::Firmware(Flash& flash, FirmwareConfig config) : flash_(flash), config_(std::move(config)) {}

// Counters, configuration, the silence trigger and the flash contents survive a reset.
void Firmware::reset()
{
    pending_.reset();
    answer_.clear();
    answerTaken_ = 0;
    newMedium_ = true;
    if (card_)
        card_->reset();
}

// Repeated calls continue where the last one stopped: a 128-byte answer read through a 64-byte
// buffer takes two calls, and a third returns 0.
std::size_t Firmware::takeAnswer(std::span<std::uint8_t> out)
{
    const std::size_t n = std::min(out.size(), answerBytes());
    std::memcpy(out.data(), answer_.data() + answerTaken_, n);
    dropAnswer(n);
    return n;
}

void Firmware::dropAnswer(std::size_t n)
{
    // Clamping keeps answerTaken_ within the answer's size, so the subtraction in answerBytes()
    // cannot wrap.
    answerTaken_ += std::min(n, answerBytes());
    if (answerTaken_ == answer_.size()) {
        answer_.clear();
        answerTaken_ = 0;
    }
}

// Replaces any answer still queued; the padding up to a whole unit is zeros.
void Firmware::answer(std::vector<std::uint8_t> bytes)
{
    bytes.resize(roundUpToUnit(bytes.size()), 0);
    answer_ = std::move(bytes);
    answerTaken_ = 0;
}

std::uint8_t Firmware::expectedDirection(std::uint8_t cls, std::uint8_t opcode) const
{
    if (cls == CMD_CLASS_NAND) {
        // Serial reads carry 0 whatever the version, so this test has to come before the opcode
        // switch.
        if (config_.dccVersion <= 0x100 || opcode == NAND_READ_SERIAL)
            return 0;
        switch (opcode) {
        case NAND_READ_ID:
        case NAND_READ_PAGES:
        case NAND_READ_BLOCK_INFO: return CMD_DIR_IN;
        default: return CMD_DIR_OUT;
        }
    }
    // An opcode not listed here expects 0 and, with that byte, still reaches the card slot, which
    // decides what to do with it.
    if (cls == CMD_CLASS_MMC) {
        switch (opcode) {
        case 2: case 3: case 4: case 6: case 7: return CMD_DIR_IN;
        case 5: case 8: case 9: case 10: return CMD_DIR_OUT;
        default: return 0;
        }
    }
    return 0;
}

SimTime Firmware::receive(std::span<const std::uint8_t> bytes)
{
    // Waiting data is tested before anything is parsed, so page contents that look like a command
    // are never executed.
    if (pending_) {
        // Data of the command before: collected until complete, the surplus of
        // the completing transfer is dropped.
        PendingData& pending = *pending_;
        // With 1056 bytes expected and 1000 collected, a 512-byte transfer gives 56 bytes and the
        // other 456 are dropped.
        const std::size_t take = std::min(bytes.size(), pending.expected - pending.bytes.size());
        pending.bytes.insert(pending.bytes.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        if (pending.bytes.size() < pending.expected)
            return 0;
        // The finished transfer is moved out and pending_ cleared before it is acted on, so the
        // next payload is read as a command again.
        PendingData done = std::move(pending);
        pending_.reset();
        if (done.command == DataCommand::Card) {
            // The slot may have been taken away since the packet that announced this data; the
            // data is then dropped.
            if (!card_)
                return 0;
            CardSlot::Reply reply = card_->data(done.bytes);
            if (!reply.answer.empty())
                answer(std::move(reply.answer));
            return reply.busy;
        }
        return writePagesData(done);
    }
    return command(bytes);
}

SimTime Firmware::command(std::span<const std::uint8_t> packet)
{
    // Counted before any check, so malformed packets also advance the count that the silence
    // trigger works on.
    ++counters_.packets;
    // A new command ends whatever answer the host left unread.
    answer_.clear();
    answerTaken_ = 0;
    // A silenced packet has already discarded the old answer, and it is not counted as unknown or
    // refused as well.
    if (silence_.fires(counters_.packets)) {
        ++counters_.silenced;
        return 0;
    }
    if (packet.size() < kWordSize) {
        ++counters_.unknown;
        return 0;
    }
    const std::uint8_t opcode = packet[0];
    const std::uint8_t cls = packet[1];
    const std::uint8_t direction = packet[2];
    // Card packets skip the size table: the slot receives the packet whole and has to judge its
    // length itself.
    if (cls == CMD_CLASS_MMC) {
        if (!card_) {
            ++counters_.unknown;
            return 0;
        }
        if (direction != expectedDirection(cls, opcode)) {
            refuse();
            return 0;
        }
        return cardCommand(packet);
    }
    const std::size_t size = packetSize(cls, opcode);
    // A longer packet than needed is accepted. A serial read below version 0x102 counts as
    // unknown, not refused, because this test precedes the direction check.
    if (size == 0 || packet.size() < size ||
        (cls == CMD_CLASS_NAND && opcode == NAND_READ_SERIAL && config_.dccVersion < 0x102)) {
        ++counters_.unknown;
        return 0;
    }
    if (direction != expectedDirection(cls, opcode)) {
        refuse();
        return 0;
    }
    if (cls == CMD_CLASS_DEVICE)
        return deviceCommand(opcode);
    return nandCommand(opcode, packet);
}

SimTime Firmware::deviceCommand(std::uint8_t opcode)
{
    ++counters_.executed;
    std::vector<std::uint8_t> out(kAnswerUnit, 0);
    switch (opcode) {
    case DEVICE_GET_INFO_TABLE: {
        std::vector<InfoEntry> entries = config_.infoTable.value_or(std::vector<InfoEntry>{
            {0, config_.romVersion}, {1, config_.dccVersion}, {2, config_.thirdVersion}});
        // The count word gives the full table size even when the loop stops at 10 entries. The
        // tenth entry lands in words 19 and 20, bytes 57 to 62; an eleventh would run past the 64
        // bytes.
        putPacketWord(out, 0, static_cast<std::uint32_t>(entries.size()));
        for (std::size_t i = 0; i < entries.size() && i < 10; ++i) {
            putPacketWord(out, 1 + 2 * i, entries[i].type);
            putPacketWord(out, 2 + 2 * i, entries[i].value);
        }
        break;
    }
    case DEVICE_GET_POWER_STATUS: putPacketWord(out, 0, config_.powerStatus); break;
    case DEVICE_GET_CHIP_REVISION: {
        // The model in hexadecimal digits: 8210 reads 0x8210.
        const std::uint32_t m = config_.chipModel;
        const std::uint32_t digits = (m / 1000 % 10) << 12 | (m / 100 % 10) << 8 | (m / 10 % 10) << 4 | (m % 10);
        // Model 8210 with revision 0x01 gives 0x821001.
        putPacketWord(out, 0, digits << 8 | config_.chipRevision);
        break;
    }
    }
    answer(std::move(out));
    return 0;
}

SimTime Firmware::nandCommand(std::uint8_t opcode, std::span<const std::uint8_t> packet)
{
    switch (opcode) {
    case NAND_READ_ID: {
        ++counters_.executed;
        std::vector<std::uint8_t> out(kAnswerUnit, 0);
        // A wrong chip number is still answered, with a failure status, and leaves the new-medium
        // flag set for the next valid read.
        if (packetWord(packet, 1) != 0) {
            putPacketWord(out, 0, kStatusFailed);  // one chip only
        } else {
            const FlashIdCodes codes = flashIdCodesOf(flash_.geometry().mediaType);
            out[3] = config_.makerCode.value_or(codes.maker);
            out[4] = config_.deviceCode.value_or(codes.device);
            // Reported once: the first valid ID read after construction or reset gives 1, later
            // ones 0.
            out[6] = newMedium_ ? 1 : 0;
            newMedium_ = false;
        }
        answer(std::move(out));
        return 0;
    }
    case NAND_READ_SERIAL: {
        ++counters_.executed;
        const std::string& serial = config_.serialNumber;
        // A 16-character serial makes 19 bytes here, which answer() pads to 64.
        std::vector<std::uint8_t> out(kSerialOffset + serial.size(), 0);
        out[0] = static_cast<std::uint8_t>(serial.size());
        std::memcpy(out.data() + kSerialOffset, serial.data(), serial.size());
        answer(std::move(out));
        return 0;
    }
    case NAND_READ_PAGES: return readPages(packet);
    case NAND_READ_BLOCK_INFO: return readBlockInfo(packet);
    case NAND_ERASE_BLOCK: return eraseBlock(packet);
    case NAND_WRITE_PAGE:
    case NAND_WRITE_PAGES: {
        const bool single = opcode == NAND_WRITE_PAGE;
        const std::uint32_t address = packetField32(packet, 1);
        const std::uint32_t rawSize = packetWord(packet, 3);
        // The two packets differ in layout: the single-page form has its media row in word 4,
        // where the other form has the page count.
        const std::uint32_t count = single ? 1 : packetWord(packet, 4);
        const std::uint8_t row = mediaRow(packet, single ? 4 : 6);
        // Addresses count data bytes without the redundant area, so 1536 is page 3; an address
        // inside a page rounds down to its start.
        const std::uint32_t first = address / kDataPageSize;
        // Zero sizes must be refused: a pending transfer of 0 bytes would still swallow the next
        // payload, losing a command.
        if (row != 0 || rawSize == 0 || rawSize > kRawPageSize || count == 0 ||
            std::uint64_t{first} + count > flash_.pageCount()) {
            refuse();
            return 0;
        }
        ++counters_.executed;
        // The command counts as executed now, but the flash is touched only when all the data is
        // in: 32 pages of 528 bytes wait for 16896 bytes.
        PendingData pending{DataCommand::WritePages, first, rawSize, count, std::size_t{rawSize} * count, {}};
        pending.bytes.reserve(pending.expected);
        pending_ = std::move(pending);
        return 0;
    }
    }
    return 0;
}

SimTime Firmware::readPages(std::span<const std::uint8_t> packet)
{
    const std::uint32_t address = packetField32(packet, 1);
    // A page size below 528 returns the start of each page, packed without gaps; 512 leaves out
    // the redundant bytes.
    const std::uint32_t pageSize = packetWord(packet, 3);
    const std::uint32_t count = packetWord(packet, 4);
    const std::uint32_t units = packetWord(packet, 5);
    const std::uint32_t first = address / kDataPageSize;
    if (mediaRow(packet, 6) != 0 || pageSize == 0 || pageSize > kRawPageSize ||
        std::uint64_t{first} + count > flash_.pageCount()) {
        refuse();
        return 0;
    }
    ++counters_.executed;
    // The answer is as long as the packet asks, in 64-byte units; pages fill it.
    std::vector<std::uint8_t> out(std::size_t{units} * kAnswerUnit, 0);
    SimTime busy = 0;
    RawPage raw;
    // Pages that would start past the end of the answer are not read and cost no time. Two
    // 528-byte pages in 16 units (1024 bytes) give one whole page and 496 bytes of the second; in
    // 17 units the last 32 bytes stay zero.
    for (std::uint32_t i = 0; i < count && std::size_t{i} * pageSize < out.size(); ++i) {
        busy += flash_.readPage(first + i, raw);
        ++counters_.pagesRead;
        const std::size_t at = std::size_t{i} * pageSize;
        std::memcpy(out.data() + at, raw.data(), std::min<std::size_t>(pageSize, out.size() - at));
    }
    answer(std::move(out));
    return busy;
}

SimTime Firmware::readBlockInfo(std::span<const std::uint8_t> packet)
{
    const std::uint32_t address = packetField32(packet, 1);
    const std::uint32_t count = packetWord(packet, 4);
    const std::uint32_t units = packetWord(packet, 6);
    const std::uint32_t pages = flash_.geometry().pagesPerBlock;
    // Data address to page, then page to block: with 32 pages a block, address 1048576 is page
    // 2048 and block 64.
    const std::uint32_t first = address / kDataPageSize / pages;
    if (mediaRow(packet, 7) != 0 || first >= flash_.blockCount()) {
        refuse();
        return 0;
    }
    ++counters_.executed;
    // Six bytes a block: redundant bytes 4 to 9 of its page 0. Blocks past the
    // end of the flash read as zeros.
    std::vector<std::uint8_t> out(std::size_t{units} * kAnswerUnit, 0);
    SimTime busy = 0;
    std::array<std::uint8_t, kRedundantSize> redundant;
    // Only whole records are stored: one 64-byte unit holds 10, and its last 4 bytes stay zero.
    for (std::uint32_t i = 0; i < count && std::size_t{i} * 6 + 6 <= out.size(); ++i) {
        if (first + i >= flash_.blockCount())
            break;
        busy += flash_.readRedundant((first + i) * pages, redundant);
        // The bad mark is redundant byte 5, so it arrives as the second byte of the record.
        std::memcpy(out.data() + std::size_t{i} * 6, redundant.data() + 4, 6);
    }
    answer(std::move(out));
    return busy;
}

SimTime Firmware::eraseBlock(std::span<const std::uint8_t> packet)
{
    const std::uint32_t address = packetField32(packet, 1);
    const std::uint32_t block = address / kDataPageSize / flash_.geometry().pagesPerBlock;
    if (mediaRow(packet, 4) != 0 || block >= flash_.blockCount()) {
        refuse();
        return 0;
    }
    ++counters_.executed;
    // Failed erases are counted here too.
    ++counters_.blocksErased;
    const NandOp op = flash_.eraseBlock(block);
    std::vector<std::uint8_t> out(kAnswerUnit, 0);
    putPacketWord(out, 0, op.ok ? kStatusOk : kStatusFailed);
    // The chip status follows the 3-byte result word: 0xC0 on success, 0xC1 on failure.
    out[3] = op.ok ? kNandStatusReady : kNandStatusReady | kNandStatusFail;
    answer(std::move(out));
    return op.time;
}

SimTime Firmware::writePagesData(const PendingData& pending)
{
    // Programming results are not reported: these commands have no answer.
    SimTime busy = 0;
    for (std::uint32_t i = 0; i < pending.pageCount; ++i) {
        // Pages lie rawPageSize apart in the data; when that is below 528, the rest of each flash
        // page is left as it was.
        const auto page = std::span<const std::uint8_t>(pending.bytes).subspan(std::size_t{i} * pending.rawPageSize,
                                                                               pending.rawPageSize);
        busy += flash_.programPage(pending.firstPage + i, page).time;
        ++counters_.pagesProgrammed;
    }
    return busy;
}

SimTime Firmware::cardCommand(std::span<const std::uint8_t> packet)
{
    ++counters_.executed;
    CardSlot::Reply reply = card_->packet(packet);
    if (!reply.answer.empty())
        answer(std::move(reply.answer));
    // An answer given along with a data request stays readable, since collecting data does not
    // clear it. A size of 0 must not set pending_, or the next command would be taken as data.
    if (reply.dataExpected != 0)
        pending_ = PendingData{DataCommand::Card, 0, 0, 0, reply.dataExpected, {}};
    return reply.busy;
}

} // namespace sim
