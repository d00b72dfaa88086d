// Program-wide state shared between the program's threads.
#pragma once

#include <cstdint>

// Resolution in dpi of the pages being scanned (set by the settings dialog).
extern int32_t resolution_cur;
