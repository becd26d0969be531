/*
 * Plays the device end of the USB bus for a player in one of three modes. Each bus call passes
 * through enter(), which counts it and may pull the device off the bus, before control() or a bulk
 * method does its work. bulkOut() hands data to the firmware, the recovery loader or the
 * mass-storage engine, and bulkIn() collects what the firmware or that engine has to answer. There
 * is no clock here: callers pass the time in, results carry a duration, and busyUntil_ makes a
 * later bulk transfer wait for work still going on. Bulk traffic needs a configuration set first,
 * and unplugging, plugging in or a port reset clears it.
 */
#include "sim/player.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

// Standard requests and their codes.
constexpr std::uint8_t kGetStatus = 0;
constexpr std::uint8_t kClearFeature = 1;
constexpr std::uint8_t kSetFeature = 3;
constexpr std::uint8_t kSetAddress = 5;
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kGetConfiguration = 8;
constexpr std::uint8_t kSetConfiguration = 9;
constexpr std::uint8_t kGetInterface = 10;
constexpr std::uint8_t kSetInterface = 11;
constexpr std::uint16_t kEndpointHalt = 0;

// Selects the type bits of bmRequestType. Values 0x40 and 0x60 match neither type below and so
// reach the vendor check at the end of control().
constexpr std::uint8_t kTypeMask = 0x60;
constexpr std::uint8_t kTypeStandard = 0x00;
constexpr std::uint8_t kTypeClass = 0x20;
constexpr std::uint8_t kDirIn = 0x80;

// Mass-storage class requests.
constexpr std::uint8_t kBulkOnlyReset = 0xFF;
constexpr std::uint8_t kGetMaxLun = 0xFE;

// Used for both the configuration descriptor and the compatible ids, which keeps the two in
// agreement.
struct InterfaceClass {
    std::uint8_t cls, subclass, protocol;
};

InterfaceClass interfaceClassOf(PlayerMode mode)
{
    switch (mode) {
    case PlayerMode::Player: return {0xFF, 0x01, 0x00};
    case PlayerMode::Recovery: return {0xFF, 0x02, 0x00};
    case PlayerMode::MassStorage: return {0x08, 0x06, 0x50};
    }
    return {0xFF, 0x01, 0x00};
}

// Pads with zeros to at least `digits` places and never shortens: 0x50 with 4 digits gives 0050.
// The buffer has room for the 8 digits of a 32-bit value.
std::string hex(unsigned value, int digits, bool upper)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, upper ? "%0*X" : "%0*x", digits, value);
    return buf;
}

UsbResult stall(SimTime duration) { return {UsbStatus::Stall, 0, duration}; }

} // namespace

// config_ must stay the first member declared: flash_, firmware_, recoveryLoader_ and cardSlot_
// are initialized from it in declaration order, and the argument has been moved away by then.
Player::Player(PlayerConfig config)
    : config_(std::move(config)), flash_(config_.flash), firmware_(flash_, config_.firmware)
{
    firmware_.setSilence(config_.faults.silence);
    if (!config_.flashImage.empty())
        imageAttached_ = flash_.attachImage(config_.flashImage);
    // Comes after the image is attached, because the engine builds its map of the flash when it is
    // made.
    if (config_.mode == PlayerMode::MassStorage)
        massStorage_ = std::make_unique<MassStorage>(flash_);
}

MassStorage& Player::massStorage()
{
    if (!massStorage_)
        massStorage_ = std::make_unique<MassStorage>(flash_);
    return *massStorage_;
}

std::uint16_t Player::currentVendorId() const
{
    return config_.mode == PlayerMode::Recovery ? config_.recoveryVendorId : config_.vendorId;
}

// A recovery id of 0 means it is derived from the chip model, each decimal digit becoming one hex
// digit: model 8210 gives 8, 2, 1, 0 and so 0x8210. Digits above the fourth are dropped.
std::uint16_t Player::currentProductId() const
{
    if (config_.mode != PlayerMode::Recovery)
        return config_.productId;
    if (config_.recoveryProductId != 0)
        return config_.recoveryProductId;
    const std::uint32_t m = config_.firmware.chipModel;
    return static_cast<std::uint16_t>((m / 1000 % 10) << 12 | (m / 100 % 10) << 8 | (m / 10 % 10) << 4 | (m % 10));
}

