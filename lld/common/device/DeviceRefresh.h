// The transport table and the walk that turns the devices its rows list into
// (transport, model) pairs; each device manager keeps the pairs its own way.
#pragma once

#include <functional>

#include "DeviceRecord.h"

class IoObject;
class CScanner;

// Why a transport would not open a device it listed: it left the bus,
// another opener holds it (its interface is claimed), the user may not open
// it (no permission for its device node), memory ran out, or anything else.
enum class OpenFailure { Gone, Held, Access, Memory, Other };

// A transport: lists its devices (array freed with delete[]) and opens one;
// a failed open returns null and says why in `why`.
struct IoObjectEntry {
    bool (*GetDeviceList)(QxDrvDeviceInformation** records, unsigned* count);
    IoObject* (*Create)(QxDrvDeviceInformation* record, OpenFailure* why);
};
// Transport table, ended by a row whose list function is null.
extern const IoObjectEntry* IoObjects;

// Takes a whole pair and the record it was made from; owns both objects
// from the call on.
typedef std::function<void(IoObject* io, CScanner* scanner, QxDrvDeviceInformation* record)> AddDevicePair;

// A record the device table accepts whose transport would not open, and why;
// the record is the caller's for the call only.
typedef std::function<void(const QxDrvDeviceInformation* record, OpenFailure why)> AddUnopenedRecord;

// For every record of every transport row, in order: the first device-table
// entry that accepts it gives the model, the row the transport; a whole pair
// goes to `add`, a record whose transport would not open to `unopened` (when
// given), half a pair is destroyed. The record arrays are freed.
void RefreshDevicePairs(const AddDevicePair& add, const AddUnopenedRecord& unopened = nullptr);
