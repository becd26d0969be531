// URBs on the wire: the device is asked when a transfer starts and the
// transfer completes when the device's duration is over. A NAK'd transfer
// waits, and is tried again after each later transaction with the device.
#include <algorithm>
#include <set>
#include <span>
#include <string>

#include "platform/usb/attachment.h"

namespace usb {

namespace {

// Carries URBs and port resets to the device and completes their IRPs on the machine clock.
// submitUrb checks a URB and turns it into a Transfer; start queues it and hands it to attempt,
// which calls the device at once. The outcome is kept in the Transfer while schedule posts
// complete for the time it is due. A Nak leaves the Transfer queued, not in flight, until
// retryPending offers it again. Completion routines can re-enter this code, so loops that fail or
// retry transfers walk a copy of the list and check holds before touching an entry.
machine::Machine& theMachine() { return machine::Machine::current(); }

// Completions come from the host controller's deferred procedure.
class AtDispatch {
 public:
  // Raises for the life of the object and restores the earlier level at the end of the scope.
  // Nesting works, as raising from DISPATCH_LEVEL to itself is allowed.
  AtDispatch() { KeRaiseIrql(DISPATCH_LEVEL, &old_); }
  ~AtDispatch() { KeLowerIrql(old_); }

 private:
  KIRQL old_ = PASSIVE_LEVEL;
};

// The MDL wins when a request carries both an MDL and a pointer.
PUCHAR bufferOf(PVOID buffer, PMDL mdl) {
  if (mdl) return static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, HighPagePriority));
  return static_cast<PUCHAR>(buffer);
}

// True exactly for the functions whose URB uses the UrbControlVendorClassRequest layout, so this
// also decides which union member may be read.
bool isControlRequest(USHORT function) {
  switch (function) {
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER: return true;
    default: return false;
  }
}

// bmRequestType of a vendor or class request: type and recipient from the function.
UCHAR requestTypeOf(const _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& r) {
  // Direction, type and recipient sit in separate bits and are ORed: a class request to an
  // interface that reads from the device gives 0x80 | 0x20 | 1 = 0xA1.
  UCHAR type = 0, recipient = 0;
  switch (r.Hdr.Function) {
    case URB_FUNCTION_VENDOR_DEVICE: type = 0x40; recipient = 0; break;
    case URB_FUNCTION_VENDOR_INTERFACE: type = 0x40; recipient = 1; break;
    case URB_FUNCTION_VENDOR_ENDPOINT: type = 0x40; recipient = 2; break;
    case URB_FUNCTION_VENDOR_OTHER: type = 0x40; recipient = 3; break;
    case URB_FUNCTION_CLASS_DEVICE: type = 0x20; recipient = 0; break;
    case URB_FUNCTION_CLASS_INTERFACE: type = 0x20; recipient = 1; break;
    case URB_FUNCTION_CLASS_ENDPOINT: type = 0x20; recipient = 2; break;
    case URB_FUNCTION_CLASS_OTHER: type = 0x20; recipient = 3; break;
  }
  UCHAR direction = USBD_TRANSFER_DIRECTION(r.TransferFlags) ? 0x80 : 0x00;
  return static_cast<UCHAR>(direction | type | recipient | r.RequestTypeReservedBits);
}

// The length field belongs to a different union member for each kind of request. For functions
// without a transfer buffer the URB is left alone.
void setTransferred(PURB urb, ULONG length) {
  switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: urb->UrbBulkOrInterruptTransfer.TransferBufferLength = length; break;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: urb->UrbControlDescriptorRequest.TransferBufferLength = length; break;
    default:
      if (isControlRequest(urb->UrbHeader.Function)) urb->UrbControlVendorClassRequest.TransferBufferLength = length;
  }
}

}  // namespace

// A pipe handle is the address of its PipeState. It is compared and not followed, so an unknown
// handle yields null. Without an active configuration no handle matches.
PipeState* Attachment::findPipe(USBD_PIPE_HANDLE handle) const {
  if (!active || !handle) return nullptr;
  for (auto& p : active->pipes)
    if (p.get() == handle) return p.get();
  return nullptr;
}