std::vector<std::uint8_t> Player::deviceDescriptor() const
{
    const std::uint16_t vid = currentVendorId();
    const std::uint16_t pid = currentProductId();
    const std::uint16_t rev = config_.bcdDevice;
    // Two-byte fields go low byte first, and the leading 18 must equal the number of bytes listed.
    return {18, 0x01,                 // bLength, DEVICE
            0x10, 0x01,               // bcdUSB 1.10
            0x00, 0x00, 0x00,         // class in the interface
            64,                       // bMaxPacketSize0
            static_cast<std::uint8_t>(vid), static_cast<std::uint8_t>(vid >> 8),
            static_cast<std::uint8_t>(pid), static_cast<std::uint8_t>(pid >> 8),
            static_cast<std::uint8_t>(rev), static_cast<std::uint8_t>(rev >> 8),
            0, 0, 0,                  // no strings
            1};                       // bNumConfigurations
}

std::vector<std::uint8_t> Player::configurationDescriptor() const
{
    const InterfaceClass ic = interfaceClassOf(config_.mode);
    // The 32 is the total length, 9 + 9 + 7 + 7. Another endpoint would change it as well as the
    // endpoint count in the interface.
    return {9, 0x02, 32, 0, 1, 1, 0, 0x80, 250,                     // 1 interface, bus powered, 500 mA
            9, 0x04, 0, 0, 2, ic.cls, ic.subclass, ic.protocol, 0,   // interface 0, two endpoints
            7, 0x05, kBulkOutEndpoint, 0x02, kBulkMaxPacket, 0, 0,  // the write pipe comes first
            7, 0x05, kBulkInEndpoint, 0x02, kBulkMaxPacket, 0, 0};
}

// Most specific id first, then the same without the revision. The default configuration gives
// USB\VID_0C5D&PID_E701&REV_0100.
std::vector<std::string> Player::hardwareIds() const
{
    const std::string base = "USB\\VID_" + hex(currentVendorId(), 4, true) + "&PID_" + hex(currentProductId(), 4, true);
    return {base + "&REV_" + hex(config_.bcdDevice, 4, true), base};
}

// From the most to the least specific. Mass storage starts with USB\Class_08&SubClass_06&Prot_50.
std::vector<std::string> Player::compatibleIds() const
{
    const InterfaceClass ic = interfaceClassOf(config_.mode);
    const std::string cls = "USB\\Class_" + hex(ic.cls, 2, false);
    const std::string sub = cls + "&SubClass_" + hex(ic.subclass, 2, false);
    return {sub + "&Prot_" + hex(ic.protocol, 2, false), sub, cls};
}

// Overhead plus payload time, rounded up so that a non-empty transfer always costs some time. With
// 100 ns units, 64 bytes at 1,200,000 bytes per second come to 533.3 and count as 534. The rate is
// held at 1 or more to avoid dividing by zero.
SimTime Player::wireTime(std::size_t bytes) const
{
    const std::uint64_t rate = std::max<std::uint32_t>(config_.usb.bulkBytesPerSecond, 1);
    return config_.usb.transferOverhead + (std::uint64_t{bytes} * kSecond + rate - 1) / rate;
}

bool Player::enter(SimTime now)
{
    // A device that is gone, or has left to reconnect, refuses the call without counting it.
    if (!plugged_ || now >= reconnectAt_)
        return false;
    ++operations_;
    // The counter has already been raised, so the first call is number 1 and a setting of 0 never
    // matches.
    if (operations_ == config_.faults.unplugAtOperation || now >= config_.faults.unplugAtTime) {
        unplug();
        return false;
    }
    return true;
}

// Clears what a device loses at a reset. The flash, the fault counters and a planned reconnect are
// left alone.
void Player::resetState()
{
    configuration_ = 0;
    halted_.clear();
    busyUntil_ = 0;
    firmware_.reset();
    if (massStorage_)
        massStorage_->reset();
}

void Player::unplug()
{
    // Makes a second unplug harmless: the handler runs once per removal.
    if (!plugged_)
        return;
    plugged_ = false;
    reconnectAt_ = kNever;  // out of the bus, it does not come back by itself
    resetState();
    // Last, so the handler finds the device already gone and reset, and anything it sets up is not
    // overwritten.
    if (onUnplug_)
        onUnplug_();
}

void Player::plugIn(PlayerMode mode)
{
    config_.mode = mode;
    // A time already past would take the device away again at the next call. An unplugAtOperation
    // not yet reached stays armed, since operations_ keeps counting.
    config_.faults.unplugAtTime = kNever;
    plugged_ = true;
    recoveryDownload_.clear();
    recoveryLoader_.reset();
    // A reconnect time left standing would make enter() refuse the returned device.
    reconnectAt_ = kNever;
    resetState();
    if (mode == PlayerMode::MassStorage)
        massStorage();
}

void Player::reconnect(SimTime)
{
    plugIn(PlayerMode::Player);
}

