// Drivers of the NT family's DDK include this name; it is the WDM set here.
#pragma once
#include "wdm.h"
