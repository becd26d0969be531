/*
 * Answers the memory-card commands of the host from the card in the slot. packet() checks a
 * command's length, records it and either answers at once or hands reads, writes and erases to a
 * helper. A write takes two calls: packet() judges the command and leaves a PendingWrite, which
 * the next data() call uses up. Both insert() and a new packet drop a pending write, so data
 * cannot reach a card or range it was not checked against. lastError_ carries the outcome of one
 * command to a later status command, which is how a host learns why a read stayed silent.
 */
#include "sim/memory_card_slot.h"

#include <algorithm>
#include <cstring>

#include "sim/packet.h"

namespace sim {

namespace {

constexpr std::size_t kHeaderBytes = 6;
constexpr std::size_t kDataAt = 3;  // answers carry their data after status and two unused bytes

// Bytes a packet of this opcode has at least; 0 for an unknown opcode.
std::size_t commandBytes(std::uint8_t opcode)
{
    switch (opcode) {
    case MMC_DETECT_MEDIA:
    case MMC_READ_STATUS:
    case MMC_READ_CID:
    case MMC_READ_OCR:
    case MMC_READ_CSD:
    case MMC_READ_SERIAL: return kHeaderBytes;
    case MMC_PROGRAM_CSD: return 24;
    case MMC_READ_BLOCK:
    case MMC_WRITE_BLOCK: return 12;
    case MMC_READ_MULTIPLE_BLOCK:
    case MMC_WRITE_MULTIPLE_BLOCK: return 15;
    case MMC_ERASE: return 18;
    default: return 0;
    }
}

// Least significant byte first: 0x12345678 is stored as 78 56 34 12. The vector must already hold
// at + 4 bytes, as it is not grown here.
void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value)
{
    for (std::size_t k = 0; k < 4; ++k)
        out[at + k] = static_cast<std::uint8_t>(value >> (8 * k));
}

} // namespace

std::shared_ptr<MemoryCard> MemoryCardSlot::insert(std::shared_ptr<MemoryCard> card)
{
    std::shared_ptr<MemoryCard> old = std::move(card_);
    card_ = std::move(card);
    unidentified_ = card_ != nullptr;
    lastError_ = kCardOk;
    // Data still to come for a write to the old card must not land on the new one.
    pendingWrite_ = {};
    return old;
}

// Puts the code in byte 0 of a prepared answer, padded to three bytes, and remembers it for
// MMC_READ_STATUS. A success therefore also wipes an earlier error.
CardSlot::Reply MemoryCardSlot::statusAnswer(std::uint8_t code, std::vector<std::uint8_t> answer)
{
    if (answer.size() < kDataAt)
        answer.resize(kDataAt, 0);
    answer[0] = code;
    lastError_ = code;
    if (code != kCardOk)
        ++counters_.refused;
    Reply reply;
    reply.answer = std::move(answer);
    return reply;
}

// Needs a card in the slot. The 64-bit count keeps the sum from wrapping. On a card of 1000
// sectors, address 510976 is sector 998: a count of 2 ends at 1000 and passes, a count of 3 gives
// 1001 and is out of range.
std::uint8_t MemoryCardSlot::checkRange(std::uint32_t byteAddress, std::uint64_t count) const
{
    if (byteAddress % kCardSectorSize != 0)
        return kCardBadParameter;
    if (byteAddress / kCardSectorSize + count > card_->sectors())
        return kCardOutOfRange;
    return kCardOk;
}