UsbResult Player::resetPort(SimTime now)
{
    if (!enter(now))
        return {UsbStatus::NoDevice, 0, 0};
    // A recovery download in progress survives this, as only plugIn() clears it.
    resetState();
    return {UsbStatus::Ack, 0, config_.usb.portReset};
}

UsbResult Player::setConfiguration(std::uint8_t value, SimTime now)
{
    std::span<std::uint8_t> none;
    // Goes through control(), whose own enter() counts it; calling enter() here as well would
    // count one operation twice.
    return control({0x00, kSetConfiguration, value, 0, 0}, none, now);
}

UsbResult Player::control(const SetupPacket& setup, std::span<std::uint8_t> data, SimTime now)
{
    if (!enter(now))
        return {UsbStatus::NoDevice, 0, 0};
    const SimTime base = config_.usb.controlTransfer;
    const bool in = (setup.requestType & kDirIn) != 0;
    const std::uint8_t type = setup.requestType & kTypeMask;
    auto reply = [&](std::span<const std::uint8_t> bytes) -> UsbResult {
        // Sends the least of what exists, what the host asked for and what its buffer holds: the
        // 18-byte device descriptor with a length of 8 yields 8 bytes.
        const std::size_t n = std::min({bytes.size(), std::size_t{setup.length}, data.size()});
        std::memcpy(data.data(), bytes.data(), n);
        // The control time already covers the handshakes, so the per-transfer overhead inside
        // wireTime() is taken off again.
        return {UsbStatus::Ack, static_cast<std::uint32_t>(n), base + wireTime(n) - config_.usb.transferOverhead};
    };
    const UsbResult done{UsbStatus::Ack, 0, base};

    // A case that breaks out of the switch ends in the stall after it. No endpoint is halted by
    // that, so the next control request is served as usual.
    if (type == kTypeStandard) {
        const std::uint8_t recipient = setup.requestType & 0x1F;
        switch (setup.request) {
        case kGetDescriptor: {
            if (!in)
                break;
            const std::uint8_t kind = static_cast<std::uint8_t>(setup.value >> 8);
            if (kind == 1)
                return reply(deviceDescriptor());
            if (kind == 2 && (setup.value & 0xFF) == 0)
                return reply(configurationDescriptor());
            break;  // no string descriptors
        }
        // Accepted but not stored, as nothing here depends on the address.
        case kSetAddress: return done;
        case kSetConfiguration:
            if (setup.value > 1)
                break;
            // Value 0 returns the device to unconfigured, after which both bulk pipes stall.
            configuration_ = static_cast<std::uint8_t>(setup.value);
            halted_.clear();
            return done;
        case kGetConfiguration: {
            const std::uint8_t v = configuration_;
            return reply(std::span<const std::uint8_t>(&v, 1));
        }
        case kGetInterface: {
            if (configuration_ == 0 || setup.index != 0)
                break;
            const std::uint8_t alt = 0;
            return reply(std::span<const std::uint8_t>(&alt, 1));
        }
        case kSetInterface:
            if (configuration_ == 0 || setup.index != 0 || setup.value != 0)
                break;
            return done;
        case kGetStatus: {
            // Bit 0 reports a halted endpoint; for the device or an interface both bytes stay
            // zero.
            std::uint8_t status[2] = {0, 0};
            if (recipient == 2)
                status[0] = halted_.contains(static_cast<std::uint8_t>(setup.index)) ? 1 : 0;
            return reply(status);
        }
        case kClearFeature:
        case kSetFeature:
            if (recipient != 2 || setup.value != kEndpointHalt)
                break;
            if (setup.index != kBulkOutEndpoint && setup.index != kBulkInEndpoint)
                break;
            // Clearing the halt is how a host gets a pipe going again after an armed stall, short
            // of a new configuration or a reset.
            if (setup.request == kClearFeature)
                halted_.erase(static_cast<std::uint8_t>(setup.index));
            else
                halted_.insert(static_cast<std::uint8_t>(setup.index));
            return done;
        default: break;
        }
        return stall(base);
    }

    if (type == kTypeClass && config_.mode == PlayerMode::MassStorage) {
        if (setup.request == kBulkOnlyReset && !in) {
            // Resets the engine only; halted endpoints stay halted until the host clears them.
            massStorage().reset();
            return done;
        }
        if (setup.request == kGetMaxLun && in) {
            // The highest unit number, not a count: 0 means one unit.
            const std::uint8_t maxLun = 0;
            return reply(std::span<const std::uint8_t>(&maxLun, 1));
        }
        return stall(base);
    }

    // The drivers' one vendor request: vendor type with the class bit also
    // set in bmRequestType (0x60), host to device, request 0, no data. The
    // player takes it and does nothing with it.
    if ((setup.requestType & 0x40) != 0 && !in && setup.request == 0 && setup.value == 0 &&
        setup.index == 0 && setup.length == 0) {
        ++vendorRequests_;
        return done;
    }
    return stall(base);
}

