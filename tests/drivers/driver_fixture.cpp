/*
 * Sends PnP requests to a device stack, starts overlapped transfers and turns client callbacks
 * into text. A transfer is started first and then waited for alertably, because its completion
 * routine only runs during such a wait and fills in the same UserTransfer. That object must
 * therefore outlive the transfer. The recorded calls sit in one static list shared by the tests.
 */
#include "tests/drivers/driver_fixture.h"

namespace drivers_test {

namespace {

NTSTATUS signal(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  // Stops completion at this point, so sendPnp still owns the IRP, can read its status and must
  // free it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

PnpAnswer sendPnp(PDEVICE_OBJECT device, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup,
                  ULONG_PTR information, NTSTATUS initialStatus) {
  PDEVICE_OBJECT top = IoGetAttachedDevice(device);
  // The extra location becomes the sender's own current one; the top driver gets the next.
  PIRP irp = IoAllocateIrp(static_cast<CCHAR>(top->StackSize + 1), FALSE);
  irp->IoStatus.Status = initialStatus;
  irp->IoStatus.Information = information;
  IoSetNextIrpStackLocation(irp);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = minor;
  if (setup) setup(next);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, signal, &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(top, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  PnpAnswer answer{irp->IoStatus.Status, irp->IoStatus.Information};
  IoFreeIrp(irp);
  return answer;
}

void WINAPI UserTransfer::routine(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
  auto* t = CONTAINING_RECORD(overlapped, UserTransfer, overlapped);
  t->error = error;
  t->bytes = bytes;
  t->done = true;
}

bool startWrite(HANDLE h, const void* data, DWORD length, UserTransfer& t) {
  return WriteFileEx(h, data, length, &t.overlapped, UserTransfer::routine);
}

bool startRead(HANDLE h, void* buffer, DWORD length, UserTransfer& t) {
  return ReadFileEx(h, buffer, length, &t.overlapped, UserTransfer::routine);
}

bool waitFor(UserTransfer& t, DWORD ms) {
  DWORD start = GetTickCount();
  while (!t.done) {
    // Unsigned subtraction stays right when the tick count wraps.
    DWORD spent = GetTickCount() - start;
    if (spent >= ms) break;
    SleepEx(ms - spent, TRUE);
  }
  return t.done;
}

void ClientProbe::removal(PVOID context) {
  calls.push_back("removal " + std::to_string(reinterpret_cast<ULONG_PTR>(context)));
}

void ClientProbe::state(PVOID context, ULONG devicePowerState) {
  // PowerDeviceD0 is 1, so a state of 4 is recorded as "D3".
  calls.push_back("state " + std::to_string(reinterpret_cast<ULONG_PTR>(context)) + " D" +
                  std::to_string(devicePowerState - 1));
}

ClientRegistration ClientProbe::record() {
  // Different context values let the recorded text show which one a routine received.
  return ClientRegistration{removal, state, reinterpret_cast<PVOID>(2), reinterpret_cast<PVOID>(3),
                            reinterpret_cast<PVOID>(4), reinterpret_cast<PVOID>(5)};
}

}  // namespace drivers_test
