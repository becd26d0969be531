// The player's own mass-storage disk (bulk-only transport, SCSI commands) in
// mass-storage mode. It reads and writes the same flash through the player's
// logical-block mapping (LogicalMap).
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "sim/inspect.h"

namespace sim {

// Command block wrapper, host to device, 31 bytes; integers little-endian.
struct CommandBlockWrapper {
    std::uint8_t signature[4];           // "USBC"
    std::uint8_t tag[4];                 // echoed in the status wrapper
    std::uint8_t dataTransferLength[4];  // bytes the host means to move
    std::uint8_t flags;                  // bit 7: data in
    std::uint8_t lun;
    std::uint8_t cbLength;               // 1 to 16
    std::uint8_t cb[16];
};
static_assert(sizeof(CommandBlockWrapper) == 31);

// Command status wrapper, device to host, 13 bytes.
struct CommandStatusWrapper {
    std::uint8_t signature[4];    // "USBS"
    std::uint8_t tag[4];
    std::uint8_t dataResidue[4];  // expected minus moved
    std::uint8_t status;          // 0 passed, 1 failed, 2 phase error
};
static_assert(sizeof(CommandStatusWrapper) == 13);

class MassStorage {
public:
    explicit MassStorage(Flash& flash);

    // A bulk OUT payload: a command block wrapper or the data of WRITE(10).
    SimTime receive(std::span<const std::uint8_t> bytes);
    [[nodiscard]] bool hasAnswer() const { return !in_.empty(); }
    // The next bulk IN: data, then the status wrapper in its own transfer.
    std::size_t takeAnswer(std::span<std::uint8_t> out);
    // Bulk-only reset (and port reset): forgets the command; the map is rebuilt.
    void reset();

    [[nodiscard]] const LogicalMap& map() const { return map_; }
    [[nodiscard]] std::uint64_t invalidWrappers() const { return invalidWrappers_; }

private:
    struct Sense {
        std::uint8_t key = 0;
        std::uint8_t asc = 0;
        std::uint8_t ascq = 0;
    };
    SimTime command(const CommandBlockWrapper& cbw);
    void finish(const CommandBlockWrapper& cbw, std::uint32_t moved, bool passed);
    void fail(const CommandBlockWrapper& cbw, Sense sense);

    const Flash& flash_;
    LogicalMap map_;
    std::deque<std::vector<std::uint8_t>> in_;
    bool awaitingData_ = false;
    bool discardData_ = false;
    CommandBlockWrapper pendingCbw_{};
    std::vector<std::uint8_t> dataOut_;
    Sense sense_;
    std::uint64_t invalidWrappers_ = 0;
};

} // namespace sim
