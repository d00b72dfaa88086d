// The generation-1 driver side's tables, for their tests.
#pragma once

#include "lld1.h"
#include "sane_backend.h"

namespace backend {

// The SANE status of a failure's short status code.
SANE_Status Lld1SaneStatus(long code);
// Whether a short status code beside a side's data is only a message.
bool Lld1IsMessage(long code);
// The scan-parameter record of the handle's options.
tagScanParameter Lld1Record(const Handle& h);

}  // namespace backend
