// The device side of the simulated USB bus: what a bus calls on a device that
// is plugged into one of its ports. Every call is synchronous. The bus passes
// its current machine time (`now`); the device answers at once and says how
// long the transaction takes on the wire and in the device (`duration`, from
// `now`). The bus completes the transfer at now + duration on the machine
// clock. The device never reads a clock of its own and never sleeps.
//
// How a bus drives a device:
//   1. Plugging: read deviceDescriptor() and configurationDescriptor(), make
//      the device node with hardwareIds() and compatibleIds(), then
//      control(SET_CONFIGURATION 1) (or any other standard request).
//   2. Bulk OUT: bulkOut(endpoint, bytes, now). Ack means all bytes taken.
//   3. Bulk IN: bulkIn(endpoint, buffer, now). Ack moves `length` bytes, which
//      may be fewer than the buffer holds (a short packet ends the transfer).
//      Nak means the device has nothing to send: the bus keeps the transfer
//      pending and calls bulkIn again after the device's next bulkOut or
//      control call, until the host cancels it (its time-out).
//   4. Stall: the endpoint is halted; every transfer on it stalls until a
//      CLEAR_FEATURE(ENDPOINT_HALT) control request or a port reset.
//   5. NoDevice: the device is gone (unplugged); the bus fails the transfer
//      and every pending one, and removes the device node. The device also
//      says so through the unplug handler when it unplugs itself during a
//      call, and plannedUnplugTime() tells the bus when to call unplug()
//      should no call come by then.
//   6. Reconnect: a device that leaves the bus and comes back as another
//      device (its firmware restarted in another mode) raises the reconnect
//      handler with the machine time at which it drops off. From then on it
//      answers NoDevice. At that time the bus removes its device node as for
//      an unplug (calling unplug()), calls reconnect() and plugs the same
//      device in again on the same port, so that the driver bound to its new
//      ids loads. A cable pulled before that time cancels the return.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>


namespace usb {

// Machine time in 100 ns units, as the bus passes it.
using DeviceTime = std::uint64_t;
inline constexpr DeviceTime kNeverUnplugged = ~DeviceTime{0};


enum class UsbStatus : std::uint8_t {
    Ack,
    Nak,
    Stall,
    NoDevice,
};

struct SetupPacket {
    std::uint8_t requestType;  // bmRequestType: direction bit 7, type bits 6-5, recipient bits 4-0
    std::uint8_t request;      // bRequest
    std::uint16_t value;       // wValue
    std::uint16_t index;       // wIndex
    std::uint16_t length;      // wLength
};
static_assert(sizeof(SetupPacket) == 8);

struct [[nodiscard]] UsbResult {
    UsbStatus status = UsbStatus::Ack;
    std::uint32_t length = 0;  // bytes moved
    DeviceTime duration = 0;      // 100 ns units from the call's `now`
};

class UsbDevice {
public:
    virtual ~UsbDevice() = default;

    // Descriptors as the device sends them: 18 bytes, and the whole
    // configuration (wTotalLength bytes, interfaces and endpoints included).
    [[nodiscard]] virtual std::vector<std::uint8_t> deviceDescriptor() const = 0;
    [[nodiscard]] virtual std::vector<std::uint8_t> configurationDescriptor() const = 0;
    // Plug-and-play ids of the device node, most specific first.
    [[nodiscard]] virtual std::vector<std::string> hardwareIds() const = 0;
    [[nodiscard]] virtual std::vector<std::string> compatibleIds() const = 0;

    // A control transfer on endpoint 0. For a device-to-host request the
    // device writes up to min(wLength, data.size()) bytes into `data`; for a
    // host-to-device request it reads wLength bytes from it. A refused request
    // answers Stall (endpoint 0 recovers at the next setup packet).
    virtual UsbResult control(const SetupPacket& setup, std::span<std::uint8_t> data, DeviceTime now) = 0;
    // SET_CONFIGURATION as a control transfer would make it.
    virtual UsbResult setConfiguration(std::uint8_t value, DeviceTime now) = 0;

    virtual UsbResult bulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> data, DeviceTime now) = 0;
    virtual UsbResult bulkIn(std::uint8_t endpoint, std::span<std::uint8_t> buffer, DeviceTime now) = 0;

    // Port reset: the device returns to its default state (unconfigured,
    // halts cleared, command state forgotten). Duration as for a transfer.
    virtual UsbResult resetPort(DeviceTime now) = 0;

    [[nodiscard]] virtual bool isPlugged() const = 0;
    // When the device will pull itself out (kNeverUnplugged: not planned).
    [[nodiscard]] virtual DeviceTime plannedUnplugTime() const = 0;
    // The cable is pulled: the device drops what it was doing.
    virtual void unplug() = 0;
    // Called once whenever the device goes from plugged to unplugged, also
    // when unplug() is called.
    virtual void setUnplugHandler(std::function<void()> handler) = 0;
    // Called, at most once per plug, when the device plans to come back as
    // another device at machine time `at`. A device that never does may
    // ignore the handler.
    virtual void setReconnectHandler(std::function<void(DeviceTime at)> handler) { (void)handler; }
    // The bus has taken the device off for a reconnect it asked for: it
    // takes the identity it comes back with, plugged and unconfigured.
    virtual void reconnect(DeviceTime now) { (void)now; }
};

}  // namespace usb
