#include "globals.h"

int32_t resolution_cur = 0;
