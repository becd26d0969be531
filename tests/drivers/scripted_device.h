// A test double below the USB bus.
// ScriptedDevice: a player-like device whose identity, interface and
//   endpoints a test chooses; it takes every bulk write, answers every bulk
//   read with a counting pattern (or NAKs it), and logs each transfer in the
//   order the bus hands it over ("OUT 0x01 16", "IN 0x82 64", "VENDOR 0x60 0").
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "usb/device_side.h"

namespace drivers_test {

// Describes the device a test wants. ScriptedDevice reads these values anew at each request, so a
// change made through config() counts from the next request on.
struct ScriptedConfig {
  std::uint16_t vendorId = 0x0C5D;
  std::uint16_t productId = 0xE701;
  std::uint16_t bcdDevice = 0x0123;
  std::uint8_t interfaceClass = 0xFF;
  std::uint8_t interfaceSubClass = 1;
  std::uint8_t interfaceProtocol = 0;
  // Each address becomes a bulk endpoint in this order. Bit 7 gives the direction, so 0x01 is OUT
  // endpoint 1 and 0x82 is IN endpoint 2.
  std::vector<std::uint8_t> endpoints = {0x01, 0x82};
  std::vector<std::string> hardwareIds;  // empty: "USB\VID_xxxx&PID_xxxx"
  int stallDeviceDescriptorReads = 0;    // the first n GET_DESCRIPTOR(DEVICE) requests stall
  // With 2, reads one and two are answered and the third stalls. Zero turns the limit off, so
  // stalling from the very first read needs stallDeviceDescriptorReads instead.
  int deviceDescriptorReadsBeforeStall = 0;  // when set, every read after the first n stalls
  bool nakReads = false;                 // reads wait until cancelled
  bool stallResetPort = false;
};

class ScriptedDevice final : public usb::UsbDevice {
 public:
  explicit ScriptedDevice(ScriptedConfig config = {}) : config_(std::move(config)) {}

  std::vector<std::uint8_t> deviceDescriptor() const override {
    // USB sends 16-bit fields low byte first, so vendor 0x0C5D goes out as 5D 0C. The class bytes
    // stay zero, which leaves the class to the interface descriptor.
    const auto v = config_.vendorId, p = config_.productId, r = config_.bcdDevice;
    return {18, 1, 0x10, 0x01, 0, 0, 0, 64, std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(p),
            std::uint8_t(p >> 8), std::uint8_t(r), std::uint8_t(r >> 8), 0, 0, 0, 1};
  }
  std::vector<std::uint8_t> configurationDescriptor() const override {
    const auto n = static_cast<std::uint8_t>(config_.endpoints.size());
    // The total covers the configuration (9), the interface (9) and 7 bytes per endpoint: two
    // endpoints give 32. A host reads this field to learn how much to ask for, so it must match
    // the bytes built below.
    const auto total = static_cast<std::uint16_t>(9 + 9 + 7 * n);
    std::vector<std::uint8_t> d = {9, 2, std::uint8_t(total), std::uint8_t(total >> 8), 1, 1, 0, 0x80, 250,
                                   9, 4, 0, 0, n, config_.interfaceClass, config_.interfaceSubClass,
                                   config_.interfaceProtocol, 0};
    for (auto ep : config_.endpoints) d.insert(d.end(), {7, 5, ep, 2, 64, 0, 0});
    return d;
  }
  std::vector<std::string> hardwareIds() const override {
    if (!config_.hardwareIds.empty()) return config_.hardwareIds;
    char id[32];
    // The default IDs give 21 characters, which with the terminator fit the 32-byte buffer.
    std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X", config_.vendorId, config_.productId);
    return {id};
  }
  std::vector<std::string> compatibleIds() const override { return {}; }

