// User-mode device I/O and the PnP manager with the test driver.
#include <windows.h>

#include <gtest/gtest.h>

#include "tests/nt/test_driver.h"
#include "tests/support/machine_fixture.h"

namespace {

using machine::OsVersion;

// Sets up a running Echo device with one child for each test: a bus PDO at the bottom, the test
// driver's FDO on top, and a child PDO that the FDO reports.
class KernelTest : public testing_support::MachineTest {
 protected:
  // The OS version has to be known when the machine is built, since removal follows different
  // rules on each family; derived fixtures pass their own.
  explicit KernelTest(OsVersion os = OsVersion::Win98) : MachineTest(machine::Machine::Options{0, os, false}) {}

  void SetUp() override {
    MachineTest::SetUp();
    // Drivers and ids must be in place before deviceArrived, because the arrival already finds the
    // driver by its id, starts the device and enumerates the child.
    nt::registerDriver("Echo", echo::DriverEntry);
    nt::bindDeviceId("TEST\\ECHO", "Echo");
    // The child runs raw: its driver adds nothing above the PDO.
    nt::registerDriver("Childdrv", [](PDRIVER_OBJECT d, PUNICODE_STRING) -> NTSTATUS {
      d->DriverExtension->AddDevice = [](PDRIVER_OBJECT, PDEVICE_OBJECT) -> NTSTATUS { return STATUS_SUCCESS; };
      return STATUS_SUCCESS;
    });
    nt::bindDeviceId("TEST\\CHILD", "Childdrv");
    pdo = echo::makeBusPdo(u"TEST\\ECHO");
    node = nt::pnp::deviceArrived(pdo);
  }

  std::vector<std::string>& log() { return echo::state().log; }

  // Goes through the symbolic link that the driver's AddDevice makes: \DosDevices\Echo0 is what
  // user mode opens as \\.\Echo0.
  HANDLE open() { return win32::openKernelDevice("\\\\.\\Echo0", GENERIC_READ | GENERIC_WRITE, 1, 0x40000000); }