CardSlot::Reply MemoryCardSlot::packet(std::span<const std::uint8_t> packet)
{
    // A command that follows a write's packet without its data ends that write.
    pendingWrite_ = {};
    const std::uint8_t opcode = packet[0];
    const std::size_t size = commandBytes(opcode);
    if (size == 0 || packet.size() < size)
        return silence();
    // Counted and recorded before the card is looked at, so commands to an empty slot appear here
    // too.
    ++counters_.commands;
    packets_.emplace_back(packet.begin(), packet.end());
    const bool present = card_ && packet[3] == 0;

    switch (opcode) {
    case MMC_DETECT_MEDIA: {
        if (!present)
            return statusAnswer(kCardNoCard, std::vector<std::uint8_t>(16, 0));
        std::vector<std::uint8_t> out(16, 0);
        put32(out, kDataAt, card_->sectors());
        out[9] = card_->config().property;
        // Clamped, since a plain cast would turn a group of 256 sectors into 0.
        out[12] = static_cast<std::uint8_t>(std::min<std::uint32_t>(card_->eraseGroupSectors(), 0xFF));
        out[15] = unidentified_ ? 1 : 0;
        return statusAnswer(kCardOk, std::move(out));
    }
    case MMC_READ_STATUS: {
        // Built by hand instead of through statusAnswer(), so that asking for the status neither
        // changes lastError_ nor counts as refused.
        Reply reply;
        const std::uint8_t code = present ? lastError_ : kCardNoCard;
        reply.answer = {code, static_cast<std::uint8_t>(present ? kCardStateReady >> 8 : 0), 0};
        return reply;
    }
    case MMC_READ_CID:
    case MMC_READ_CSD: {
        if (!present)
            return statusAnswer(kCardNoCard);
        std::vector<std::uint8_t> out(kDataAt);
        if (opcode == MMC_READ_CID)
            out.insert(out.end(), card_->cid().begin(), card_->cid().end());
        else
            out.insert(out.end(), card_->csd().begin(), card_->csd().end());
        return statusAnswer(kCardOk, std::move(out));
    }
    case MMC_READ_OCR: {
        if (!present)
            return statusAnswer(kCardNoCard);
        std::vector<std::uint8_t> out(kDataAt + 4, 0);
        put32(out, kDataAt, card_->ocr());
        return statusAnswer(kCardOk, std::move(out));
    }
    case MMC_PROGRAM_CSD: {
        if (!present)
            return statusAnswer(kCardNoCard);
        // The 24-byte minimum guarantees the 16 bytes from offset 6 that this fixed-size subspan
        // takes.
        return statusAnswer(card_->programCsd(packet.subspan<kHeaderBytes, 16>()) ? kCardOk : kCardReadOnlyField);
    }
    case MMC_READ_BLOCK:
    case MMC_READ_MULTIPLE_BLOCK:
        if (!present) {
            // A read for another card number ends here too, and card 0 then shows kCardNoCard in
            // its next status.
            lastError_ = kCardNoCard;
            return silence();
        }
        return readSectors(packet, opcode == MMC_READ_MULTIPLE_BLOCK);
    case MMC_WRITE_BLOCK:
    // Called even without a card, because writeSectors() must still announce the data that
    // follows.
    case MMC_WRITE_MULTIPLE_BLOCK: return writeSectors(packet, opcode == MMC_WRITE_MULTIPLE_BLOCK);
    case MMC_ERASE:
        if (!present)
            return statusAnswer(kCardNoCard);
        return erase(packet);
    case MMC_READ_SERIAL: {
        Reply reply;
        if (!present) {
            reply.answer = {0, 0, 0};
            return reply;
        }
        const std::string& serial = card_->config().serialNumber;
        reply.answer.assign(kDataAt, 0);
        // Byte 0 is a length here, not a status, so lastError_ stays as it was.
        reply.answer[0] = static_cast<std::uint8_t>(serial.size());
        reply.answer.insert(reply.answer.end(), serial.begin(), serial.end());
        // Only this command clears the flag; detecting the card leaves it set.
        unidentified_ = false;
        return reply;
    }
    }
    return silence();
}

