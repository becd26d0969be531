// The dialog class library, headless: application, windows, dialogs,
// controls, strings, files, threads and message maps.
#pragma once

#include <windows.h>

#include "afx/app.h"
#include "afx/controls.h"
#include "afx/dialog.h"
#include "afx/file.h"
#include "afx/msgmap.h"
#include "afx/object.h"
#include "afx/string.h"
#include "afx/wnd.h"