// Compares addresses only, so it may be asked about a Transfer that has already been deleted.
bool Attachment::holds(const Transfer* t) const {
  return std::find(transfers.begin(), transfers.end(), t) != transfers.end();
}

// For requests that were never queued: there is no Transfer to free and no cancel routine to
// clear. A null urb is allowed, as for a port reset.
NTSTATUS Attachment::completeNow(PIRP irp, PURB urb, NTSTATUS status, USBD_STATUS usbdStatus) {
  if (urb) urb->UrbHeader.Status = usbdStatus;
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Builds the new pipes and interfaces and writes their handles into the caller's URB, but leaves
// active alone; attempt switches over when the device acks. On an error the half-built
// configuration is freed on return, and t is discarded by the caller.
NTSTATUS Attachment::prepareConfiguration(PURB urb, Transfer& t, USBD_STATUS* usbdStatus) {
  auto& select = urb->UrbSelectConfiguration;
  t.kind = TransferKind::SelectConfiguration;
  PUSB_CONFIGURATION_DESCRIPTOR desc = select.ConfigurationDescriptor;
  if (!desc) {
    // No descriptor means unconfigure: t.configuration stays null, so attempt sends configuration
    // value 0 and then clears active.
    select.ConfigurationHandle = nullptr;
    return STATUS_SUCCESS;
  }
  if (desc->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE || desc->bLength < sizeof *desc ||
      desc->wTotalLength < sizeof *desc) {
    *usbdStatus = USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
    return STATUS_INVALID_PARAMETER;
  }
  auto config = std::make_unique<Configuration>();
  config->value = desc->bConfigurationValue;
  // The URB's own length bounds the walk over the interface records, which lie one after another
  // and differ in size.
  PUCHAR end = reinterpret_cast<PUCHAR>(urb) + urb->UrbHeader.Length;
  PUCHAR p = reinterpret_cast<PUCHAR>(&select.Interface);
  const std::size_t head = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
  while (p + head <= end) {
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(p);
    // A length below the fixed part would also allow a step of zero, and the walk would not end.
    if (info->Length < head || p + info->Length > end) {
      *usbdStatus = USBD_STATUS_INVALID_PARAMETER;
      return STATUS_INVALID_PARAMETER;
    }
    PUSB_INTERFACE_DESCRIPTOR ifd =
        USBD_ParseConfigurationDescriptorEx(desc, desc, info->InterfaceNumber, info->AlternateSetting, -1, -1, -1);
    if (!ifd) {
      *usbdStatus = USBD_STATUS_INTERFACE_NOT_FOUND;
      return STATUS_INVALID_PARAMETER;
    }
    // The pipe count comes from the descriptor, not from the caller, so the record must have room
    // for that many entries before the loop writes them.
    if (info->Length < GET_USBD_INTERFACE_SIZE(ifd->bNumEndpoints)) {
      *usbdStatus = USBD_STATUS_BUFFER_TOO_SMALL;
      return STATUS_INVALID_PARAMETER;
    }
    auto iface = std::make_unique<InterfaceState>();
    iface->number = ifd->bInterfaceNumber;
    iface->alternate = ifd->bAlternateSetting;
    info->Class = ifd->bInterfaceClass;
    info->SubClass = ifd->bInterfaceSubClass;
    info->Protocol = ifd->bInterfaceProtocol;
    // The handle is the object's address. It stays valid when the vectors grow, because they hold
    // pointers and not the objects.
    info->InterfaceHandle = iface.get();
    info->NumberOfPipes = ifd->bNumEndpoints;
    // The search starts behind the interface descriptor and then behind each endpoint found, so
    // descriptors of other types in between are skipped and no endpoint is taken twice.
    PVOID from = reinterpret_cast<PUCHAR>(ifd) + ifd->bLength;
    for (ULONG i = 0; i < ifd->bNumEndpoints; ++i) {
      auto* ep = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(
          USBD_ParseDescriptors(desc, desc->wTotalLength, from, USB_ENDPOINT_DESCRIPTOR_TYPE));
      if (!ep) {
        *usbdStatus = USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
        return STATUS_INVALID_PARAMETER;
      }
      auto pipe = std::make_unique<PipeState>();
      pipe->endpoint = ep->bEndpointAddress;
      pipe->type = static_cast<USBD_PIPE_TYPE>(ep->bmAttributes & USB_ENDPOINT_TYPE_MASK);
      pipe->maxPacket = ep->wMaxPacketSize;
      USBD_PIPE_INFORMATION& pi = info->Pipes[i];
      // Zero asks for the default. The value is written back, so the caller sees the limit that
      // submitUrb will apply to this pipe.
      if (pi.MaximumTransferSize == 0) pi.MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
      pipe->maxTransfer = pi.MaximumTransferSize;
      pi.MaximumPacketSize = ep->wMaxPacketSize;
      pi.EndpointAddress = ep->bEndpointAddress;
      pi.Interval = ep->bInterval;
      pi.PipeType = pipe->type;
      pi.PipeHandle = pipe.get();
      config->pipes.push_back(std::move(pipe));
      from = reinterpret_cast<PUCHAR>(ep) + ep->bLength;
    }
    config->interfaces.push_back(std::move(iface));
    p += info->Length;
  }
  // The address outlives the move below, since moving the pointer does not move the object.
  select.ConfigurationHandle = config.get();
  t.configuration = std::move(config);
  return STATUS_SUCCESS;
}

// Bad requests are completed here with an error and their Transfer is freed on return. Valid ones
// go to start, apart from an abort, which needs no answer from the device.
NTSTATUS Attachment::submitUrb(PIRP irp, PURB urb) {
  if (!urb) return completeNow(irp, nullptr, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
  if (gone) return completeNow(irp, urb, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
  auto t = std::make_unique<Transfer>();
  t->irp = irp;
  t->urb = urb;
  USHORT function = urb->UrbHeader.Function;
  switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION: {
      USBD_STATUS usbd = USBD_STATUS_SUCCESS;
      NTSTATUS status = prepareConfiguration(urb, *t, &usbd);
      if (!NT_SUCCESS(status)) return completeNow(irp, urb, status, usbd);
      break;
    }
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
      auto& r = urb->UrbBulkOrInterruptTransfer;
      t->kind = TransferKind::Bulk;
      t->pipe = findPipe(r.PipeHandle);
      if (!t->pipe) return completeNow(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
      bool in = USB_ENDPOINT_DIRECTION_IN(t->pipe->endpoint) != 0;
      // Refuses a direction that contradicts the endpoint, a length over the pipe's limit, and a
      // length with no buffer. A transfer of zero bytes needs no buffer.
      if (in != (USBD_TRANSFER_DIRECTION(r.TransferFlags) == USBD_TRANSFER_DIRECTION_IN) ||
          (t->pipe->maxTransfer && r.TransferBufferLength > t->pipe->maxTransfer) ||
          (r.TransferBufferLength && !r.TransferBuffer && !r.TransferBufferMDL))
        return completeNow(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
      break;
    }
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
      auto& r = urb->UrbControlDescriptorRequest;
      // wLength has 16 bits: a length of 0x10000 would be cut to 0 by the cast below.
      if (r.TransferBufferLength > 0xFFFF || (r.TransferBufferLength && !r.TransferBuffer && !r.TransferBufferMDL))
        return completeNow(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
      t->kind = TransferKind::Control;
      t->setup = {0x80, USB_REQUEST_GET_DESCRIPTOR, USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(r.DescriptorType, r.Index),
                  r.LanguageId, static_cast<std::uint16_t>(r.TransferBufferLength)};
      break;
    }
    case URB_FUNCTION_RESET_PIPE: {
      t->pipe = findPipe(urb->UrbPipeRequest.PipeHandle);
      if (!t->pipe) return completeNow(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
      t->kind = TransferKind::Control;
      // Clears the halt on the device: recipient endpoint, the address in wIndex and no data.
      t->setup = {0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, t->pipe->endpoint, 0};
      // Had the pipe been kept, start would queue the reset behind a waiting transfer of that same
      // pipe.
      t->pipe = nullptr;  // travels on the default pipe
      break;
    }
    case URB_FUNCTION_ABORT_PIPE: {
      PipeState* pipe = findPipe(urb->UrbPipeRequest.PipeHandle);
      if (!pipe) return completeNow(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
      // fail removes entries from transfers, and a completion routine may add new ones. The copy
      // keeps the loop valid, and transfers submitted meanwhile are not aborted.
      std::vector<Transfer*> snapshot = transfers;
      for (Transfer* other : snapshot)
        if (holds(other) && other->pipe == pipe) fail(other, STATUS_CANCELLED, USBD_STATUS_CANCELED);
      return completeNow(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    }
    default: {
      if (!isControlRequest(function)) {
        trace("URB function " + std::to_string(function) + " is not implemented");
        return completeNow(irp, urb, STATUS_NOT_IMPLEMENTED, USBD_STATUS_INVALID_URB_FUNCTION);
      }
      auto& r = urb->UrbControlVendorClassRequest;
      if (r.TransferBufferLength > 0xFFFF || (r.TransferBufferLength && !r.TransferBuffer && !r.TransferBufferMDL))
        return completeNow(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
      t->kind = TransferKind::Control;
      t->setup = {requestTypeOf(r), r.Request, r.Value, r.Index, static_cast<std::uint16_t>(r.TransferBufferLength)};
    }
  }
  // Ownership passes to the transfers list; complete deletes the Transfer.
  return start(t.release());
}

NTSTATUS Attachment::resetPort(PIRP irp) {
  if (gone) return completeNow(irp, nullptr, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
  // What the device was doing is lost with the reset.
  failAll(STATUS_CANCELLED, USBD_STATUS_CANCELED);
  // A reset has no URB, so its result is reported in the IRP status alone.
  auto* t = new Transfer;
  t->kind = TransferKind::ResetPort;
  t->irp = irp;
  return start(t);
}

// The IRP is marked pending, linked to t and listed before the cancel routine is set, because that
// routine finds t through DriverContext and ignores it unless it is listed.
NTSTATUS Attachment::start(Transfer* t) {
  if (t->urb) t->urb->UrbHeader.Status = USBD_STATUS_PENDING;
  IoMarkIrpPending(t->irp);
  t->irp->Tail.Overlay.DriverContext[0] = t;
  transfers.push_back(t);
  IoSetCancelRoutine(t->irp, cancelRoutine);
  // The IRP may have been cancelled before the routine was in place. Getting the routine back
  // non-null means that no cancel call has taken it, so the transfer is failed here. The result is
  // still STATUS_PENDING, as the IRP was marked so.
  if (t->irp->Cancel && IoSetCancelRoutine(t->irp, nullptr)) {
    fail(t, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    return STATUS_PENDING;
  }
  // Transfers of one pipe go to the device in order: one behind a NAK'd
  // transfer waits for its turn.
  bool behind = false;
  // Only earlier entries count, so the loop stops at t. One that is in flight has had its turn
  // with the device and does not hold t back. Requests without a pipe share null and so keep order
  // among themselves.
  for (Transfer* other : transfers) {
    if (other == t) break;
    if (!other->inFlight && other->pipe == t->pipe) behind = true;
  }
  if (!behind) attempt(t);
  return STATUS_PENDING;
}

// Marks t as settled and posts its completion. The post is kept so that fail can withdraw it.
// Waiting transfers are retried afterwards, since this transaction may have given the device
// something to send.
void Attachment::schedule(Transfer* t, machine::Time due) {
  t->inFlight = true;
  t->post = theMachine().post(due, [this, t] {
    AtDispatch raised;
    complete(t);
    retryPending();
  });
}

// Offers t to the device once. False means a Nak: t stays queued with nothing posted. True means
// that the outcome is stored and the completion scheduled.
bool Attachment::attempt(Transfer* t) {
  machine::Machine& m = theMachine();
  usb::DeviceTime now = m.now();
  machine::Time extra = 0;
  PURB urb = t->urb;
  if (t->kind == TransferKind::Bulk || t->kind == TransferKind::Control) {
    // Injected faults apply to bulk and control transfers only. A fault that fails the transfer
    // ends it without asking the device for data.
    if (m.faults().pass("usb.unplug").fail) {
      // The cable comes out as the transfer starts; the bus hears of it
      // through the device's unplug handler.
      if (device->isPlugged()) device->unplug();
      t->status = STATUS_DEVICE_NOT_CONNECTED;
      t->usbdStatus = USBD_STATUS_DEVICE_GONE;
      schedule(t, now);
      return true;
    }
    machine::FaultHit hit = m.faults().pass("usb.transfer");
    if (hit.fail) {
      t->status = STATUS_UNSUCCESSFUL;
      t->usbdStatus = USBD_STATUS_DEV_NOT_RESPONDING;
      schedule(t, now + hit.delay);
      return true;
    }
    // A hit that does not fail the transfer can still delay its completion.
    extra = hit.delay;
  }

  usb::UsbResult r;
  bool shortOk = true;
  ULONG asked = 0;
  switch (t->kind) {
    case TransferKind::Bulk: {
      auto& b = urb->UrbBulkOrInterruptTransfer;
      asked = b.TransferBufferLength;
      shortOk = (b.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
      PUCHAR buffer = bufferOf(b.TransferBuffer, b.TransferBufferMDL);
      if (USB_ENDPOINT_DIRECTION_IN(t->pipe->endpoint))
        r = device->bulkIn(t->pipe->endpoint, std::span<std::uint8_t>(buffer, asked), now);
      else
        r = device->bulkOut(t->pipe->endpoint, std::span<const std::uint8_t>(buffer, asked), now);
      break;
    }
    case TransferKind::Control: {
      // Stays null for a pipe reset, whose URB has no data buffer; the device then gets an empty
      // span.
      PUCHAR buffer = nullptr;
      if (urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE)
        buffer = bufferOf(urb->UrbControlDescriptorRequest.TransferBuffer,
                          urb->UrbControlDescriptorRequest.TransferBufferMDL);
      else if (isControlRequest(urb->UrbHeader.Function))
        buffer = bufferOf(urb->UrbControlVendorClassRequest.TransferBuffer,
                          urb->UrbControlVendorClassRequest.TransferBufferMDL);
      r = device->control(t->setup, std::span<std::uint8_t>(buffer, buffer ? t->setup.length : 0), now);
      break;
    }
    case TransferKind::SelectConfiguration:
      r = device->setConfiguration(t->configuration ? t->configuration->value : 0, now);
      break;
    case TransferKind::ResetPort: {
      r = device->resetPort(now);
      // The hub gives the device its configuration back after the reset.
      if (r.status == usb::UsbStatus::Ack && active) {
        // The second call begins when the reset ends, and the durations add up: 100 units of reset
        // and 20 of configuration make 120. If the configuration is refused, that becomes the
        // result of the reset.
        usb::UsbResult again = device->setConfiguration(active->value, now + r.duration);
        r.status = again.status;
        r.duration += again.duration;
      }
      break;
    }
  }

  switch (r.status) {
    // Nothing is recorded or posted, so retryPending will pick t up again.
    case usb::UsbStatus::Nak: return false;
    case usb::UsbStatus::Ack:
      t->status = STATUS_SUCCESS;
      t->usbdStatus = USBD_STATUS_SUCCESS;
      t->length = r.length;
      // A short read counts as an error unless the caller allowed it: 64 bytes for 512 asked gives
      // a data underrun. The length stays 64, so the URB still tells how much arrived.
      if (t->kind == TransferKind::Bulk && r.length < asked && !shortOk &&
          USB_ENDPOINT_DIRECTION_IN(t->pipe->endpoint)) {
        t->status = STATUS_UNSUCCESSFUL;
        t->usbdStatus = USBD_STATUS_DATA_UNDERRUN;
      }
      if (t->kind == TransferKind::SelectConfiguration) {
        // Transfers on the pipes of the configuration given up end here.
        std::vector<Transfer*> snapshot = transfers;
        for (Transfer* other : snapshot)
          if (other != t && holds(other) && other->pipe) fail(other, STATUS_CANCELLED, USBD_STATUS_CANCELED);
        // The assignment frees the old PipeStates, so transfers that point to them had to be
        // failed first. Requests with a null pipe carry on. From here findPipe accepts the new
        // handles.
        active = std::move(t->configuration);
      }
      break;
    // The transfer fails with no bytes counted. For a halted bulk pipe the client sends
    // URB_FUNCTION_RESET_PIPE to clear it.
    case usb::UsbStatus::Stall:
      t->status = STATUS_UNSUCCESSFUL;
      t->usbdStatus = USBD_STATUS_STALL_PID;
      t->length = 0;
      break;
    case usb::UsbStatus::NoDevice:
      t->status = STATUS_DEVICE_NOT_CONNECTED;
      t->usbdStatus = USBD_STATUS_DEVICE_GONE;
      t->length = 0;
      break;
  }
  // With now 1000, a duration of 50 and an injected delay of 10, the completion is due at 1060.
  schedule(t, now + r.duration + extra);
  return true;
}

// Offers waiting transfers again in queue order. After a Nak the rest of that pipe is skipped, so
// a later transfer cannot overtake an earlier one, while other pipes still get their turn.
void Attachment::retryPending() {
  if (gone) return;
  std::vector<Transfer*> snapshot = transfers;
  std::set<PipeState*> blocked;
  for (Transfer* t : snapshot) {
    if (!holds(t) || t->inFlight || blocked.count(t->pipe)) continue;
    if (!attempt(t)) blocked.insert(t->pipe);
  }
}

// t must be in transfers. The IRP is completed last, when t is unlisted and deleted and the URB is
// filled in, because the completion routine may free the URB or submit a new one.
void Attachment::complete(Transfer* t) {
  PIRP irp = t->irp;
  IoSetCancelRoutine(irp, nullptr);
  transfers.erase(std::find(transfers.begin(), transfers.end(), t));
  if (t->urb) {
    t->urb->UrbHeader.Status = t->usbdStatus;
    if (t->kind != TransferKind::SelectConfiguration) setTransferred(t->urb, t->length);
  }
  irp->IoStatus.Status = t->status;
  // The byte count is reported in the URB, not here.
  irp->IoStatus.Information = 0;
  delete t;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Ends a listed transfer early, in flight or waiting. The posted completion has to be withdrawn
// first, or it would later run on a deleted Transfer. Nothing is retried here; that is left to the
// caller.
void Attachment::fail(Transfer* t, NTSTATUS status, USBD_STATUS usbdStatus) {
  if (t->inFlight) theMachine().cancelPost(t->post);
  t->status = status;
  t->usbdStatus = usbdStatus;
  t->length = 0;
  AtDispatch raised;
  complete(t);
}

// Works on a copy, so a transfer that a completion routine submits during the loop is left alone.
void Attachment::failAll(NTSTATUS status, USBD_STATUS usbdStatus) {
  std::vector<Transfer*> snapshot = transfers;
  for (Transfer* t : snapshot)
    if (holds(t)) fail(t, status, usbdStatus);
}

// Called with the cancel spin lock held. The lock is released at the saved level before the IRP is
// completed, as completing it can run driver code that needs the lock.
VOID Attachment::cancelRoutine(PDEVICE_OBJECT device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Attachment* a = of(device);
  auto* t = static_cast<Transfer*>(irp->Tail.Overlay.DriverContext[0]);
  // If the transfer has already been completed there is nothing left to cancel.
  if (!a->holds(t)) return;
  a->fail(t, STATUS_CANCELLED, USBD_STATUS_CANCELED);
  // A transfer that waited behind the cancelled one may go now.
  a->retryPending();
}

}  // namespace usb
