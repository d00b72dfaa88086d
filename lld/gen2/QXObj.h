// Status words of the transport, model and imprinter objects.
#pragma once

#include <cstdint>

class QXObj {
public:
    QXObj() = default;

    int32_t GetStatus() const { return lStatus; }
    void SetStatus(int32_t status) { lStatus = status; }
    void ClearStatus() { lStatus = 0; }
    int32_t GetMessage() const { return lMessage; }
    void SetMessage(int32_t message) { lMessage = message; }

    int32_t lStatus = 0;   // 0 or a negative driver status
    int32_t lMessage = 0;
};
