// What the simulated kernel lets tests see: pool accounting by tag, live
// requests, and the calls the platform forbids (at raised IRQL, a bad free,
// a spin lock taken twice). A forbidden call is written to the machine trace
// as "*** KERNEL CHECK: <call>: <why>"; by default it then prints the trace
// line to stderr and aborts, as a bug check would stop the platform. A test
// that wants to see it fire turns aborting off: the call is then refused
// (it returns its failure value and does nothing) and recorded.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "types.h"

namespace nt {

// --- pool
std::size_t poolBlocksOutstanding();
std::size_t poolBytesOutstanding();
// By tag, e.g. poolBlocksOutstanding("Wdm ").
std::size_t poolBlocksOutstanding(const char tag[5]);
std::size_t poolBlocksOutstanding(ULONG tag);
// One line per outstanding block: tag, size, paged or not.
std::string describePool();
// Builds a tag from its four characters as drivers write it ('Wdm ').
constexpr ULONG poolTag(const char (&text)[5]) {
  return static_cast<ULONG>(static_cast<unsigned char>(text[0])) |
         static_cast<ULONG>(static_cast<unsigned char>(text[1])) << 8 |
         static_cast<ULONG>(static_cast<unsigned char>(text[2])) << 16 |
         static_cast<ULONG>(static_cast<unsigned char>(text[3])) << 24;
}

// --- requests, descriptors and objects alive in the kernel
std::size_t irpsOutstanding();
std::size_t mdlsOutstanding();
std::size_t deviceObjectsOutstanding();

// --- forbidden calls
void setAbortOnKernelCheck(bool abort);
const std::vector<std::string>& kernelCheckFailures();
void clearKernelCheckFailures();

}  // namespace nt
