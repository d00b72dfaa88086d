#include "DbgPrint.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

uint32_t gdwDebugLevel = 0;
char szSavePath[256] = "/tmp/DrvLog/";
char szLogFile[256] = "";
uint32_t dwResetUSB = 0;
uint32_t dwResetUSBTimeout = 0;
uint8_t blDebugInitialized = 0;
CDbgPrint* pDbg = nullptr;

namespace {

const char kLogFolder[] = "/tmp/DrvLog";
const char kDebugConf[] = "/tmp/DrvLog/Debug.conf";
const char kLogName[] = "QXDrv.txt";
const char* const kDriverConf[] = {"/etc/sane.d/QXLLD.conf", "/usr/local/etc/sane.d/QXLLD.conf"};

// Opens a log or dump file without following a planted link.
int OpenOutput(const char* path, bool truncate)
{
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
    return open(path, flags, 0600);
}

void WriteAll(int fd, const char* data, size_t length)
{
    while (length) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        length -= static_cast<size_t>(n);
    }
}

void AppendToFile(const char* path, const char* data, size_t length)
{
    int fd = OpenOutput(path, false);
    if (fd < 0)
        return;
    WriteAll(fd, data, length);
    close(fd);
}

bool TrustedOwner(const struct stat& st)
{
    return (st.st_uid == geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A configuration in a shared folder is read only when neither it nor its
// folder can be changed by another user.
FILE* OpenTrustedConfig(const char* path, const char* folder)
{
    struct stat dir;
    if (lstat(folder, &dir) != 0 || !S_ISDIR(dir.st_mode) || !TrustedOwner(dir))
        return nullptr;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !TrustedOwner(st)) {
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, "r");
    if (!f)
        close(fd);
    return f;
}

// Calls handle(key, value) for every line that holds two tokens; lines are
// read up to 1024 bytes, the rest of a longer line is skipped.
template <typename Handler>
void ReadPairs(FILE* f, Handler handle)
{
    char line[1025];
    while (std::fgets(line, sizeof line, f)) {
        size_t len = std::strlen(line);
        if (len && line[len - 1] != '\n' && !std::feof(f)) {
            int c;
            while ((c = std::fgetc(f)) != EOF && c != '\n') {
            }
        }
        char key[256], value[256];
        if (std::sscanf(line, "%255s %255s", key, value) == 2)
            handle(key, value);
    }
    std::fclose(f);
}

uint32_t Decimal(const char* value) { return static_cast<uint32_t>(std::strtoul(value, nullptr, 10)); }

// Builds save path + name in `out` (512 bytes); false when it does not fit.
// A name never steps out of the save path: "/" and ".." are replaced.
bool SavePathFile(const char* name, char* out, size_t size)
{
    std::string safe(name ? name : "");
    for (size_t i = 0; i < safe.size(); ++i) {
        if (safe[i] == '/' || (safe[i] == '.' && i && safe[i - 1] == '.'))
            safe[i] = '_';
    }
    int n = std::snprintf(out, size, "%s%s", szSavePath, safe.c_str());
    return n >= 0 && static_cast<size_t>(n) < size;
}

}  // namespace

double MyGetTickCount() { return static_cast<double>(clock()) * 1000.0 / 1000000.0; }

CDbgPrint::CDbgPrint(const char* fileName, unsigned options, int level)
    : level_(level),
      timeStamp_((options & kTimeStamp) != 0),
      processThread_((options & kProcessThread) != 0),
      buffered_((options & kBuffered) != 0),
      fileName_{}
{
    std::snprintf(fileName_, sizeof fileName_, "%s", fileName ? fileName : "");
    for (auto& c : columns_)
        c.store(0);
    if (level_ == 0)
        return;
    columns_[0].store(GetCurrentQxThreadId());
    CreateQxCriticalSection(&ringLock_);
    CreateQxCriticalSection(&printLock_);
    CreateQxCondition(&dataReady_);
    CreateQxCondition(&spaceFree_);
    buffer_ = static_cast<char*>(std::malloc(buffered_ ? kRingSize : kLineSize));
    if (buffer_ && buffered_ && !CreateQxThread(&writer_, DebugPrintThread, this, nullptr)) {
        std::free(buffer_);
        buffer_ = nullptr;
    }
    if (!buffer_) {
        DestroyQxCondition(&spaceFree_);
        DestroyQxCondition(&dataReady_);
        DestroyQxCriticalSection(&printLock_);
        DestroyQxCriticalSection(&ringLock_);
        throw std::bad_alloc();
    }
}

