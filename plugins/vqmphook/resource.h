// String identifiers of the extension's string table.
#pragma once

#define IDS_EJECT_SAFE 18
#define IDS_EJECT_BUSY 20
#define IDS_FORMAT_HELP 22
#define IDS_EJECT_HELP 23
#define IDS_EJECT_CAPTION 24
