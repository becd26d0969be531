// The simulated player as a USB device: its identity per mode, endpoint 0,
// the two bulk pipes, timing, and the faults a test can arm. In player mode
// the bulk pipes carry command packets to the firmware; in recovery mode they
// take the recovery download for the chip's loader (recovery_loader.h), after
// whose valid image the device leaves the bus and comes back in player mode
// (a reconnect, usb/device_side.h); in mass-storage mode they carry the
// bulk-only transport of the player's own disk. The flash stays across modes
// and plugs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/firmware.h"
#include "sim/flash.h"
#include "sim/mass_storage.h"
#include "sim/memory_card_slot.h"
#include "sim/recovery_loader.h"
#include "usb/device_side.h"

namespace sim {

// The player is a device on the bus: the bus's device-side interface.
using usb::SetupPacket;
using usb::UsbDevice;
using usb::UsbResult;
using usb::UsbStatus;

enum class PlayerMode {
    Player,       // interface 0: vendor class, subclass 1
    Recovery,     // interface 0: vendor class, subclass 2
    MassStorage,  // interface 0: class 8, subclass 6, protocol 0x50
};

inline constexpr std::uint8_t kBulkOutEndpoint = 0x01;
inline constexpr std::uint8_t kBulkInEndpoint = 0x82;
inline constexpr std::uint16_t kBulkMaxPacket = 64;

struct UsbTiming {
    std::uint32_t bulkBytesPerSecond = 1'200'000;  // full-speed bulk payload rate
    SimTime transferOverhead = 1 * kMillisecond;   // per transfer: frame scheduling, handshakes
    SimTime controlTransfer = 3 * kMillisecond;    // setup, data and status stages
    SimTime portReset = 50 * kMillisecond;         // reset signalling and recovery
    SimTime commandDecode = 50 * kMicrosecond;     // firmware taking a packet apart
};

struct PlayerFaults {
    // Operations are the bus's calls of control, setConfiguration, bulkOut,
    // bulkIn and resetPort, counted from 1 since construction.
    std::uint64_t unplugAtOperation = 0;  // that call finds the device gone; 0: never
    // Machine time (100 ns units) at which the cable comes out: the first call
    // at or after it finds the device gone; plannedUnplugTime() reports it.
    SimTime unplugAtTime = kNever;
    FaultTrigger silence;                 // over command packets (player mode): dropped, no answer
    FaultTrigger shortAnswer;             // over bulk IN transfers that carry data
    std::uint32_t shortAnswerLength = 32; // bytes such a transfer moves (the rest is lost)
    FaultTrigger stall;                   // over bulk transfers of either direction: endpoint halts
};

struct PlayerConfig {
    PlayerMode mode = PlayerMode::Player;
    FlashConfig flash;
    FirmwareConfig firmware;
    std::uint16_t vendorId = 0x0C5D;    // player and mass-storage modes
    std::uint16_t productId = 0xE701;
    std::uint16_t bcdDevice = 0x0100;   // the device version the drivers report
    // Recovery mode is the chip's own loader: the chip maker's ids, the product
    // id being the chip model in hexadecimal digits (0x8200, 0x8210) unless set.
    std::uint16_t recoveryVendorId = 0x0E8B;
    std::uint16_t recoveryProductId = 0;
    // Machine time from the end of the transfer that completes a valid
    // recovery image to the device leaving the bus, to come back at once in
    // player mode (100 ns units).
    SimTime recoveryToPlayerDelay = 5 * kSecond;
    // A pause in the recovery download this long gives up an image that has
    // not reached its end marker (see recovery_loader.h).
    SimTime recoveryIdleLimit = 2 * kSecond;
    UsbTiming usb;
    PlayerFaults faults;
    // When set, the flash lives in this image file (see flash.h): loaded at
    // construction when it exists, saved by Flash::sync() and at destruction.
    std::string flashImage;
    // A memory card in the slot at power-on. Without one the slot is made,
    // empty, on the first use of cardSlot(); until then the firmware stays
    // silent on card commands.
    std::optional<MemoryCardConfig> card;
};

class Player final : public UsbDevice {
public:
    explicit Player(PlayerConfig config = {});

