// The fields of NVMDATA in record order, for its byte-order conversion and
// its log lines ("NVMData." plus the name).
#pragma once

#include "ByteOrder.h"
#include "lld1.h"

constexpr size_t kNVMDataFieldCount = 35;
extern const RecordField NVMDataFields[kNVMDataFieldCount];

// Device order to host order and back: the number fields are swapped, the
// texts, single bytes and the last four bytes stay.
void SwapNVMData(NVMDATA* record);
// Logs every field but the last four bytes, one line each in the driver's
// order: `prefix`, the field name and " = " with the value; a field named
// `skip` is left out.
void LogNVMData(const NVMDATA* record, const char* prefix, const char* skip = nullptr);