CardSlot::Reply MemoryCardSlot::readSectors(std::span<const std::uint8_t> packet, bool multiple)
{
    const std::uint32_t address = packetField32(packet, 2);
    const std::uint32_t count = multiple ? packetWord(packet, 4) : 1;
    // The count word has 24 bits, but more than 65535 sectors, or none, is a bad parameter.
    std::uint8_t code = count == 0 || count > 0xFFFF ? kCardBadParameter : checkRange(address, count);
    lastError_ = code;
    if (code != kCardOk)
        return silence();
    const std::uint32_t first = address / kCardSectorSize;
    Reply reply;
    reply.answer.resize(std::size_t{count} * kCardSectorSize);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t* at = reply.answer.data() + std::size_t{i} * kCardSectorSize;
        card_->readSector(first + i, std::span<std::uint8_t, kCardSectorSize>(at, kCardSectorSize));
    }
    counters_.sectorsRead += count;
    reply.busy = count * card_->config().timing.sectorRead;
    return reply;
}

CardSlot::Reply MemoryCardSlot::writeSectors(std::span<const std::uint8_t> packet, bool multiple)
{
    const std::uint32_t address = packetField32(packet, 2);
    const std::uint32_t count = multiple ? packetWord(packet, 4) : 1;
    Reply reply;
    // The host sends the data whatever the card makes of the command.
    reply.dataExpected = std::size_t{count} * kCardSectorSize;
    std::uint8_t code = kCardNoCard;
    if (card_ && packet[3] == 0) {
        code = count == 0 || count > 0xFFFF ? kCardBadParameter : checkRange(address, count);
        // Tested last, so a bad address or range is reported ahead of write protection.
        if (code == kCardOk && card_->writeProtected())
            code = kCardWriteProtected;
    }
    lastError_ = code;
    if (code != kCardOk)
        ++counters_.refused;
    if (reply.dataExpected != 0)
        pendingWrite_ = {code == kCardOk, address / static_cast<std::uint32_t>(kCardSectorSize), count};
    return reply;
}

CardSlot::Reply MemoryCardSlot::data(std::span<const std::uint8_t> data)
{
    const PendingWrite write = pendingWrite_;
    pendingWrite_ = {};
    if (!write.accepted || !card_)
        return {};
    Reply reply;
    // Only whole sectors are written: 1300 bytes for a count of 3 fill two sectors, and the last
    // 276 bytes are dropped.
    for (std::uint32_t i = 0; i < write.count && (std::size_t{i} + 1) * kCardSectorSize <= data.size(); ++i) {
        card_->writeSector(write.first + i, std::span<const std::uint8_t, kCardSectorSize>(
                                                data.data() + std::size_t{i} * kCardSectorSize, kCardSectorSize));
        ++counters_.sectorsWritten;
        reply.busy += card_->config().timing.sectorWrite;
    }
    return reply;
}

CardSlot::Reply MemoryCardSlot::erase(std::span<const std::uint8_t> packet)
{
    const std::uint32_t firstAddress = packetField32(packet, 2);
    const std::uint32_t lastAddress = packetField32(packet, 4);
    std::uint8_t code = kCardOk;
    // The last address names the last sector itself, so equal addresses erase from a single sector
    // and 0 to 512 covers sectors 0 and 1.
    if (firstAddress % kCardSectorSize != 0 || lastAddress % kCardSectorSize != 0 || lastAddress < firstAddress)
        code = kCardBadParameter;
    else if (lastAddress / kCardSectorSize >= card_->sectors())
        code = kCardOutOfRange;
    else if (card_->writeProtected())
        code = kCardWriteProtected;
    if (code != kCardOk)
        return statusAnswer(code);
    const std::uint32_t groups =
        card_->erase(firstAddress / static_cast<std::uint32_t>(kCardSectorSize),
                     lastAddress / static_cast<std::uint32_t>(kCardSectorSize));
    counters_.groupsErased += groups;
    Reply reply = statusAnswer(kCardOk);
    // The time grows with the groups the card reports erased, not with the sectors asked for.
    reply.busy = groups * card_->config().timing.groupErase;
    return reply;
}

} // namespace sim
