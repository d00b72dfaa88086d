// Status words of the generation-1 transport and model objects: a long
// status code (positive, 0 = none) and a message word.
#pragma once

#include <cstdint>

class QXObj {
public:
    QXObj() = default;

    uint32_t GetLongStatus() const { return dwLongStatus; }
    void SetLongStatus(uint32_t status) { dwLongStatus = status; }

    uint32_t dwLongStatus = 0;
    uint32_t dwMessage = 0;
};
