// Plays the host against a simulated player: one bulk write per packet, reads
// in whole 64-byte units, and the machine clock moved on by each transfer.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/packet.h"
#include "sim/player.h"

namespace sim::test {

class TestHost {
public:
    explicit TestHost(Player& player) : player_(player)
    {
        (void)player_.setConfiguration(1, now_);
    }

    UsbResult write(const std::vector<std::uint8_t>& bytes)
    {
        UsbResult r = player_.bulkOut(kBulkOutEndpoint, bytes, now_);
        now_ += r.duration;
        return r;
    }

    // nullopt when the device did not answer (Nak, Stall, gone).
    std::optional<std::vector<std::uint8_t>> read(std::size_t length)
    {
        std::vector<std::uint8_t> buffer((length + 63) / 64 * 64);
        UsbResult r = player_.bulkIn(kBulkInEndpoint, buffer, now_);
        now_ += r.duration;
        lastStatus_ = r.status;
        if (r.status != UsbStatus::Ack)
            return std::nullopt;
        buffer.resize(r.length);
        return buffer;
    }

    std::optional<std::vector<std::uint8_t>> ask(const PacketBuilder& packet, std::size_t answerLength)
    {
        if (write(packet.bytes()).status != UsbStatus::Ack)
            return std::nullopt;
        return read(answerLength);
    }

    // The direction byte this host puts into NAND packets for a firmware of
    // the given DCC version.
    static std::uint8_t nandDirection(std::uint32_t dcc, bool reads)
    {
        return dcc > 0x100 ? (reads ? CMD_DIR_IN : CMD_DIR_OUT) : 0;
    }

    SimTime now() const { return now_; }
    void advance(SimTime t) { now_ += t; }
    UsbStatus lastStatus() const { return lastStatus_; }

private:
    Player& player_;
    SimTime now_ = 0;
    UsbStatus lastStatus_ = UsbStatus::Ack;
};

inline FlashConfig flashConfig(std::uint32_t mediaType, std::vector<std::uint32_t> bad = {},
                               std::uint64_t seed = 1, std::uint32_t randomBad = 0)
{
    FlashConfig config;
    config.mediaType = mediaType;
    config.factoryBadBlocks = std::move(bad);
    config.seed = seed;
    config.randomBadBlocks = randomBad;
    return config;
}

inline std::uint32_t word(const std::vector<std::uint8_t>& bytes, std::size_t i)
{
    return packetWord(bytes, i);
}

} // namespace sim::test
