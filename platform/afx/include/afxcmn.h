// Progress bars, tab controls and tooltips.
#pragma once

#include "afxwin.h"
#include "afx/common_controls.h"
