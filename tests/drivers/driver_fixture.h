// A machine with the player drivers installed and a USB bus to plug players
// into; helpers for user-mode handles, PnP requests to a device object and
// a raw driver for the child adapter (the miniport is not loaded here).
#pragma once

#include <windows.h>
#include <usb/bus.h>
#include <wdm.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "devlib/VqMp3.h"
#include "drivers/install.h"
#include "drivers/usb/player_ioctl.h"
#include "nt/kernel_checks.h"
#include "nt/pnp_manager.h"
#include "sim/player.h"
#include "tests/drivers/kernel_caller.h"
#include "tests/drivers/scripted_device.h"
#include "tests/support/machine_fixture.h"

namespace drivers_test {

using machine::OsVersion;

// The child adapter's identity, which the miniport's INF names.
inline constexpr const char* kChildId = "RQM\\VEN_0C5D&DEV_E701";

// A client record as the miniport registers it, with what its routines saw.
struct ClientProbe {
  static inline std::vector<std::string> calls;
  static void removal(PVOID context);
  static void state(PVOID context, ULONG devicePowerState);
  static ClientRegistration record();
};

class DriverTest : public testing_support::MachineTest {
 protected:
  explicit DriverTest(OsVersion os = OsVersion::Win98) : MachineTest(machine::Machine::Options{0, os, false}) {}

  void SetUp() override {
    MachineTest::SetUp();
    drivers::InstallPlayerDrivers(m());
    // The child runs raw: nothing is loaded above its device object.
    nt::registerDriver("RawChild", [](PDRIVER_OBJECT d, PUNICODE_STRING) -> NTSTATUS {
      d->DriverExtension->AddDevice = [](PDRIVER_OBJECT, PDEVICE_OBJECT) -> NTSTATUS { return STATUS_SUCCESS; };
      return STATUS_SUCCESS;
    });
    nt::bindDeviceId(kChildId, "RawChild");
    ClientProbe::calls.clear();
  }

  // The kit says so when a driver leaves it waiting or misuses it.
  void TearDown() override {
    for (const auto& line : m().trace().lines()) EXPECT_EQ(line.rfind("drvkit:", 0), std::string::npos) << line;
    MachineTest::TearDown();
  }

  usb::Bus& bus() { return usb::Bus::of(m()); }

  nt::pnp::DeviceNode* plug(int port, std::shared_ptr<usb::UsbDevice> device) {
    return bus().plug(port, std::move(device));
  }
  std::shared_ptr<sim::Player> player(sim::PlayerMode mode = sim::PlayerMode::Player, std::uint32_t chip = 8210) {
    sim::PlayerConfig config;
    config.mode = mode;
    config.firmware.chipModel = chip;
    return std::make_shared<sim::Player>(config);
  }
  std::shared_ptr<ScriptedDevice> scripted(ScriptedConfig config = {}) {
    return std::make_shared<ScriptedDevice>(std::move(config));
  }

  static HANDLE open(const std::string& name) {
    return CreateFileA(("\\\\.\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  }

  static std::u16string kernelName(const std::string& name) {
    return u"\\Device\\" + std::u16string(name.begin(), name.end());
  }

  // The driver's function device object of the node.
  static PDEVICE_OBJECT functionDevice(nt::pnp::DeviceNode* node) { return nt::pnp::topOf(node); }

  static nt::pnp::DeviceNode* childOf(nt::pnp::DeviceNode* node) {
    auto children = nt::pnp::childrenOf(node);
    return children.empty() ? nullptr : children.front();
  }
};

// A PnP request sent to the top of a device object's stack and waited for.
struct PnpAnswer {
  NTSTATUS status;
  ULONG_PTR information;
};
PnpAnswer sendPnp(PDEVICE_OBJECT device, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup = {},
                  ULONG_PTR information = 0, NTSTATUS initialStatus = STATUS_NOT_SUPPORTED);

// A user-mode transfer with its completion routine, waited for alertably.
struct UserTransfer {
  OVERLAPPED overlapped{};
  DWORD error = 0xdeadbeef;
  DWORD bytes = 0xdeadbeef;
  bool done = false;
  static void WINAPI routine(DWORD error, DWORD bytes, LPOVERLAPPED overlapped);
};
// Starts a WriteFileEx / ReadFileEx; false when it could not be started.
bool startWrite(HANDLE h, const void* data, DWORD length, UserTransfer& t);
bool startRead(HANDLE h, void* buffer, DWORD length, UserTransfer& t);
// Waits alertably until `t` completes or `ms` of machine time pass.
bool waitFor(UserTransfer& t, DWORD ms = 1000);

}  // namespace drivers_test
