// Status words of the generation-1 transport and model objects: a long status
// code (0 = none) and a message word, with the short codes and texts of the
// driver's error table.
#pragma once

#include <cstdint>

class QXObj {
public:
    // One row of ErrorTable: 40 bytes, the text zero-terminated and zero-padded.
    struct ErrorEntry {
        uint32_t dwShortStatus;
        uint32_t dwLongStatus;
        char szDescription[32];
    };
    static constexpr unsigned kErrorTableRows = 64;
    static constexpr uint32_t kEndOfTable = 0xFFFF;
    static constexpr uint32_t kUnknownShortStatus = 123;
    // Ended by the row whose short code is kEndOfTable; the first row with a
    // long code wins.
    static const ErrorEntry ErrorTable[kErrorTableRows];

    QXObj() = default;

    // Short code of the long status: numbered paper jams (3301 to 3399) give
    // 103, codes outside the table 123.
    uint32_t GetStatus() const;
    // Text of the long status, in constant storage; "Unknown" outside the table.
    const char* GetDescription() const;
    // Short code of the first row with `code`, else 123 (no paper-jam rule).
    static uint32_t GetShortStatusFromLong(uint32_t code);

    uint32_t GetLongStatus() const { return dwLongStatus; }
    void SetLongStatus(uint32_t status) { dwLongStatus = status; }

    uint32_t dwLongStatus = 0;
    uint32_t dwMessage = 0;
};

static_assert(sizeof(QXObj::ErrorEntry) == 40, "error table row size");
static_assert(sizeof(QXObj) == 8, "QXObj holds two words");
