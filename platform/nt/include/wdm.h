// The kernel-mode interface as WDM drivers see it.
#pragma once

#include "nt/types.h"
#include "nt/status.h"
#include "nt/list.h"
#include "nt/rtl.h"
#include "nt/ke.h"
#include "nt/ex.h"
#include "nt/power_types.h"
#include "nt/pnp_types.h"
#include "nt/io.h"
#include "nt/po.h"
#include "nt/zw.h"
#include "nt/dbg.h"
#include "nt/status_conversion.h"