CDbgPrint::~CDbgPrint()
{
    if (level_ == 0)
        return;
    if (buffered_) {
        EnterQxCriticalSection(&ringLock_);
        stop_ = true;
        SignalQxCondition(&dataReady_);
        LeaveQxCriticalSection(&ringLock_);
        WaitQxThread(&writer_);
        DestroyQxThread(&writer_);
    }
    DestroyQxCondition(&spaceFree_);
    DestroyQxCondition(&dataReady_);
    DestroyQxCriticalSection(&printLock_);
    DestroyQxCriticalSection(&ringLock_);
    std::free(buffer_);
}

// Prefix, indent, text and CR LF in at most kLineSize bytes with the zero;
// over-long text is cut.
int CDbgPrint::FormatLine(char* out, unsigned long threadId, const char* format, va_list args)
{
    const int room = kLineSize - 3;  // CR, LF and the zero
    int column = 0;
    for (int i = 0; i < kColumns; ++i) {
        if (columns_[i].load(std::memory_order_relaxed) == threadId) {
            column = i;
            break;
        }
    }
    int n = 0;
    if (processThread_)
        n = std::min(room, n + std::snprintf(out + n, room - n + 1, "%lx-%lx:", GetCurrentQxProcessId(), threadId));
    if (timeStamp_)
        n = std::min(room, n + std::snprintf(out + n, room - n + 1, "%.3f : ", MyGetTickCount()));
    int indent = std::min(column * 4, room - n);
    std::memset(out + n, ' ', indent);
    n += indent;
    int wanted = std::vsnprintf(out + n, room - n + 1, format, args);
    if (wanted > 0)
        n += std::min(wanted, room - n);
    out[n++] = '\r';
    out[n++] = '\n';
    out[n] = '\0';
    return n;
}

int CDbgPrint::ThreadvPrintf(unsigned long threadId, unsigned level, const char* format, va_list args)
{
    if (level_ <= 0 || level > static_cast<unsigned>(level_))
        return 0;
    QxSectionGuard print(&printLock_);
    if (buffered_) {
        char line[kLineSize];
        int length = FormatLine(line, threadId, format, args);
        PutInRing(line, length);
        return length;
    }
    int length = FormatLine(buffer_, threadId, format, args);
    DebugSaveFileBin(fileName_, buffer_, length, 2);
    return length;
}

void CDbgPrint::PutInRing(const char* line, unsigned length)
{
    QxSectionGuard ring(&ringLock_);
    while (kRingSize - fill_ < length)
        WaitQxCondition(&spaceFree_, &ringLock_);
    unsigned first = std::min(length, kRingSize - writeOffset_);
    std::memcpy(buffer_ + writeOffset_, line, first);
    std::memcpy(buffer_, line + first, length - first);
    writeOffset_ = (writeOffset_ + length) % kRingSize;
    fill_ += length;
    SignalQxCondition(&dataReady_);
}

// Appends unread ring text to the file until stopped and empty, so the last
// lines before the stop are written too.
void CDbgPrint::Drain()
{
    EnterQxCriticalSection(&ringLock_);
    for (;;) {
        while (fill_ == 0 && !stop_)
            WaitQxCondition(&dataReady_, &ringLock_);
        if (fill_ == 0)
            break;
        unsigned start = readOffset_, length = fill_;
        LeaveQxCriticalSection(&ringLock_);
        int fd = OpenOutput(fileName_, false);
        unsigned first = std::min(length, kRingSize - start);
        if (fd >= 0) {
            WriteAll(fd, buffer_ + start, first);
            WriteAll(fd, buffer_, length - first);
            close(fd);
        }
        EnterQxCriticalSection(&ringLock_);
        readOffset_ = (start + length) % kRingSize;
        fill_ -= length;
        pthread_cond_broadcast(&spaceFree_);
    }
    LeaveQxCriticalSection(&ringLock_);
}

void* CDbgPrint::DebugPrintThread(void* self)
{
    static_cast<CDbgPrint*>(self)->Drain();
    return nullptr;
}

int CDbgPrint::Printf(unsigned level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = ThreadvPrintf(GetCurrentQxThreadId(), level, format, args);
    va_end(args);
    return n;
}

