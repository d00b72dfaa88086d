// Driver log and the driver configuration files.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "QxThread.h"

#if LLD_GEN == 1
typedef uint8_t DbgOption;
#else
typedef uint32_t DbgOption;
#endif

// Formats log lines and writes them straight to the log file or, buffered,
// through a ring drained by its own writer thread.
class CDbgPrint {
public:
    enum : unsigned { kTimeStamp = 1, kProcessThread = 2, kBuffered = 4 };
    static constexpr unsigned kLineSize = 256;
    static constexpr unsigned kRingSize = 0x80000;
    static constexpr int kColumns = 8;

    // Throws std::bad_alloc when the buffer or the writer thread cannot be made.
    CDbgPrint(const char* fileName, unsigned options, int level);
    ~CDbgPrint();
    CDbgPrint(const CDbgPrint&) = delete;
    CDbgPrint& operator=(const CDbgPrint&) = delete;

    int ThreadvPrintf(unsigned long threadId, unsigned level, const char* format, va_list args);
    int Printf(unsigned level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    int ThreadPrintf(unsigned long threadId, unsigned level, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    int Print(unsigned level, const char* text);

    bool NewThreadColumn(unsigned long threadId);
    bool DeleteThreadColumn(unsigned long threadId);

private:
    static void* DebugPrintThread(void* self);
    int FormatLine(char* out, unsigned long threadId, const char* format, va_list args);
    void PutInRing(const char* line, unsigned length);
    void Drain();

    int level_;
    DbgOption timeStamp_;
    DbgOption processThread_;
    DbgOption buffered_;
    char fileName_[256];
    char* buffer_ = nullptr;
    // Ring state: the fill count keeps unread text from being overwritten.
    unsigned readOffset_ = 0;
    unsigned writeOffset_ = 0;
    unsigned fill_ = 0;
    bool stop_ = false;
    QxThread writer_ = 0;
    QxCriticalSection ringLock_;
    QxCondition dataReady_;
    QxCondition spaceFree_;
    QxCriticalSection printLock_;
    std::atomic<unsigned long> columns_[kColumns];
};

extern uint32_t gdwDebugLevel;
extern char szSavePath[256];
extern char szLogFile[256];
extern uint32_t dwResetUSB;
extern uint32_t dwResetUSBTimeout;
extern uint8_t blDebugInitialized;
extern CDbgPrint* pDbg;

void InitializeDbg();
void TerminateDbg();
void DbgPrintf(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void DbgDump(unsigned level, const void* data, unsigned size);
// Logs an end of page that the two sides of one read disagree on.
void DbgEopMismatch(bool frontEop, bool rearEop, unsigned frontSize, unsigned rearSize);
bool DbgNewThread(unsigned long threadId);
bool DbgDelThread(unsigned long threadId);
void DeleteDebugRawFile(const char* name);
void AppendDebugRawFile(const char* name, const void* data, unsigned size);
// Renames a file of the save path, replacing any file of the new name.
bool RenameDebugRawFile(const char* from, const char* to);
// Mode bit 0x100: path relative to the save path; low byte 1: truncate (length 0
// deletes), otherwise append.
bool DebugSaveFileBin(const char* path, const void* data, unsigned length, unsigned mode);
void DumpSystemEnvironmentToLog();
// Value of the last `key` line of /tmp/DrvLog/Debug.conf as a decimal number,
// read under the same trust rule as the driver start; false when there is none.
bool ReadDebugConfDecimal(const char* key, uint32_t* value);
// One key of ReadDebugConfValues: its value and whether a line held it.
struct DebugConfValue {
    const char* szKey;
    int64_t llValue;
    bool blFound;
};
// One pass over /tmp/DrvLog/Debug.conf under the driver start's trust rule:
// each key takes the base-10 value of its last line (text gives 0, words are
// cut at 255 characters). The log settings are left alone.
void ReadDebugConfValues(DebugConfValue* keys, unsigned count);
double MyGetTickCount();
