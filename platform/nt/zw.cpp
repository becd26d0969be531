// Kernel registry and file services. They wait for the registry and files
// stand-ins' internal interfaces; until then they fail visibly.
#include "platform/nt/kernel.h"

using namespace nt::detail;

namespace {

NTSTATUS notYet(const char* call) {
  trace(std::string(call) + ": not implemented\n");
  return STATUS_NOT_IMPLEMENTED;
}

}  // namespace

/* ZwOpenKey (nt) */
NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES) {
  if (irqlAbove("ZwOpenKey", PASSIVE_LEVEL)) return STATUS_INVALID_DEVICE_STATE;
  *KeyHandle = nullptr;
  return notYet("ZwOpenKey");
}

/* ZwQueryValueKey (nt) */
NTSTATUS NTAPI ZwQueryValueKey(HANDLE, PUNICODE_STRING, KEY_VALUE_INFORMATION_CLASS, PVOID, ULONG, PULONG) {
  if (irqlAbove("ZwQueryValueKey", PASSIVE_LEVEL)) return STATUS_INVALID_DEVICE_STATE;
  return notYet("ZwQueryValueKey");
}

/* ZwClose (nt) */
NTSTATUS NTAPI ZwClose(HANDLE) {
  if (irqlAbove("ZwClose", PASSIVE_LEVEL)) return STATUS_INVALID_DEVICE_STATE;
  return STATUS_INVALID_HANDLE;  // no Zw handle can be open yet
}

/* ZwCreateFile (nt) */
NTSTATUS NTAPI ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                            ULONG, ULONG, ULONG, ULONG, PVOID, ULONG) {
  if (irqlAbove("ZwCreateFile", PASSIVE_LEVEL)) return STATUS_INVALID_DEVICE_STATE;
  *FileHandle = nullptr;
  return notYet("ZwCreateFile");
}

/* ZwOpenFile (nt) */
NTSTATUS NTAPI ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, ULONG, ULONG) {
  if (irqlAbove("ZwOpenFile", PASSIVE_LEVEL)) return STATUS_INVALID_DEVICE_STATE;
  *FileHandle = nullptr;
  return notYet("ZwOpenFile");
}

/* ZwReadFile (nt) */
NTSTATUS NTAPI ZwReadFile(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG, PLARGE_INTEGER,
                          PULONG) {
  if (irqlAbove("ZwReadFile", PASSIVE_LEVEL)) return STATUS_INVALID_DEVICE_STATE;
  return notYet("ZwReadFile");
}

/* ZwQueryInformationFile (nt) */
NTSTATUS NTAPI ZwQueryInformationFile(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS) {
  if (irqlAbove("ZwQueryInformationFile", PASSIVE_LEVEL)) return STATUS_INVALID_DEVICE_STATE;
  return notYet("ZwQueryInformationFile");
}
