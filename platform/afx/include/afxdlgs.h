// Property sheets and pages.
#pragma once

#include "afxwin.h"
#include "afx/property_sheet.h"
