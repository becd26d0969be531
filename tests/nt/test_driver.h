// A small test driver: a function device "\Device\Echo<n>" over a bus PDO
// that keeps what is written and gives it back on reads, answers a few I/O
// controls, reports one child device "TEST\CHILD" as a bus, and records
// every request it sees.
#pragma once

#include <wdm.h>

#include <string>
#include <vector>

#include "nt/kernel_checks.h"
#include "nt/pnp_manager.h"
#include "platform/machine/machine.h"

namespace echo {

constexpr ULONG IOCTL_ECHO = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Holds the request until completeHeld() (no cancel routine).
constexpr ULONG IOCTL_HOLD = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Passes the request down to the PDO with a completion routine.
constexpr ULONG IOCTL_PASS_DOWN = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);

struct State {
  explicit State(machine::Machine&) {}
  std::vector<std::string> log;  // "CREATE", "READ user", "PNP 0x02", ...
  std::vector<UCHAR> stored;
  bool pendReads = false;        // reads wait for data, cancellable
  PIRP heldRead = nullptr;
  PIRP held = nullptr;           // held I/O control
  bool passDownMoreProcessing = false;
  bool refuseQueryRemove = false;
  bool reportChild = true;
  PDEVICE_OBJECT child = nullptr;
};
State& state();

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
// Completes the held read with what is stored.
void completeHeldRead();
void completeHeld(NTSTATUS status);

// A bus PDO of the platform's own test bus with the given hardware id.
PDEVICE_OBJECT makeBusPdo(const char16_t* hardwareId);

}  // namespace echo