  // The bus driver deletes this object when the device is removed, so it must not be used after a
  // removal.
  PDEVICE_OBJECT pdo = nullptr;
  nt::pnp::DeviceNode* node = nullptr;
};

// Keeps the arguments of the last completion routine call. The members are static because the
// routine is a plain function without a context argument, so a test must call reset() before it
// relies on them. The marker value tells "not called" from a real error code of 0.
struct Completion {
  static inline DWORD error = 0xdeadbeef, bytes = 0xdeadbeef;
  static inline int calls = 0;
  static void WINAPI routine(DWORD e, DWORD n, LPOVERLAPPED) {
    error = e;
    bytes = n;
    ++calls;
  }
  static void reset() { error = bytes = 0xdeadbeef, calls = 0; }
};

TEST_F(KernelTest, DeviceStartsWithItsChildAndAnswersUserModeControls) {
  ASSERT_EQ(nt::pnp::state(node), nt::pnp::NodeState::Started);
  auto children = nt::pnp::childrenOf(node);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(nt::pnp::state(children[0]), nt::pnp::NodeState::Started);

  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char in[5] = "ping", out[16] = {};
  DWORD returned = 0xdeadbeef;
  // The marker must survive the call: success leaves the last error alone.
  SetLastError(0xdeadbeef);
  EXPECT_TRUE(DeviceIoControl(h, echo::IOCTL_ECHO, in, 4, out, sizeof out, &returned, nullptr));
  // The driver copies the smaller of the two lengths, 4 of 16; the zeroed rest of the buffer ends
  // the string.
  EXPECT_EQ(returned, 4u);
  EXPECT_STREQ(out, "ping");
  EXPECT_EQ(GetLastError(), 0xdeadbeefu);

  SetLastError(0xdeadbeef);
  // The driver's switch has no case for this code, so its default answers
  // STATUS_INVALID_PARAMETER, which user mode sees as the matching Win32 error.
  EXPECT_FALSE(DeviceIoControl(h, 0x222FFC, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  EXPECT_TRUE(CloseHandle(h));
  // Control requests are not logged, so the entry before CREATE is still the last one from
  // enumeration. Closing the handle sends the cleanup first, then the close.
  std::vector<std::string> tail(log().end() - 4, log().end());
  EXPECT_EQ(tail, (std::vector<std::string>{"PNP 0x07 child", "CREATE", "CLEANUP", "CLOSE"}));
  EXPECT_EQ(nt::irpsOutstanding(), 0u);
}

TEST_F(KernelTest, OpenOfAMissingNameFails) {
  SetLastError(0xdeadbeef);
  EXPECT_EQ(win32::openKernelDevice("\\\\.\\Echo7", GENERIC_READ, 0, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(KernelTest, CompletionRoutinesRunOnlyInAnAlertableWait) {
  HANDLE h = open();
  Completion::reset();
  OVERLAPPED ov{};
  const char data[] = "command";
  // Seven bytes leave out the terminating zero. The driver completes the write at once, yet the
  // routine stays queued to this thread until it waits alertably.
  ASSERT_TRUE(WriteFileEx(h, data, 7, &ov, Completion::routine));
  EXPECT_EQ(Completion::calls, 0);
  Sleep(10);
  EXPECT_EQ(Completion::calls, 0);  // not alertable
  EXPECT_EQ(SleepEx(10, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(Completion::calls, 1);
  EXPECT_EQ(Completion::error, 0u);
  EXPECT_EQ(Completion::bytes, 7u);
  EXPECT_EQ(log().back(), "WRITE user");

  // The read brings back seven bytes without a terminator, so the buffer must start zeroed for the
  // string comparison.
  char back[64] = {};
  Completion::reset();
  ASSERT_TRUE(ReadFileEx(h, back, sizeof back, &ov, Completion::routine));
  // An endless sleep is fine here: the read has completed already and its queued routine ends the
  // wait.
  EXPECT_EQ(SleepEx(INFINITE, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(Completion::bytes, 7u);
  EXPECT_STREQ(back, "command");
  CloseHandle(h);
  // The device uses direct I/O, so both transfers had an MDL, and each must have been released.
  EXPECT_EQ(nt::mdlsOutstanding(), 0u);
}

TEST_F(KernelTest, CancelIoCancelsAPendingReadAndLateCompletionsStillArrive) {
  HANDLE h = open();
  // Makes the driver hold the read with a cancel routine set instead of completing it.
  echo::state().pendReads = true;
  Completion::reset();
  OVERLAPPED ov{};
  char buffer[64];
  ASSERT_TRUE(ReadFileEx(h, buffer, sizeof buffer, &ov, Completion::routine));
  EXPECT_EQ(SleepEx(100, TRUE), 0u);  // nothing completes by itself
  // This runs the driver's cancel routine, which completes the read with STATUS_CANCELLED and no
  // bytes; the completion routine gets that as ERROR_OPERATION_ABORTED.
  EXPECT_TRUE(CancelIo(h));
  // A zero timeout is enough, as the completion is already queued.
  EXPECT_EQ(SleepEx(0, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(Completion::error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(Completion::bytes, 0u);

  // A held control that the driver does not let go of: cancel does nothing,
  // the completion comes when the driver finishes it.
  OVERLAPPED ov2{};
  ov2.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeviceIoControl(h, echo::IOCTL_HOLD, nullptr, 0, nullptr, 0, nullptr, &ov2));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  // The driver sets no cancel routine for a held control, so CancelIo succeeds but leaves the
  // request pending and the event unset.
  EXPECT_TRUE(CancelIo(h));
  EXPECT_EQ(WaitForSingleObject(ov2.hEvent, 50), static_cast<DWORD>(WAIT_TIMEOUT));
  echo::completeHeld(STATUS_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(ov2.hEvent, 0), WAIT_OBJECT_0);
  // Internal holds the final NTSTATUS of the request, here STATUS_SUCCESS.
  EXPECT_EQ(ov2.Internal, 0u);
  CloseHandle(ov2.hEvent);
  CloseHandle(h);
  EXPECT_EQ(nt::irpsOutstanding(), 0u);
}

// Completion routine of a sender that allocated the IRP itself. It answers
// STATUS_MORE_PROCESSING_REQUIRED so that completion ends here and the test can free the IRP. The
// log pointer must be set before an IRP is sent. The device argument is null because the sender
// has no stack location of its own.
struct Caller {
  static inline std::vector<std::string>* log = nullptr;
  static NTSTATUS done(PDEVICE_OBJECT device, PIRP irp, PVOID) {
    log->push_back(std::string("caller done ") + (device ? "device" : "null") + " " +
                   std::to_string(irp->IoStatus.Information));
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
};

TEST_F(KernelTest, CompletionWalksUpTheStackAndStopsAtMoreProcessingRequired) {
  Caller::log = &log();
  PDEVICE_OBJECT top = nt::pnp::topOf(node);
  // One location for the FDO and one for the PDO; the IRP is allocated with that many.
  ASSERT_EQ(top->StackSize, 2);
  for (bool stopInFdo : {false, true}) {
    echo::state().passDownMoreProcessing = stopInFdo;
    log().clear();
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = echo::IOCTL_PASS_DOWN;
    IoSetCompletionRoutine(irp, Caller::done, nullptr, TRUE, TRUE, TRUE);
    // The status comes from the bus driver's dispatch return, so it is the same whether or not the
    // FDO stops the completion.
    EXPECT_EQ(IoCallDriver(top, irp), STATUS_SUCCESS);
    if (stopInFdo) {
      EXPECT_EQ(log(), (std::vector<std::string>{"passed down done fdo"}));
      echo::state().passDownMoreProcessing = false;
      // Completion goes on above the FDO, where it had stopped, and reaches the sender's routine.
      IoCompleteRequest(irp, IO_NO_INCREMENT);  // the FDO finishes it later
    }
    // The 1 is the Information value that the bus driver sets, carried up unchanged.
    EXPECT_EQ(log().back(), "caller done null 1");
    IoFreeIrp(irp);
  }
  EXPECT_EQ(nt::irpsOutstanding(), 0u);
}

TEST_F(KernelTest, HardwareIdPropertyFollowsTheSizeProtocol) {
  ULONG needed = 0;
  EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, 0, nullptr, &needed), STATUS_BUFFER_TOO_SMALL);
  // The property is a list of strings closed by an extra zero: 9 characters and 2 zeros make 11
  // units, or 22 bytes.
  EXPECT_EQ(needed, sizeof(u"TEST\\ECHO\0"));
  std::vector<WCHAR> buffer(needed / 2);
  EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, needed, buffer.data(), &needed), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buffer.data())), u"TEST\\ECHO");
  EXPECT_EQ(buffer.back(), 0);
  // The top of the stack is the FDO, and the property can be asked of a PDO alone.
  EXPECT_EQ(IoGetDeviceProperty(nt::pnp::topOf(node), DevicePropertyHardwareID, 0, nullptr, &needed),
            STATUS_INVALID_DEVICE_REQUEST);
}

// --- removal orders

struct RemovalCase {
  OsVersion os;
  bool surprise;
  std::vector<std::string> requests;
};

class RemovalTest : public KernelTest, public ::testing::WithParamInterface<RemovalCase> {
 protected:
  RemovalTest() : KernelTest(GetParam().os) {}
};

TEST_P(RemovalTest, RemovesChildrenFirstInTheSystemsOrder) {
  // Drops the requests from the arrival in SetUp, so that the log holds the removal alone.
  nt::pnp::clearRequestLog();
  if (GetParam().surprise) nt::pnp::surpriseRemove(node);
  else EXPECT_EQ(nt::pnp::removeDevice(node), STATUS_SUCCESS);
  EXPECT_EQ(nt::pnp::requestLog(), GetParam().requests);
  EXPECT_TRUE(nt::pnp::childrenOf(nt::pnp::root()).empty());
  // The FDO, the child and the bus PDO must each have been deleted by their own driver, with no
  // pool block left behind.
  EXPECT_EQ(nt::deviceObjectsOutstanding(), 0u);
  EXPECT_EQ(nt::poolBlocksOutstanding(), 0u) << nt::describePool();
}

// In every step the child comes before its parent. Win98 answers a surprise with stop and remove,
// while Win2000 has a surprise request of its own. In the last case the child driver merely sets a
// flag at the first remove and deletes its device at the second.
INSTANTIATE_TEST_SUITE_P(
    Orders, RemovalTest,
    ::testing::Values(
        RemovalCase{OsVersion::Win98, true,
                    {"TEST\\CHILD IRP_MN_STOP_DEVICE", "TEST\\ECHO IRP_MN_STOP_DEVICE", "TEST\\CHILD IRP_MN_REMOVE_DEVICE",
                     "TEST\\ECHO IRP_MN_REMOVE_DEVICE"}},
        RemovalCase{OsVersion::Win98, false,
                    {"TEST\\CHILD IRP_MN_QUERY_REMOVE_DEVICE", "TEST\\ECHO IRP_MN_QUERY_REMOVE_DEVICE",
                     "TEST\\CHILD IRP_MN_STOP_DEVICE", "TEST\\ECHO IRP_MN_STOP_DEVICE",
                     "TEST\\CHILD IRP_MN_REMOVE_DEVICE", "TEST\\ECHO IRP_MN_REMOVE_DEVICE"}},
        RemovalCase{OsVersion::Win2000, true,
                    {"TEST\\CHILD IRP_MN_SURPRISE_REMOVAL", "TEST\\ECHO IRP_MN_SURPRISE_REMOVAL",
                     "TEST\\CHILD IRP_MN_REMOVE_DEVICE", "TEST\\ECHO IRP_MN_REMOVE_DEVICE"}},
        // The child is kept at its first remove; its bus no longer reports it.
        RemovalCase{OsVersion::Win2000, false,
                    {"TEST\\CHILD IRP_MN_QUERY_REMOVE_DEVICE", "TEST\\ECHO IRP_MN_QUERY_REMOVE_DEVICE",
                     "TEST\\CHILD IRP_MN_REMOVE_DEVICE", "TEST\\CHILD IRP_MN_REMOVE_DEVICE",
                     "TEST\\ECHO IRP_MN_REMOVE_DEVICE"}}));

class NtKernelTest : public KernelTest {
 protected:
  NtKernelTest() : KernelTest(OsVersion::WinXP) {}
};

TEST_F(NtKernelTest, SurpriseRemovalWaitsForTheLastHandleBeforeRemoving) {
  HANDLE h = open();
  nt::pnp::clearRequestLog();
  nt::pnp::surpriseRemove(node);
  // One surprise request each for the child and the device; the open handle holds back both
  // removes.
  EXPECT_EQ(nt::pnp::requestLog().size(), 2u);
  EXPECT_EQ(nt::pnp::state(node), nt::pnp::NodeState::RemovePending);
  // The last close sends the outstanding removes before it returns.
  CloseHandle(h);
  EXPECT_EQ(nt::pnp::requestLog().back(), "TEST\\ECHO IRP_MN_REMOVE_DEVICE");
  EXPECT_EQ(nt::deviceObjectsOutstanding(), 0u);
}

TEST_F(KernelTest, ARefusedQueryRemoveIsCancelled) {
  // The child has already agreed when the Echo FDO refuses, so both need a cancel to go back to
  // normal work.
  echo::state().refuseQueryRemove = true;
  nt::pnp::clearRequestLog();
  EXPECT_EQ(nt::pnp::removeDevice(node), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(nt::pnp::requestLog(),
            (std::vector<std::string>{"TEST\\CHILD IRP_MN_QUERY_REMOVE_DEVICE", "TEST\\ECHO IRP_MN_QUERY_REMOVE_DEVICE",
                                      "TEST\\CHILD IRP_MN_CANCEL_REMOVE_DEVICE",
                                      "TEST\\ECHO IRP_MN_CANCEL_REMOVE_DEVICE"}));
  EXPECT_EQ(nt::pnp::state(node), nt::pnp::NodeState::Started);
}

TEST_F(KernelTest, SleepQueriesChildrenFirstAndAVetoSendsNothing) {
  log().clear();
  EXPECT_EQ(nt::power::sleep(PowerSystemSleeping1), STATUS_SUCCESS);
  // The child and the Echo FDO both log here: each has been queried before either is told to
  // change its state.
  EXPECT_EQ(log(), (std::vector<std::string>{"QUERY_POWER", "QUERY_POWER", "SET_POWER", "SET_POWER"}));
  EXPECT_EQ(nt::power::wake(), STATUS_SUCCESS);
  // Clears what the sleep and the wake logged, so that an empty log shows that the veto came
  // before any power request.
  log().clear();
  nt::power::setVeto(true);
  EXPECT_EQ(nt::power::sleep(PowerSystemSleeping3), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(log().empty());
  EXPECT_EQ(nt::power::systemState(), PowerSystemWorking);
}

}  // namespace