int CDbgPrint::ThreadPrintf(unsigned long threadId, unsigned level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = ThreadvPrintf(threadId, level, format, args);
    va_end(args);
    return n;
}

int CDbgPrint::Print(unsigned level, const char* text)
{
    return ThreadPrintf(GetCurrentQxThreadId(), level, "%s", text);
}

bool CDbgPrint::NewThreadColumn(unsigned long threadId)
{
    for (auto& column : columns_) {
        unsigned long expected = 0;
        if (column.compare_exchange_strong(expected, threadId))
            return true;
    }
    return false;
}

bool CDbgPrint::DeleteThreadColumn(unsigned long threadId)
{
    for (auto& column : columns_) {
        unsigned long expected = threadId;
        if (column.compare_exchange_strong(expected, 0))
            return true;
    }
    return false;
}

bool DebugSaveFileBin(const char* path, const void* data, unsigned length, unsigned mode)
{
    char full[512];
    if (mode & 0x100) {
        if (!SavePathFile(path, full, sizeof full))
            return false;
        path = full;
    }
    if ((mode & 0xFF) == 1 && length == 0)
        return unlink(path) == 0;
    int fd = OpenOutput(path, (mode & 0xFF) == 1);
    if (fd < 0)
        return false;
    WriteAll(fd, static_cast<const char*>(data), length);
    close(fd);
    return true;
}

void InitializeDbg()
{
    if (blDebugInitialized)
        return;
    std::strcpy(szSavePath, "/tmp/DrvLog/");
    uint32_t buffered = 1;
    // The shared folder is made private when the driver creates it.
    mkdir(kLogFolder, 0700);
    if (FILE* f = OpenTrustedConfig(kDebugConf, kLogFolder)) {
        ReadPairs(f, [&](const char* key, const char* value) {
            if (std::strcmp(key, "DebugLevel") == 0) {
                gdwDebugLevel = Decimal(value);
            } else if (std::strcmp(key, "SavePath") == 0) {
                // A path that leaves no room for the log file name is refused.
                size_t len = std::strlen(value);
                if (len + 1 + sizeof kLogName <= sizeof szLogFile)
                    std::memcpy(szSavePath, value, len + 1);
            } else if (std::strcmp(key, "BufferedLog") == 0) {
                buffered = Decimal(value);
            }
        });
    }
#if LLD_GEN != 1
    size_t len = std::strlen(szSavePath);
    if (len == 0 || szSavePath[len - 1] != '/')
        std::strcat(szSavePath, "/");
#endif
    std::string logFile = std::string(szSavePath) + kLogName;
    std::snprintf(szLogFile, sizeof szLogFile, "%s", logFile.c_str());

    for (const char* path : kDriverConf) {
        if (FILE* f = std::fopen(path, "re")) {
            ReadPairs(f, [](const char* key, const char* value) {
                if (std::strcmp(key, "ResetUSB") == 0)
                    dwResetUSB = Decimal(value);
                else if (std::strcmp(key, "ResetUSBTimeout") == 0)
                    dwResetUSBTimeout = Decimal(value);
            });
            break;
        }
    }

    try {
        pDbg = new CDbgPrint(szLogFile, buffered ? 7 : 3, static_cast<int>(gdwDebugLevel));
    } catch (...) {
        pDbg = nullptr;
    }
    DumpSystemEnvironmentToLog();
    blDebugInitialized = 1;
}

bool ReadDebugConfDecimal(const char* key, uint32_t* value)
{
    bool found = false;
    if (FILE* f = OpenTrustedConfig(kDebugConf, kLogFolder)) {
        ReadPairs(f, [&](const char* k, const char* v) {
            if (std::strcmp(k, key) == 0) {
                *value = Decimal(v);
                found = true;
            }
        });
    }
    return found;
}

void ReadDebugConfValues(DebugConfValue* keys, unsigned count)
{
    for (unsigned i = 0; i < count; ++i) {
        keys[i].llValue = 0;
        keys[i].blFound = false;
    }
    FILE* f = OpenTrustedConfig(kDebugConf, kLogFolder);
    if (!f)
        return;
    ReadPairs(f, [&](const char* k, const char* v) {
        for (unsigned i = 0; i < count; ++i) {
            if (std::strcmp(k, keys[i].szKey) == 0) {
                keys[i].llValue = std::strtoll(v, nullptr, 10);
                keys[i].blFound = true;
            }
        }
    });
}

