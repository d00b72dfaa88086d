// Visibility of the driver libraries' C interface.
#pragma once

#define QXAPI extern "C" __attribute__((visibility("default")))
