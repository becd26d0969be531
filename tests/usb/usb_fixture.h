// Requests to a plugged device's physical device object, sent the way a
// client driver sends them, and watched until they complete.
#pragma once

#include <usbdlib.h>
#include <usb/bus.h>

#include <memory>
#include <vector>

#include "tests/support/machine_fixture.h"
#include "tests/usb/echo_device.h"

namespace testing_support {

// One internal I/O control in flight.
struct UsbRequest {
  // The completion routine reaches this object through a plain pointer, so it must stay alive and
  // in place until the event is set.
  KEVENT done;
  bool completed = false;
  NTSTATUS status = STATUS_PENDING;
  machine::Time at = 0;
  KIRQL irql = PASSIVE_LEVEL;
  // Valid while the request is in flight; null again once the IRP has been freed.
  PIRP irp = nullptr;
};

class UsbBusTest : public MachineTest {
 protected:
  using MachineTest::MachineTest;

  void SetUp() override {
    // The machine has to exist first, since bus() looks the bus up through it.
    MachineTest::SetUp();
    device = std::make_shared<EchoDevice>();
    ASSERT_NE(bus().plug(0, device), nullptr);
    pdo = bus().pdo(0);
    ASSERT_NE(pdo, nullptr);
  }

  usb::Bus& bus() { return usb::Bus::of(m()); }

  // Runs when the bus completes the request. It copies what the tests check, then frees the IRP,
  // so status must be read before IoFreeIrp.
  static NTSTATUS requestDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* r = static_cast<UsbRequest*>(context);
    r->completed = true;
    r->status = irp->IoStatus.Status;
    r->at = machine::Machine::current().now();
    r->irql = KeGetCurrentIrql();
    r->irp = nullptr;
    IoFreeIrp(irp);
    // Signalled last: a waiter may read or destroy the request as soon as the event is set.
    KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
    // Stops the I/O manager from working further on an IRP that has just been freed.
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  // Sends the control to the device's object; the request is the caller's.
  std::unique_ptr<UsbRequest> send(ULONG code, PVOID argument) {
    auto r = std::make_unique<UsbRequest>();
    KeInitializeEvent(&r->done, NotificationEvent, FALSE);
    PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.Others.Argument1 = argument;
    // The three TRUE values call the routine on success, on error and on cancellation, so no
    // outcome leaves a waiter hanging or the IRP unfreed.
    IoSetCompletionRoutine(irp, requestDone, r.get(), TRUE, TRUE, TRUE);
    // Stored before the call, because the request may complete inside IoCallDriver. Storing it
    // afterwards would put back a pointer to a freed IRP.
    r->irp = irp;
    (void)IoCallDriver(pdo, irp);
    return r;
  }
  std::unique_ptr<UsbRequest> submit(URB& urb) { return send(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb); }
  void wait(UsbRequest& r) { KeWaitForSingleObject(&r.done, Executive, KernelMode, FALSE, nullptr); }
  NTSTATUS submitAndWait(URB& urb) {
    auto r = submit(urb);
    wait(*r);
    return r->status;
  }

  // Selects configuration 1 with its one interface; the pipes come back.
  void configure() {
    URB get{};
    UsbBuildGetDescriptorRequest(&get, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE, 0,
                                 0, config, nullptr, sizeof config, nullptr);
    ASSERT_EQ(submitAndWait(get), STATUS_SUCCESS);
    auto* desc = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config);
    // The second entry stays zeroed: a null interface descriptor ends the list.
    USBD_INTERFACE_LIST_ENTRY list[2] = {};
    list[0].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(desc, desc, 0, 0, -1, -1, -1);
    ASSERT_NE(list[0].InterfaceDescriptor, nullptr);
    select = USBD_CreateConfigurationRequestEx(desc, list);
    ASSERT_NE(select, nullptr);
    // Points into the select URB, so it is valid just as long as that URB is. The pipe handles in
    // it are filled in when the request below completes.
    iface = list[0].Interface;
    ASSERT_EQ(submitAndWait(*select), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (select) ExFreePool(select);
    MachineTest::TearDown();
  }

  // Needs a successful configure() first, as iface is null before it. An address that no pipe has
  // gives a null handle.
  USBD_PIPE_HANDLE pipe(UCHAR endpoint) const {
    for (ULONG i = 0; i < iface->NumberOfPipes; ++i)
      if (iface->Pipes[i].EndpointAddress == endpoint) return iface->Pipes[i].PipeHandle;
    return nullptr;
  }

  // The URB keeps the address of the vector's data, so the vector must not be resized or destroyed
  // before the transfer has completed.
  static URB bulk(USBD_PIPE_HANDLE pipe, std::vector<UCHAR>& buffer, ULONG flags) {
    URB urb{};
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer.data(),
                                           nullptr, static_cast<ULONG>(buffer.size()), flags, nullptr);
    return urb;
  }

  std::shared_ptr<EchoDevice> device;
  PDEVICE_OBJECT pdo = nullptr;
  UCHAR config[256] = {};
  PURB select = nullptr;
  PUSBD_INTERFACE_INFORMATION iface = nullptr;
};

}  // namespace testing_support
