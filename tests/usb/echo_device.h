// A small USB device for the bus and kit tests: one configuration with one
// vendor interface and two bulk endpoints; what goes out on 0x01 comes
// back on 0x82. Every transaction takes a fixed time on the wire.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "usb/device_side.h"

namespace testing_support {

// Each transaction answers with a status, a byte count and the time it takes; the bus turns that
// time into a completion on the machine clock. The current time passed in is used by reconnect()
// alone. Bulk transfers need configuration 1 first and stall without it. Once unplugged, every
// transaction answers NoDevice until reconnect().
class EchoDevice : public usb::UsbDevice {
 public:
  static constexpr std::uint16_t kVendor = 0x0E8B;
  static constexpr std::uint16_t kProduct = 0x8210;
  static constexpr std::uint8_t kOut = 0x01;
  static constexpr std::uint8_t kIn = 0x82;
  static constexpr usb::DeviceTime kControlTime = 1000;     // 100 us
  static constexpr usb::DeviceTime kBulkTime = 5000;        // 500 us, plus
  static constexpr usb::DeviceTime kPerByte = 10;           // 1 us a byte
  static constexpr usb::DeviceTime kResetTime = 100'000;    // 10 ms

  // Extra endpoints of interface 0 beyond the two (bulk IN 0x83, 0x84...).
  int extraEndpoints = 0;
  // While set, bulkIn() stalls even with data queued. The endpoint request in control() clears it;
  // a port reset or a reconnect does not.
  bool stallIn = false;
  int vendorRequests = 0;
  std::uint8_t configuration = 0;
  int resets = 0;
  usb::SetupPacket lastSetup{};
  usb::DeviceTime plannedUnplug = usb::kNeverUnplugged;

  // Two-byte fields go low byte first, so the vendor 0x0E8B is stored as 0x8B, 0x0E. The first
  // byte is the length and has to match the 18 bytes given.
  std::vector<std::uint8_t> deviceDescriptor() const override {
    return {18, 1, 0x10, 0x01, 0, 0, 0, 8, kVendor & 0xFF, kVendor >> 8, kProduct & 0xFF, kProduct >> 8,
            0x00, 0x01, 0, 0, 0, 1};
  }
  std::vector<std::uint8_t> configurationDescriptor() const override {
    std::uint8_t endpoints = static_cast<std::uint8_t>(2 + extraEndpoints);
    // The total covers the configuration, the interface and all endpoints: 9 + 9 + 7 * 2 = 32
    // bytes, or 39 with one extra endpoint. It must agree with the bytes returned, as a host reads
    // and walks the descriptor by it.
    std::uint16_t total = static_cast<std::uint16_t>(9 + 9 + 7 * endpoints);
    std::vector<std::uint8_t> d = {9, 2, static_cast<std::uint8_t>(total & 0xFF), static_cast<std::uint8_t>(total >> 8),
                                   1, 1, 0, 0x80, 50,
                                   9, 4, 0, 0, endpoints, 0xFF, 0, 0, 0,
                                   7, 5, kOut, 2, 64, 0, 0,
                                   7, 5, kIn, 2, 64, 0, 0};
    // The extra endpoints exist in the descriptor alone: bulkIn() stalls for any address other
    // than kIn.
    for (int i = 0; i < extraEndpoints; ++i) d.insert(d.end(), {7, 5, static_cast<std::uint8_t>(0x83 + i), 2, 64, 0, 0});
    return d;
  }
  // The ids repeat kVendor, kProduct and the release number of the device descriptor as text, so a
  // change to one needs the other.
  std::vector<std::string> hardwareIds() const override {
    return {"USB\\VID_0E8B&PID_8210&REV_0100", "USB\\VID_0E8B&PID_8210"};
  }
  std::vector<std::string> compatibleIds() const override { return {"USB\\Class_ff"}; }

