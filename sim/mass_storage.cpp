/*
 * Answers USB mass-storage commands with a disk backed by LogicalMap. receive takes either a
 * command wrapper or, while awaitingData_ is set, the data of the command saved in pendingCbw_.
 * Answers queue up in in_, data first and status wrapper after it, and takeAnswer hands them out
 * piece by piece. sense_ holds the last failure for a later REQUEST SENSE. The SimTime returned is
 * the flash time spent by that call.
 */
#include "sim/mass_storage.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

// Wrapper fields are little-endian, whereas the SCSI command block inside uses big-endian numbers,
// hence the two sets of helpers.
std::uint32_t le32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void putLe32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t transferLength(const CommandBlockWrapper& cbw) { return le32(cbw.dataTransferLength); }

constexpr std::uint8_t kTestUnitReady = 0x00;
constexpr std::uint8_t kRezeroUnit = 0x01;
constexpr std::uint8_t kRequestSense = 0x03;
constexpr std::uint8_t kInquiry = 0x12;
constexpr std::uint8_t kModeSense6 = 0x1A;
constexpr std::uint8_t kStartStopUnit = 0x1B;
constexpr std::uint8_t kPreventAllow = 0x1E;
constexpr std::uint8_t kReadCapacity10 = 0x25;
constexpr std::uint8_t kRead10 = 0x28;
constexpr std::uint8_t kWrite10 = 0x2A;
constexpr std::uint8_t kVerify10 = 0x2F;

constexpr std::uint8_t kIllegalRequest = 0x05;
constexpr std::uint8_t kMediumError = 0x03;

std::uint32_t be32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void putBe32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

} // namespace

MassStorage::MassStorage(Flash& flash) : flash_(flash), map_(flash) {}

// Drops any command in progress with its queued answers and rescans the flash. The count of
// invalid wrappers is kept.
void MassStorage::reset()
{
    in_.clear();
    awaitingData_ = false;
    discardData_ = false;
    dataOut_.clear();
    sense_ = {};
    map_.rebuild();
}

// One call never crosses from one queued entry into the next, so data and status stay separate
// transfers. A short buffer takes a part and the rest waits: 512 bytes read 64 at a time need 8
// calls before the status appears.
std::size_t MassStorage::takeAnswer(std::span<std::uint8_t> out)
{
    if (in_.empty())
        return 0;
    std::vector<std::uint8_t>& front = in_.front();
    const std::size_t n = std::min(out.size(), front.size());
    std::memcpy(out.data(), front.data(), n);
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty())
        in_.pop_front();
    return n;
}

// Queues the status wrapper, so data must be queued before this is called. The residue is what was
// announced but not moved: 255 expected and 96 sent leaves 159. The tag is copied byte for byte so
// that the host can match it to its command.
void MassStorage::finish(const CommandBlockWrapper& cbw, std::uint32_t moved, bool passed)
{
    const std::uint32_t expected = transferLength(cbw);
    CommandStatusWrapper csw;
    std::memcpy(csw.signature, "USBS", 4);
    std::memcpy(csw.tag, cbw.tag, 4);
    putLe32(csw.dataResidue, expected - std::min(moved, expected));
    csw.status = passed ? 0 : 1;
    std::vector<std::uint8_t> bytes(sizeof csw);
    std::memcpy(bytes.data(), &csw, sizeof csw);
    in_.push_back(std::move(bytes));
}

void MassStorage::fail(const CommandBlockWrapper& cbw, Sense sense)
{
    // The host still moves the data it announced: an IN phase gets zeros, an
    // OUT phase is taken and dropped, and the status follows it.
    sense_ = sense;
    // The zeros are filler and not counted as moved, so the residue is the full announced length.
    if (transferLength(cbw) != 0 && (cbw.flags & 0x80) != 0) {
        in_.emplace_back(transferLength(cbw), 0);
    } else if (transferLength(cbw) != 0 && !awaitingData_) {
        pendingCbw_ = cbw;
        awaitingData_ = true;
        discardData_ = true;
        dataOut_.clear();
        // No status is queued yet; receive calls finish once the announced bytes have all arrived.
        return;
    }
    finish(cbw, 0, false);
}