    // UsbDevice
    std::vector<std::uint8_t> deviceDescriptor() const override;
    std::vector<std::uint8_t> configurationDescriptor() const override;
    std::vector<std::string> hardwareIds() const override;
    std::vector<std::string> compatibleIds() const override;
    UsbResult control(const SetupPacket& setup, std::span<std::uint8_t> data, SimTime now) override;
    UsbResult setConfiguration(std::uint8_t value, SimTime now) override;
    UsbResult bulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> data, SimTime now) override;
    UsbResult bulkIn(std::uint8_t endpoint, std::span<std::uint8_t> buffer, SimTime now) override;
    UsbResult resetPort(SimTime now) override;
    bool isPlugged() const override { return plugged_; }
    SimTime plannedUnplugTime() const override { return plugged_ ? config_.faults.unplugAtTime : kNever; }
    void unplug() override;
    void setUnplugHandler(std::function<void()> handler) override { onUnplug_ = std::move(handler); }
    void setReconnectHandler(std::function<void(SimTime)> handler) override { onReconnect_ = std::move(handler); }
    // Comes back in player mode, as after an accepted recovery image.
    void reconnect(SimTime now) override;

    // Plugs the cable back in, in `mode`: unconfigured, firmware restarted,
    // the flash as it was. Clears the planned unplug time.
    void plugIn(PlayerMode mode);

    [[nodiscard]] PlayerMode mode() const { return config_.mode; }
    [[nodiscard]] std::uint8_t configuration() const { return configuration_; }
    Flash& flash() { return flash_; }
    Firmware& firmware() { return firmware_; }
    // The mass-storage engine (made on first use; its map is built then).
    MassStorage& massStorage();
    PlayerFaults& faults() { return config_.faults; }
    // The card slot (made on first use; it then takes the card commands).
    MemoryCardSlot& cardSlot()
    {
        if (!cardSlot_) {
            cardSlot_ = std::make_unique<MemoryCardSlot>();
            firmware_.setCardSlot(cardSlot_.get());
        }
        return *cardSlot_;
    }
    [[nodiscard]] const PlayerConfig& config() const { return config_; }

    // False when flashImage was set but the file could not be read (the flash
    // then starts erased and is not kept).
    [[nodiscard]] bool imageAttached() const { return imageAttached_; }
    [[nodiscard]] std::uint64_t operations() const { return operations_; }
    [[nodiscard]] std::uint64_t vendorRequests() const { return vendorRequests_; }
    // Bytes the recovery loader has taken (recovery mode).
    [[nodiscard]] const std::vector<std::uint8_t>& recoveryDownload() const { return recoveryDownload_; }
    // The loader: its last verdict, counts and the rebuilt image.
    [[nodiscard]] const RecoveryLoader& recoveryLoader() const { return recoveryLoader_; }
    // When the device leaves the bus to come back in player mode (kNever:
    // not planned). From then on it answers as gone until reconnect().
    [[nodiscard]] SimTime plannedReconnectTime() const { return reconnectAt_; }

private:
    [[nodiscard]] std::uint16_t currentVendorId() const;
    [[nodiscard]] std::uint16_t currentProductId() const;
    [[nodiscard]] SimTime wireTime(std::size_t bytes) const;
    // Common door of every bus call: counts it, applies the unplug knobs.
    [[nodiscard]] bool enter(SimTime now);
    SimTime waitBusy(SimTime now) const { return busyUntil_ > now ? busyUntil_ - now : 0; }
    void resetState();

    PlayerConfig config_;
    Flash flash_;
    Firmware firmware_;
    std::unique_ptr<MassStorage> massStorage_;
    std::function<void()> onUnplug_;
    std::function<void(SimTime)> onReconnect_;
    SimTime reconnectAt_ = kNever;
    bool plugged_ = true;
    bool imageAttached_ = false;
    std::uint8_t configuration_ = 0;
    std::set<std::uint8_t> halted_;
    SimTime busyUntil_ = 0;
    std::uint64_t operations_ = 0;
    std::uint64_t bulkTransfers_ = 0;
    std::uint64_t dataInTransfers_ = 0;
    std::uint64_t vendorRequests_ = 0;
    std::vector<std::uint8_t> recoveryDownload_;
    RecoveryLoader recoveryLoader_{config_.recoveryIdleLimit};
    // Made after the firmware, which it is attached to at once.
    std::unique_ptr<MemoryCardSlot> cardSlot_ = slotWithCard(firmware_, config_.card);

    static std::unique_ptr<MemoryCardSlot> slotWithCard(Firmware& firmware, const std::optional<MemoryCardConfig>& card)
    {
        if (!card)
            return nullptr;
        auto slot = std::make_unique<MemoryCardSlot>(std::make_shared<MemoryCard>(*card));
        firmware.setCardSlot(slot.get());
        return slot;
    }
};

} // namespace sim
