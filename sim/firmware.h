// The player firmware's command interpreter: takes the payload of each bulk
// OUT transfer (a command packet, or the data of the command before it),
// carries the command out on the flash and queues the answer that the next
// bulk IN transfers take. It knows nothing of USB or time beyond reporting
// how long the flash was busy.
//
// Silence rules, as the firmware has them: a packet of an unknown class or
// opcode, one that is shorter than its command, or one whose direction byte
// is not the form this firmware's protocol version expects, is dropped with
// no answer; the host then times out. A dropped packet is counted under
// unknown() or refused().
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/flash.h"
#include "sim/sim_types.h"

namespace sim {

struct InfoEntry {
    std::uint32_t type;   // 0 ROM revision, 1 DCC version, 2 a third version
    std::uint32_t value;  // 24 bits
};

struct FirmwareConfig {
    std::uint32_t romVersion = 0x101;    // info-table type 0
    // Info-table type 1. Above 0x100 NAND packets must carry the direction
    // byte, at 0x100 or below they must not; from 0x102 on the firmware also
    // answers NAND_READ_SERIAL.
    std::uint32_t dccVersion = 0x102;
    std::uint32_t thirdVersion = 0x101;  // info-table type 2
    // When set, the info table answered as is (count word = its size; only the
    // first 10 entries fit the 64-byte answer), in place of the three above.
    std::optional<std::vector<InfoEntry>> infoTable;
    std::uint32_t chipModel = 8210;      // 8200 or 8210, in the chip revision's bits 8-23
    std::uint8_t chipRevision = 0x01;    // bits 0-7 of the chip revision
    // Flash id answered to NAND_READ_ID; by default the codes of the flash's media type.
    std::optional<std::uint8_t> makerCode;
    std::optional<std::uint8_t> deviceCode;
    std::uint32_t powerStatus = 0;       // DEVICE_GET_POWER_STATUS; non-zero: battery low
    std::string serialNumber = "RQM0000000000001";
};

// A command of class CMD_CLASS_MMC is handed to the card slot. With no slot
// the firmware stays silent on the class.
class CardSlot {
public:
    virtual ~CardSlot() = default;
    struct Reply {
        std::vector<std::uint8_t> answer;  // queued for the host (rounded up to 64 bytes)
        std::size_t dataExpected = 0;      // bytes of a data transfer that follows
        SimTime busy = 0;
    };
    virtual Reply packet(std::span<const std::uint8_t> packet) = 0;
    virtual Reply data(std::span<const std::uint8_t> data) = 0;
    virtual void reset() = 0;
};

class Firmware {
public:
    Firmware(Flash& flash, FirmwareConfig config);

    // One bulk OUT payload. Returns how long the flash was busy with it.
    SimTime receive(std::span<const std::uint8_t> bytes);

    [[nodiscard]] std::size_t answerBytes() const { return answer_.size() - answerTaken_; }
    // Moves up to out.size() answer bytes to `out`; returns how many.
    std::size_t takeAnswer(std::span<std::uint8_t> out);
    // Drops `n` answer bytes as if sent (a short transfer's lost tail).
    void dropAnswer(std::size_t n);

    // Power-on or port reset: half-done commands and answers are forgotten and
    // the next NAND_READ_ID reports a new medium.
    void reset();

    // The n-th command packets (counted from 1 over every packet taken as a
    // command) are dropped without an answer.
    void setSilence(FaultTrigger trigger) { silence_ = trigger; }
    void setCardSlot(CardSlot* slot) { card_ = slot; }

    [[nodiscard]] const FirmwareConfig& config() const { return config_; }
    FirmwareConfig& config() { return config_; }
    [[nodiscard]] bool awaitingData() const { return pending_.has_value(); }

    struct Counters {
        std::uint64_t packets = 0;    // OUT payloads taken as command packets
        std::uint64_t executed = 0;   // commands carried out
        std::uint64_t unknown = 0;    // unknown class or opcode, or too short
        std::uint64_t refused = 0;    // wrong direction byte, or bad media row or address
        std::uint64_t silenced = 0;   // dropped by the silence knob
        std::uint64_t pagesProgrammed = 0;
        std::uint64_t pagesRead = 0;
        std::uint64_t blocksErased = 0;
    };
    [[nodiscard]] const Counters& counters() const { return counters_; }

private:
    enum class DataCommand { WritePages, Card };
    struct PendingData {
        DataCommand command;
        std::uint32_t firstPage = 0;
        std::uint32_t rawPageSize = 0;
        std::uint32_t pageCount = 0;
        std::size_t expected = 0;
        std::vector<std::uint8_t> bytes;
    };

    [[nodiscard]] std::uint8_t expectedDirection(std::uint8_t cls, std::uint8_t opcode) const;
    SimTime command(std::span<const std::uint8_t> packet);
    SimTime deviceCommand(std::uint8_t opcode);
    SimTime nandCommand(std::uint8_t opcode, std::span<const std::uint8_t> packet);
    SimTime cardCommand(std::span<const std::uint8_t> packet);
    SimTime readPages(std::span<const std::uint8_t> packet);
    SimTime readBlockInfo(std::span<const std::uint8_t> packet);
    SimTime eraseBlock(std::span<const std::uint8_t> packet);
    SimTime writePagesData(const PendingData& pending);
    void answer(std::vector<std::uint8_t> bytes);
    void refuse() { ++counters_.refused; }

    Flash& flash_;
    FirmwareConfig config_;
    CardSlot* card_ = nullptr;
    FaultTrigger silence_;
    std::optional<PendingData> pending_;
    std::vector<std::uint8_t> answer_;
    std::size_t answerTaken_ = 0;
    bool newMedium_ = true;
    Counters counters_;
};

} // namespace sim