UsbResult Player::bulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> data, SimTime now)
{
    if (!enter(now))
        return {UsbStatus::NoDevice, 0, 0};
    if (configuration_ == 0 || endpoint != kBulkOutEndpoint || halted_.contains(endpoint))
        return stall(0);
    // The counter is shared with bulkIn(), so the trigger sees both directions as one sequence.
    // The data of a stalled transfer is not delivered.
    if (config_.faults.stall.fires(++bulkTransfers_)) {
        halted_.insert(endpoint);
        return stall(config_.usb.transferOverhead);
    }
    const SimTime duration = waitBusy(now) + wireTime(data.size());
    SimTime busy = 0;
    switch (config_.mode) {
    case PlayerMode::Player:
        // Copied again for each transfer because a test can change faults() at any time.
        firmware_.setSilence(config_.faults.silence);
        busy = config_.usb.commandDecode + firmware_.receive(data);
        break;
    case PlayerMode::Recovery:
        recoveryDownload_.insert(recoveryDownload_.end(), data.begin(), data.end());
        // The loader gets the start and end time of the transfer, which lets it notice a pause
        // between two pieces.
        if (recoveryLoader_.take(data, now, now + duration) == RecoveryVerdict::Accepted) {
            // The chip starts the image and, once it runs, shows up anew.
            reconnectAt_ = now + duration + config_.recoveryToPlayerDelay;
            if (onReconnect_)
                onReconnect_(reconnectAt_);
        }
        break;
    case PlayerMode::MassStorage: busy = massStorage().receive(data); break;
    }
    // The work starts once the data is in and is not part of the returned duration. With now 0, a
    // duration of 100 and 50 of work, a bulk transfer at 100 waits another 50.
    busyUntil_ = now + duration + busy;
    return {UsbStatus::Ack, static_cast<std::uint32_t>(data.size()), duration};
}

UsbResult Player::bulkIn(std::uint8_t endpoint, std::span<std::uint8_t> buffer, SimTime now)
{
    if (!enter(now))
        return {UsbStatus::NoDevice, 0, 0};
    if (configuration_ == 0 || endpoint != kBulkInEndpoint || halted_.contains(endpoint))
        return stall(0);
    // Counted before looking for an answer, so polls that end in a NAK advance the trigger too.
    if (config_.faults.stall.fires(++bulkTransfers_)) {
        halted_.insert(endpoint);
        return stall(config_.usb.transferOverhead);
    }
    // Stays 0 in recovery mode, where the device has nothing to send and every read gets a NAK.
    std::size_t available = 0;
    if (config_.mode == PlayerMode::Player)
        available = firmware_.answerBytes();
    else if (config_.mode == PlayerMode::MassStorage && massStorage().hasAnswer())
        available = 1;  // at least the front transfer
    if (available == 0)
        return {UsbStatus::Nak, 0, 0};

    // Whatever the device still works on delays the answer (it NAKs meanwhile).
    const SimTime wait = waitBusy(now);
    std::size_t moved = 0;
    // Unlike bulkTransfers_, this counter moves only when there is data to send.
    const bool cut = config_.faults.shortAnswer.fires(++dataInTransfers_);
    const std::size_t room = cut ? std::min<std::size_t>(buffer.size(), config_.faults.shortAnswerLength)
                                 : buffer.size();
    if (config_.mode == PlayerMode::Player) {
        moved = firmware_.takeAnswer(buffer.first(room));
        // A 64-byte buffer cut to 32 takes 32 bytes and discards the next 32, so the following
        // read does not deliver the lost part.
        if (cut)  // the packet was cut short: the rest of this transfer is lost
            firmware_.dropAnswer(buffer.size() - room);
    } else {
        // The engine fills a buffer of full size and the cut is made on the copy, so the bytes
        // beyond `room` are lost and not offered again.
        std::vector<std::uint8_t> scratch(buffer.size());
        const std::size_t n = massStorage().takeAnswer(scratch);
        moved = std::min(n, room);
        std::memcpy(buffer.data(), scratch.data(), moved);
    }
    const SimTime duration = wait + wireTime(moved);
    // The wait is part of the duration, so earlier work is finished by this time too.
    busyUntil_ = now + duration;
    return {UsbStatus::Ack, static_cast<std::uint32_t>(moved), duration};
}

} // namespace sim
