// A request as the kit's handlers see it: the IRP with accessors for the
// current stack location's parameters.
#pragma once

#include <wdm.h>

class KitIrp {
 public:
  KitIrp(PIRP irp) : irp_(irp) {}  // NOLINT: handlers take requests as they come
  operator PIRP() const { return irp_; }
  PIRP Get() const { return irp_; }

  PIO_STACK_LOCATION Current() const { return IoGetCurrentIrpStackLocation(irp_); }
  PIO_STACK_LOCATION Next() const { return IoGetNextIrpStackLocation(irp_); }
  UCHAR MajorFunction() const { return Current()->MajorFunction; }
  UCHAR MinorFunction() const { return Current()->MinorFunction; }
  bool IsPowerRequest() const { return MajorFunction() == IRP_MJ_POWER; }

  NTSTATUS& Status() const { return irp_->IoStatus.Status; }
  ULONG_PTR& Information() const { return irp_->IoStatus.Information; }
  KPROCESSOR_MODE RequestorMode() const { return irp_->RequestorMode; }
  PFILE_OBJECT FileObject() const { return Current()->FileObject; }
  VOID MarkPending() const { IoMarkIrpPending(irp_); }
  bool PendingReturned() const { return irp_->PendingReturned != 0; }

  // Reads and writes (direct I/O: the caller's buffer in Mdl()).
  ULONG ReadSize() const { return Current()->Parameters.Read.Length; }
  ULONG WriteSize() const { return Current()->Parameters.Write.Length; }
  PMDL Mdl() const { return irp_->MdlAddress; }

  // I/O controls (buffered: both directions in SystemBuffer()).
  ULONG IoctlCode() const { return Current()->Parameters.DeviceIoControl.IoControlCode; }
  ULONG IoctlInputBufferSize() const { return Current()->Parameters.DeviceIoControl.InputBufferLength; }
  ULONG IoctlOutputBufferSize() const { return Current()->Parameters.DeviceIoControl.OutputBufferLength; }
  PVOID SystemBuffer() const { return irp_->AssociatedIrp.SystemBuffer; }
  PVOID Argument1() const { return Current()->Parameters.Others.Argument1; }

  // Plug-and-play queries.
  DEVICE_RELATION_TYPE RelationType() const { return Current()->Parameters.QueryDeviceRelations.Type; }
  PDEVICE_CAPABILITIES Capabilities() const { return Current()->Parameters.DeviceCapabilities.Capabilities; }
  BUS_QUERY_ID_TYPE IdType() const { return Current()->Parameters.QueryId.IdType; }
  DEVICE_TEXT_TYPE DeviceTextType() const { return Current()->Parameters.QueryDeviceText.DeviceTextType; }

  // Power requests.
  POWER_STATE_TYPE PowerStateType() const { return Current()->Parameters.Power.Type; }
  POWER_STATE PowerState() const { return Current()->Parameters.Power.State; }

 private:
  PIRP irp_;
};
