// Driver status codes: 0 for success, negative otherwise.
#pragma once

#include <cstdint>

enum : int32_t {
    QX_OK = 0,
    QX_DRIVER_BUSY = -2000,
    QX_SCANNER_BUSY = -2001,
    QX_HANDSHAKE_TIMEOUT = -2003,
    QX_PARAMETER_ERROR = -2005,
    QX_NO_MEMORY = -2006,
    QX_SCANNER_LOCKED = -2008,
    QX_WARM_UP = -2009,
    QX_READ_ABORT = -2010,
    QX_PAPER_JAM = -2013,
    QX_ADF_COVER_OPEN = -2014,
    QX_NO_PAPER = -2015,
    QX_NO_SCANNER = -2019,
    QX_CALIBRATION_FAILED = -2020,
    QX_HOME_FAILED = -2021,
    QX_END_OF_PAGE = -2022,
    QX_SYSTEM_ERROR = -2023,
    QX_NVRAM_WRITE = -2024,
    QX_SKEW = -2033,
    QX_ULTRASONIC_SENSOR = -2036,
    QX_END_OF_FEED = -2038,
    QX_BLANK_PAGE = -2039,
    QX_STAPLE = -2044,
    QX_END_OF_STACK = -2045,
    QX_UNKNOWN_ERROR = -2999,
    QX_MULTI_FEED = -3101,
    QX_EOP_MULTI_FEED = -60000,
    QX_EOP_BLANK_PAGE = -60001,
};

// Driver status for a JFIF writer result: 0 for success and unknown values.
long AnalyzeQXJFIFWriterErr(int ret);

struct ErrorTableEntry {
    int32_t lCode;
    char szText[32];
};
// Ended by the code 65535 with an empty text.
extern const ErrorTableEntry ErrorTable[];

struct MultipleErrorEntry {
    int64_t llCode;
    int64_t llCount;
    int64_t llMembers[6];
};
// Combined statuses and their members, ended by a record whose code is 0.
extern const MultipleErrorEntry MultipleErrorTable[];
