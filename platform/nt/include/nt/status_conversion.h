// The one place a kernel status becomes a Win32 error code.
#pragma once

#include "status.h"

ULONG NTAPI RtlNtStatusToDosError(NTSTATUS Status);
