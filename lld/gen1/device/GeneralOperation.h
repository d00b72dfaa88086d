// The general operation's reads and writes by tag and its one-command helpers.
#pragma once

#include <cstdint>

#include "lld1.h"

class IoObject;

// Operation 1 and 2 of GeneralOperation on `count` elements of `type` at
// `data`. A failure with a pair of its own stores it in the failure pair.
bool GeneralRead(uint16_t tag, DDS_DATA_TYPE type, uint16_t count, uint8_t* data);
bool GeneralSend(uint16_t tag, DDS_DATA_TYPE type, uint16_t count, uint8_t* data);

// One READ (read type 0) or SEND inside the command bracket; on failure the
// transport's short and long status go to the two outputs, which are 0
// otherwise.
bool ReadIOCommand(IoObject* io, uint8_t* buffer, uint32_t size, uint8_t dataType, uint16_t qualifier,
                   uint32_t* shortStatus, uint32_t* longStatus);
bool SendIOCommand(IoObject* io, uint8_t* buffer, uint32_t size, uint8_t dataType, uint16_t qualifier,
                   uint32_t* shortStatus, uint32_t* longStatus);
