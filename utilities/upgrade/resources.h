// VqMp3Upgrade's string table and dialog templates, as its resource script
// lists them.
#pragma once

#include <afxwin.h>

const afx::ProgramResources& UpgradeProgramResources();
