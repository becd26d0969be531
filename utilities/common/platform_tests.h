// Which Windows runs, and whether this process may open a disk for raw access.
#pragma once

#include <windows.h>

BOOL IsWindowsNT();
// Windows 95 (4.0), 98 (4.10) and NT 4.0.
BOOL IsOsVersion4x();
// Windows Me (4.90).
BOOL IsWindowsMe();
// Whether "\\.\c:" opens for reading and writing (only administrators can on
// the NT family).
BOOL HasAdminRights();