SimTime MassStorage::receive(std::span<const std::uint8_t> bytes)
{
    if (awaitingData_) {
        // Data may come in pieces of any size. Bytes beyond the announced length are dropped, not
        // treated as the next command.
        const std::size_t want = transferLength(pendingCbw_) - dataOut_.size();
        const std::size_t take = std::min(want, bytes.size());
        dataOut_.insert(dataOut_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        if (dataOut_.size() < transferLength(pendingCbw_))
            return 0;
        awaitingData_ = false;
        if (discardData_) {
            discardData_ = false;
            dataOut_.clear();
            finish(pendingCbw_, 0, false);
            return 0;
        }
        // Nothing is written until the last piece is in, so the whole flash time of a write is
        // reported by the call that completes it. The address range was checked when the command
        // arrived.
        SimTime time = 0;
        const std::uint32_t lba = be32(&pendingCbw_.cb[2]);
        const auto result = map_.writeSectors(lba, dataOut_, time);
        if (result == LogicalMap::Result::Ok) {
            sense_ = {};
            finish(pendingCbw_, static_cast<std::uint32_t>(dataOut_.size()), true);
        } else {
            sense_ = {kMediumError, 0x0C, 0x00};  // write error
            finish(pendingCbw_, 0, false);
        }
        dataOut_.clear();
        return time;
    }
    CommandBlockWrapper cbw;
    // A malformed wrapper is only counted: it gets no status, and answers already queued remain.
    if (bytes.size() != sizeof cbw) {
        ++invalidWrappers_;
        return 0;
    }
    std::memcpy(&cbw, bytes.data(), sizeof cbw);
    if (std::memcmp(cbw.signature, "USBC", 4) != 0 || cbw.cbLength == 0 || cbw.cbLength > 16) {
        ++invalidWrappers_;
        return 0;
    }
    // A new valid command discards whatever the host left unread from the previous one, so old
    // data cannot be taken for its answer.
    in_.clear();
    return command(cbw);
}

SimTime MassStorage::command(const CommandBlockWrapper& cbw)
{
    const std::uint8_t* cb = cbw.cb;
    const bool dataIn = (cbw.flags & 0x80) != 0;
    // Completes a successful IN command. Data is cut to the length the host announced, and an
    // empty entry is never queued, since takeAnswer would return 0 for it just as for an empty
    // queue.
    auto send = [&](std::vector<std::uint8_t> data) {
        data.resize(std::min<std::size_t>(data.size(), transferLength(cbw)));
        const auto moved = static_cast<std::uint32_t>(data.size());
        if (!data.empty())
            in_.push_back(std::move(data));
        sense_ = {};
        finish(cbw, moved, true);
    };
    switch (cb[0]) {
    // These succeed at once without touching the flash; VERIFY compares nothing.
    case kTestUnitReady:
    case kRezeroUnit:
    case kStartStopUnit:
    case kPreventAllow:
    case kVerify10:
        sense_ = {};
        finish(cbw, 0, true);
        return 0;
    // The sense values are copied into the answer before send clears them, so each failure is
    // reported once. Byte 7 counts the bytes after itself: 18 - 8 = 10.
    case kRequestSense: {
        std::vector<std::uint8_t> data(18, 0);
        data[0] = 0x70;
        data[2] = sense_.key;
        data[7] = 10;
        data[12] = sense_.asc;
        data[13] = sense_.ascq;
        // cb[4] is the allocation length of the command, a limit separate from the wrapper's
        // transfer length; the smaller of the two decides.
        data.resize(std::min<std::size_t>(data.size(), cb[4]));
        send(std::move(data));
        return 0;
    }
    case kInquiry: {
        // Standard data, then the player's own bytes: 39 a flag (0), 40 the
        // media kind (1: a flash with one of the player's fixed sizes), 41-42
        // the flash size in megabytes, most significant byte first.
        std::vector<std::uint8_t> data(96, 0);
        data[1] = 0x80;  // removable
        data[2] = 0x02;
        data[3] = 0x02;
        // Additional length, counted from byte 5: 96 - 5 = 91. It keeps this value even when the
        // answer is cut short.
        data[4] = 91;
        std::memcpy(&data[8], "Tamrick ", 8);
        std::memcpy(&data[16], "RQM Player      ", 16);
        std::memcpy(&data[32], "1.00", 4);
        // A medium of 32 zones holds 512 MB, which gives bytes 0x02 0x00.
        const auto megabytes = static_cast<std::uint16_t>(flash_.geometry().dataBytes() >> 20);
        data[40] = 0x01;
        data[41] = static_cast<std::uint8_t>(megabytes >> 8);
        data[42] = static_cast<std::uint8_t>(megabytes);
        data.resize(std::min<std::size_t>(data.size(), cb[4]));
        send(std::move(data));
        return 0;
    }
    case kModeSense6: {
        // The first byte is the length of what follows it. The zeros report a medium that is not
        // write-protected and no block descriptors.
        std::vector<std::uint8_t> data{3, 0, 0, 0};
        data.resize(std::min<std::size_t>(data.size(), cb[4]));
        send(std::move(data));
        return 0;
    }
    case kReadCapacity10: {
        std::vector<std::uint8_t> data(8);
        const std::uint32_t sectors = map_.capacitySectors();
        // The command reports the last sector's address, not the count: 32000 sectors give 31999.
        // Without the test for 0, an empty disk would wrap to 0xFFFFFFFF.
        putBe32(&data[0], sectors == 0 ? 0 : sectors - 1);
        putBe32(&data[4], kDataPageSize);
        send(std::move(data));
        return 0;
    }
    case kRead10: {
        const std::uint32_t lba = be32(&cb[2]);
        const std::uint32_t count = std::uint32_t{cb[7]} << 8 | cb[8];
        // The command and the wrapper must agree on direction and size: 8 sectors need exactly
        // 4096 announced bytes. With 32000 sectors, 8 from 31992 still fit, and 8 from 31993 do
        // not.
        if (!dataIn || std::uint64_t{count} * kDataPageSize != transferLength(cbw) ||
            std::uint64_t{lba} + count > map_.capacitySectors()) {
            fail(cbw, {kIllegalRequest, 0x21, 0x00});  // logical block address out of range
            return 0;
        }
        std::vector<std::uint8_t> data(std::size_t{count} * kDataPageSize);
        SimTime time = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            auto out = std::span<std::uint8_t, kDataPageSize>(data.data() + std::size_t{i} * kDataPageSize,
                                                              kDataPageSize);
            // Corrected counts as success, and OutOfRange cannot occur after the check above. On
            // failure the sectors read so far are dropped and the host receives zeros, but the
            // time spent is still returned.
            if (map_.readSector(lba + i, out, time) == LogicalMap::Result::Uncorrectable) {
                fail(cbw, {kMediumError, 0x11, 0x00});  // unrecovered read error
                return time;
            }
        }
        send(std::move(data));
        return time;
    }
    case kWrite10: {
        const std::uint32_t lba = be32(&cb[2]);
        const std::uint32_t count = std::uint32_t{cb[7]} << 8 | cb[8];
        if (dataIn || std::uint64_t{count} * kDataPageSize != transferLength(cbw) ||
            std::uint64_t{lba} + count > map_.capacitySectors()) {
            fail(cbw, {kIllegalRequest, 0x21, 0x00});
            return 0;
        }
        // With no data phase to come, the command has to finish here; otherwise the next wrapper
        // would be taken for its data and lost.
        if (count == 0) {
            finish(cbw, 0, true);
            return 0;
        }
        // The wrapper is copied because the caller's is gone by the time the data arrives. Status
        // follows from receive after the write.
        pendingCbw_ = cbw;
        awaitingData_ = true;
        dataOut_.clear();
        dataOut_.reserve(transferLength(cbw));
        return 0;
    }
    default:
        fail(cbw, {kIllegalRequest, 0x20, 0x00});  // invalid command operation code
        return 0;
    }
}

} // namespace sim