  usb::UsbResult control(const usb::SetupPacket& setup, std::span<std::uint8_t> data, usb::DeviceTime) override {
    if (!plugged_) return {usb::UsbStatus::NoDevice, 0, 0};
    // Recorded before the request is decoded, so a test can also see a setup packet that ends in a
    // stall.
    lastSetup = setup;
    // A standard descriptor read: the high byte of the value is the descriptor type and the low
    // byte its index. 0x0100 asks for the device descriptor, 0x0200 for the first configuration.
    if (setup.requestType == 0x80 && setup.request == 6) {
      std::vector<std::uint8_t> d;
      if ((setup.value >> 8) == 1) d = deviceDescriptor();
      else if ((setup.value >> 8) == 2 && (setup.value & 0xFF) == 0) d = configurationDescriptor();
      else return {usb::UsbStatus::Stall, 0, kControlTime};
      // The smallest of the three sizes wins, so a host may ask for the first 9 bytes of a 32-byte
      // descriptor and get just those, without a write past its buffer.
      std::size_t n = std::min({d.size(), std::size_t{setup.length}, data.size()});
      std::memcpy(data.data(), d.data(), n);
      return {usb::UsbStatus::Ack, static_cast<std::uint32_t>(n), kControlTime};
    }
    if (setup.requestType == 0x00 && setup.request == 9) return setConfiguration(static_cast<std::uint8_t>(setup.value), 0);
    // The standard request that clears a feature of an endpoint. The endpoint number is not looked
    // at, as kIn is the one endpoint that can be made to stall.
    if (setup.requestType == 0x02 && setup.request == 1) {
      stallIn = false;
      return {usb::UsbStatus::Ack, 0, kControlTime};
    }
    // The mask picks the type bits of the request. Vendor requests (0x40) and class requests (0x21
    // & 0x60 = 0x20) both pass and are both counted.
    if ((setup.requestType & 0x60) != 0 && setup.request == 0) {
      ++vendorRequests;
      return {usb::UsbStatus::Ack, 0, kControlTime};
    }
    return {usb::UsbStatus::Stall, 0, kControlTime};
  }
  usb::UsbResult setConfiguration(std::uint8_t value, usb::DeviceTime) override {
    if (!plugged_) return {usb::UsbStatus::NoDevice, 0, 0};
    // There is one configuration, so 0 and 1 are the valid values. Queued bytes survive a change
    // of configuration.
    if (value > 1) return {usb::UsbStatus::Stall, 0, kControlTime};
    configuration = value;
    return {usb::UsbStatus::Ack, 0, kControlTime};
  }
  usb::UsbResult bulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> data, usb::DeviceTime) override {
    if (!plugged_) return {usb::UsbStatus::NoDevice, 0, 0};
    if (configuration == 0 || endpoint != kOut) return {usb::UsbStatus::Stall, 0, 0};
    pending_.insert(pending_.end(), data.begin(), data.end());
    return {usb::UsbStatus::Ack, static_cast<std::uint32_t>(data.size()), kBulkTime + kPerByte * data.size()};
  }
  usb::UsbResult bulkIn(std::uint8_t endpoint, std::span<std::uint8_t> buffer, usb::DeviceTime) override {
    if (!plugged_) return {usb::UsbStatus::NoDevice, 0, 0};
    if (configuration == 0 || endpoint != kIn || stallIn) return {usb::UsbStatus::Stall, 0, 0};
    // An empty queue is a NAK and not an empty success, which makes the bus keep the read pending
    // until there is data.
    if (pending_.empty()) return {usb::UsbStatus::Nak, 0, 0};
    // What does not fit stays queued: with 100 bytes waiting, a 64-byte read takes 64 and the next
    // one 36.
    std::size_t n = std::min(buffer.size(), pending_.size());
    std::copy_n(pending_.begin(), n, buffer.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    return {usb::UsbStatus::Ack, static_cast<std::uint32_t>(n), kBulkTime + kPerByte * n};
  }
  usb::UsbResult resetPort(usb::DeviceTime) override {
    if (!plugged_) return {usb::UsbStatus::NoDevice, 0, 0};
    ++resets;
    // A reset device is unconfigured and has lost its queued data; selecting the configuration
    // again is left to the bus.
    configuration = 0;
    pending_.clear();
    return {usb::UsbStatus::Ack, 0, kResetTime};
  }
  bool isPlugged() const override { return plugged_; }
  usb::DeviceTime plannedUnplugTime() const override { return plannedUnplug; }
  void unplug() override {
    if (!plugged_) return;
    // Set before the handler runs, so the handler already sees the device as gone and a nested
    // unplug() returns at once. The handler thus runs once for each time the device is plugged in.
    plugged_ = false;
    if (handler_) handler_();
  }
  void setUnplugHandler(std::function<void()> handler) override { handler_ = std::move(handler); }

  // Coming back as another device: askToReconnect() raises the bus's
  // handler; the bus's reconnect() plugs the device in again, unconfigured.
  int reconnects = 0;
  usb::DeviceTime reconnectedAt = 0;
  // Passes the wanted time on and changes nothing in the device, which goes on working until the
  // bus calls reconnect().
  void askToReconnect(usb::DeviceTime at) {
    if (reconnectHandler_) reconnectHandler_(at);
  }
  void setReconnectHandler(std::function<void(usb::DeviceTime)> handler) override {
    reconnectHandler_ = std::move(handler);
  }
  void reconnect(usb::DeviceTime now) override {
    // The count also selects the ids of a device that returns as another product, so it has to
    // rise before the bus reads them again.
    ++reconnects;
    reconnectedAt = now;
    plugged_ = true;
    configuration = 0;
    pending_.clear();
  }

 private:
  bool plugged_ = true;
  std::deque<std::uint8_t> pending_;
  std::function<void()> handler_;
  std::function<void(usb::DeviceTime)> reconnectHandler_;
};

}  // namespace testing_support
