// The Win32 user-mode interface as the system's programs and libraries see it.
#pragma once

#include "win32/types.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/sync.h"
#include "win32/memory.h"
#include "win32/sysinfo.h"
#include "win32/process.h"
#include "win32/files.h"
#include "win32/registry.h"
#include "win32/user.h"
#include "win32/device_io.h"
#include "win32/winioctl.h"
#include "win32/volumes.h"
#include "win32/vwin32.h"
#include "win32/modules.h"