void TerminateDbg()
{
    delete pDbg;
    pDbg = nullptr;
    blDebugInitialized = 0;
}

void DbgPrintf(unsigned level, const char* format, ...)
{
    if (level > gdwDebugLevel)
        return;
    va_list args;
    va_start(args, format);
    if (pDbg) {
        pDbg->ThreadvPrintf(GetCurrentQxThreadId(), level, format, args);
    } else if (szLogFile[0]) {
        char line[1024];
        int n = std::vsnprintf(line, sizeof line - 1, format, args);
        if (n >= 0) {
            n = std::min(n, static_cast<int>(sizeof line) - 2);
            line[n++] = '\n';
            AppendToFile(szLogFile, line, n);
        }
    }
    va_end(args);
}

void DbgDump(unsigned level, const void* data, unsigned size)
{
    if (level > gdwDebugLevel)
        return;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    for (unsigned row = 0; row < size; row += 16) {
        char text[11 + 16 * 3 + 1];  // "%04x : " of any offset, 16 "%02x "
        int n = std::snprintf(text, sizeof text, "%04x : ", row);
        for (unsigned i = row; i < size && i - row < 16; ++i)
            n += std::snprintf(text + n, sizeof text - n, "%02x ", bytes[i]);
        DbgPrintf(level, "%s", text);
    }
}

void DbgEopMismatch(bool frontEop, bool rearEop, unsigned frontSize, unsigned rearSize)
{
    if (frontEop != rearEop)
        DbgPrintf(1, "IoObject::ReadImage() detect error : Front EOP=%d RearEOP=%d, not both page have EOP", frontEop,
                  rearEop);
    else if (frontSize != rearSize)
        DbgPrintf(1,
                  "IoObject::ReadImage() detect error : Front EOP size=%u RearEOP size=%u, both page does different "
                  "EOP size",
                  frontSize, rearSize);
}

bool DbgNewThread(unsigned long threadId) { return pDbg && pDbg->NewThreadColumn(threadId); }

bool DbgDelThread(unsigned long threadId) { return pDbg && pDbg->DeleteThreadColumn(threadId); }

void DeleteDebugRawFile(const char* name)
{
    char path[512];
    if (SavePathFile(name, path, sizeof path))
        unlink(path);
}

void AppendDebugRawFile(const char* name, const void* data, unsigned size)
{
    char path[512];
    if (SavePathFile(name, path, sizeof path))
        AppendToFile(path, static_cast<const char*>(data), size);
}

bool RenameDebugRawFile(const char* from, const char* to)
{
    char source[512], target[512];
    if (!SavePathFile(from, source, sizeof source) || !SavePathFile(to, target, sizeof target))
        return false;
    unlink(target);
    return rename(source, target) == 0;
}

void DumpSystemEnvironmentToLog()
{
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    struct utsname name;
    bool haveName = uname(&name) == 0;
#if LLD_GEN == 1
    DbgPrintf(1, "============Debug Start==========");
#else
    DbgPrintf(1, "============Debug Start============");
#endif
    DbgPrintf(1, "Date: %d/%d/%d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
              local.tm_hour, local.tm_min, local.tm_sec);
    DbgPrintf(1, "Process ID: %lx", GetCurrentQxProcessId());
#if LLD_GEN == 1
    if (!haveName) {
        DbgPrintf(1, "Get Linux kernel information fail");
    } else {
        DbgPrintf(1, "OS name: %s ", name.sysname);
        DbgPrintf(1, "communications network name: %s ", name.nodename);
        DbgPrintf(1, "implementation release level: %s ", name.release);
        DbgPrintf(1, "release version level: %s ", name.version);
        DbgPrintf(1, "hardware type: %s ", name.machine);
    }
    Dl_info info{};
    const char* library = "";
    char modified[64] = "";
    if (dladdr(reinterpret_cast<void*>(&DumpSystemEnvironmentToLog), &info) && info.dli_fname) {
        library = info.dli_fname;
        struct stat st;
        if (stat(library, &st) == 0 && ctime_r(&st.st_mtime, modified))
            modified[strcspn(modified, "\n")] = '\0';
    }
    DbgPrintf(1, "Driver dll (%s) version = %s ", library, modified);
#else
    DbgPrintf(1, "%s: Version %s", haveName ? name.sysname : "", haveName ? name.release : "");
#endif
}
