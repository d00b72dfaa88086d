// The transport table and the walk that turns the devices its rows list into
// (transport, model) pairs; each device manager keeps the pairs its own way.
#pragma once

#include <functional>

#include "DeviceRecord.h"

class IoObject;
class CScanner;

// A transport: lists its devices (array freed with delete[]) and opens one.
struct IoObjectEntry {
    bool (*GetDeviceList)(QxDrvDeviceInformation** records, unsigned* count);
    IoObject* (*Create)(QxDrvDeviceInformation* record);
};
// Transport table, ended by a row whose list function is null.
extern const IoObjectEntry* IoObjects;

// Takes a whole pair and the record it was made from; owns both objects
// from the call on.
typedef std::function<void(IoObject* io, CScanner* scanner, QxDrvDeviceInformation* record)> AddDevicePair;

// A record the device table accepts whose transport would not open (another
// opener holds the device); the record is the caller's for the call only.
typedef std::function<void(const QxDrvDeviceInformation* record)> AddUnopenedRecord;

// For every record of every transport row, in order: the first device-table
// entry that accepts it gives the model, the row the transport; a whole pair
// goes to `add`, a record whose transport would not open to `unopened` (when
// given), half a pair is destroyed. The record arrays are freed.
void RefreshDevicePairs(const AddDevicePair& add, const AddUnopenedRecord& unopened = nullptr);
