// The driver class library the USB drivers are written on: the driver
// object, the plug-and-play device with its request dispatch and policies,
// and the USB lower device with its interface and pipe objects.
#pragma once

#include "drvkit/kit_driver.h"
#include "drvkit/kit_irp.h"
#include "drvkit/kit_lower_device.h"
#include "drvkit/kit_pnp_device.h"
#include "drvkit/kit_strings.h"
#include "drvkit/kit_usb.h"
