// Kernel checks and pool accounting.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nt/kernel_checks.h"
#include "platform/nt/kernel.h"

namespace nt::detail {

namespace {

// Lives as a machine service, so a new machine starts with aborting on and an empty failure list.
struct Checks {
  explicit Checks(machine::Machine&) {}
  bool abort = true;
  std::vector<std::string> failures;
};

struct PoolBlock {
  ULONG tag;
  SIZE_T size;
  bool paged;
};

// Pool belongs to the machine: what a test leaves behind is freed with it,
// after the test has had its chance to count it.
struct Pool {
  explicit Pool(machine::Machine&) {}
  ~Pool() {
    for (auto& [p, block] : blocks) std::free(p);
  }
  std::map<void*, PoolBlock> blocks;
};

Checks& checks() { return theMachine().service<Checks>(); }
Pool& pool() { return theMachine().service<Pool>(); }

// Machine threads are real threads, so each keeps its own level, starting at PASSIVE_LEVEL, while
// others hold the token.
thread_local KIRQL tlsIrql = PASSIVE_LEVEL;

const char* irqlName(KIRQL irql) {
  switch (irql) {
    case PASSIVE_LEVEL: return "PASSIVE_LEVEL";
    case APC_LEVEL: return "APC_LEVEL";
    case DISPATCH_LEVEL: return "DISPATCH_LEVEL";
    default: return "a device IRQL";
  }
}

std::string tagText(ULONG tag) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    // Lowest byte first, the order in which poolBlocksOutstanding packs a tag: "Abcd" is
    // 0x64636241 and reads back as Abcd. Unprintable bytes become dots.
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    s += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return s;
}

}  // namespace

KIRQL& currentIrql() { return tlsIrql; }

machine::Machine& theMachine() { return machine::Machine::current(); }

void trace(const std::string& line) { theMachine().trace().write(line); }

void kernelCheckFailed(const char* call, const std::string& why) {
  std::string line = std::string("*** KERNEL CHECK: ") + call + ": " + why + "\n";
  trace(line);
  auto& c = checks();
  c.failures.push_back(std::string(call) + ": " + why);
  // With abort off this returns to the caller, which must then give up its own operation.
  if (c.abort) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    std::abort();
  }
}

bool irqlAbove(const char* call, KIRQL highest) {
  // True means the failure is already reported and the caller must return early. With a limit of
  // APC_LEVEL, DISPATCH_LEVEL gives true and APC_LEVEL itself passes.
  KIRQL irql = currentIrql();
  if (irql <= highest) return false;
  kernelCheckFailed(call, std::string("called at ") + irqlName(irql) + ", allowed up to " + irqlName(highest));
  return true;
}

}  // namespace nt::detail

using namespace nt::detail;

namespace nt {

std::size_t poolBlocksOutstanding() { return pool().blocks.size(); }

std::size_t poolBytesOutstanding() {
  std::size_t total = 0;
  // Sums the requested sizes, so a zero-byte block adds nothing here but still counts as a block.
  for (auto& [p, block] : pool().blocks) total += block.size;
  return total;
}

std::size_t poolBlocksOutstanding(ULONG tag) {
  std::size_t n = 0;
  for (auto& [p, block] : pool().blocks) n += block.tag == tag;
  return n;
}

std::size_t poolBlocksOutstanding(const char tag[5]) {
  ULONG value = 0;
  // Where char is signed, the step through unsigned char stops a character of 0x80 or more from
  // sign-extending into the higher bytes.
  for (int i = 0; i < 4; ++i) value |= static_cast<ULONG>(static_cast<unsigned char>(tag[i])) << (8 * i);
  return poolBlocksOutstanding(value);
}

std::string describePool() {
  std::string out;
  for (auto& [p, block] : pool().blocks)
    out += "'" + tagText(block.tag) + "' " + std::to_string(block.size) + (block.paged ? " paged\n" : " non-paged\n");
  return out;
}

void setAbortOnKernelCheck(bool abort) { checks().abort = abort; }
const std::vector<std::string>& kernelCheckFailures() { return checks().failures; }
void clearKernelCheckFailures() { checks().failures.clear(); }

}  // namespace nt

/* ExAllocatePoolWithTag (nt) */
PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
  // The low bit of the pool type marks paged pool, which lowers the highest allowed level from
  // DISPATCH_LEVEL to APC_LEVEL.
  bool paged = (PoolType & 1) != 0;
  if (irqlAbove("ExAllocatePoolWithTag", paged ? APC_LEVEL : DISPATCH_LEVEL)) return nullptr;
  // A delay armed on the point can only be served where the caller may wait.
  bool fail = currentIrql() == PASSIVE_LEVEL ? theMachine().faultFails("ExAllocatePoolWithTag")
                                             : theMachine().faults().pass("ExAllocatePoolWithTag").fail;
  if (fail) return nullptr;
  // Pool is not zeroed on the platform; fill it so code that relies on zeros shows.
  void* p = std::malloc(NumberOfBytes ? NumberOfBytes : 1);
  if (!p) return nullptr;
  // A zero-byte request got one byte from malloc, so it has an address of its own for the table,
  // but nothing is filled.
  std::memset(p, 0xCD, NumberOfBytes);
  pool().blocks[p] = PoolBlock{Tag, NumberOfBytes, paged};
  return p;
}

/* ExAllocatePool (nt) */
PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
  return ExAllocatePoolWithTag(PoolType, NumberOfBytes, nt::poolTag("None"));
}

/* ExFreePoolWithTag (nt) */
VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag) {
  if (irqlAbove("ExFreePoolWithTag", DISPATCH_LEVEL)) return;
  auto& blocks = pool().blocks;
  auto it = blocks.find(P);
  // Until this lookup succeeds P is only a key, so a null or stale pointer is reported without
  // being dereferenced.
  if (it == blocks.end()) {
    kernelCheckFailed("ExFreePool", "the address is no pool block (freed twice?)");
    return;
  }
  // Tag 0 skips the comparison, which is how ExFreePool frees a block without knowing its tag.
  if (Tag != 0 && it->second.tag != Tag) {
    kernelCheckFailed("ExFreePoolWithTag", "tag '" + tagText(Tag) + "' frees a block tagged '" +
                                               tagText(it->second.tag) + "'");
    return;
  }
  // The check on entry admits DISPATCH_LEVEL for the sake of non-paged blocks. A refused block
  // stays in the table and still counts as outstanding.
  if (it->second.paged && currentIrql() > APC_LEVEL) {
    kernelCheckFailed("ExFreePool", "paged pool freed at DISPATCH_LEVEL");
    return;
  }
  // Once erased, a second free of this address fails the lookup, until malloc hands the address
  // out again.
  blocks.erase(it);
  std::free(P);
}

/* ExFreePool (nt) */
VOID NTAPI ExFreePool(PVOID P) { ExFreePoolWithTag(P, 0); }