  usb::UsbResult control(const usb::SetupPacket& setup, std::span<std::uint8_t> data, usb::DeviceTime) override {
    // Bit 6 is set both in the vendor type 0x40 and in 0x60, so either kind is logged and counted
    // here, ahead of the standard requests. No data is returned.
    if ((setup.requestType & 0x40) != 0) {
      note("VENDOR " + hex(setup.requestType) + " " + std::to_string(setup.request));
      ++vendorRequests;
      return {usb::UsbStatus::Ack, 0, kTick};
    }
    // Request 6 is GET_DESCRIPTOR and the high byte of the value is the descriptor type, 1 for the
    // device. The counter goes up before the limits are checked, so stalled reads count too.
    if (setup.request == 6 && (setup.value >> 8) == 1) {
      ++deviceDescriptorReads;
      if (deviceDescriptorReads <= config_.stallDeviceDescriptorReads) return {usb::UsbStatus::Stall, 0, kTick};
      if (config_.deviceDescriptorReadsBeforeStall && deviceDescriptorReads > config_.deviceDescriptorReadsBeforeStall)
        return {usb::UsbStatus::Stall, 0, kTick};
      return copyOut(deviceDescriptor(), setup, data);
    }
    if (setup.request == 6 && (setup.value >> 8) == 2) return copyOut(configurationDescriptor(), setup, data);
    // Other standard requests, such as string descriptors, succeed with no data.
    return {usb::UsbStatus::Ack, 0, kTick};
  }
  usb::UsbResult setConfiguration(std::uint8_t value, usb::DeviceTime) override {
    configuration = value;
    note("CONFIG " + std::to_string(value));
    return {usb::UsbStatus::Ack, 0, kTick};
  }
  usb::UsbResult bulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> data, usb::DeviceTime) override {
    note("OUT " + hex(endpoint) + " " + std::to_string(data.size()));
    // The span only borrows the caller's bytes, so each transfer is copied into an element of its
    // own.
    written.emplace_back(data.begin(), data.end());
    return {usb::UsbStatus::Ack, static_cast<std::uint32_t>(data.size()), kTick};
  }
  usb::UsbResult bulkIn(std::uint8_t endpoint, std::span<std::uint8_t> buffer, usb::DeviceTime) override {
    // This comes before note(), so a read that is NAKed leaves no line in the log.
    if (config_.nakReads) return {usb::UsbStatus::Nak, 0, kTick};
    note("IN " + hex(endpoint) + " " + std::to_string(buffer.size()));
    // The pattern starts at 0 in each transfer and wraps after 255, so byte 256 is 0 again.
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i);
    return {usb::UsbStatus::Ack, static_cast<std::uint32_t>(buffer.size()), kTick};
  }
  usb::UsbResult resetPort(usb::DeviceTime) override {
    note("RESET");
    // The configuration is lost even when the reset is then reported as stalled.
    configuration = 0;
    if (config_.stallResetPort) return {usb::UsbStatus::Stall, 0, kTick};
    return {usb::UsbStatus::Ack, 0, kTick};
  }
  bool isPlugged() const override { return plugged_; }
  usb::DeviceTime plannedUnplugTime() const override { return usb::kNeverUnplugged; }
  void unplug() override {
    if (!plugged_) return;
    // Cleared before the handler runs, so the handler already sees the device as gone and a nested
    // unplug() returns at once.
    plugged_ = false;
    if (onUnplug_) onUnplug_();
  }
  void setUnplugHandler(std::function<void()> handler) override { onUnplug_ = std::move(handler); }

  ScriptedConfig& config() { return config_; }

  std::vector<std::string> log;
  std::vector<std::vector<std::uint8_t>> written;
  int vendorRequests = 0;
  int deviceDescriptorReads = 0;
  std::uint8_t configuration = 0;

 private:
  static constexpr usb::DeviceTime kTick = 10 * sim::kMicrosecond;
  static std::string hex(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02X", v);
    return b;
  }
  void note(std::string line) { log.push_back(std::move(line)); }
  static usb::UsbResult copyOut(const std::vector<std::uint8_t>& d, const usb::SetupPacket& setup,
                                std::span<std::uint8_t> data) {
    // The shortest of descriptor, requested length and buffer wins: asking for 9 bytes of a
    // 32-byte configuration yields its first 9.
    std::size_t n = std::min<std::size_t>({d.size(), setup.length, data.size()});
    std::copy_n(d.begin(), n, data.begin());
    return {usb::UsbStatus::Ack, static_cast<std::uint32_t>(n), kTick};
  }

  ScriptedConfig config_;
  bool plugged_ = true;
  std::function<void()> onUnplug_;
};

}  // namespace drivers_test
