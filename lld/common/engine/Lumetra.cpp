/*
 * Forwards JPEG calls to a linked C codec and writes a level-1 log line before and after each one.
 * Each codec method checks that its function exists, adapts the pointer types and passes a closure
 * to Logged, which runs it and hands back the codec's result or kCodecMissing. Initialize succeeds
 * only when both of its steps do, library start and debug setting; Terminate ends the library, and
 * the destructor calls it too.
 */
#include "Lumetra.h"

#include "DbgPrint.h"

// The casts in Size and Word need this: were long 32 bits wide, the codec would write 8 bytes into
// a 4-byte variable of the caller.
static_assert(sizeof(unsigned long) == sizeof(uint64_t) && sizeof(long) == sizeof(int64_t),
              "codec sizes are 64-bit words");

CLumetra* pLumetra = nullptr;

namespace {

// Result of a call into a codec function the process does not have.
constexpr long kCodecMissing = -1;

// Generation 1 names the codec weakly: a function the process does not have
// has a null address and is never called.
template <class Function>
bool Resolved(Function* function)
{
    return function != nullptr;
}

uint8_t** Out(void** p) { return reinterpret_cast<uint8_t**>(p); }
uint64_t* Size(unsigned long* p) { return reinterpret_cast<uint64_t*>(p); }
int64_t* Word(long* p) { return reinterpret_cast<int64_t*>(p); }

// Entry and exit lines around one codec call.
template <class Call>
long Logged(const char* name, bool resolved, Call call)
{
    DbgPrintf(1, "=> Lumetra image - %s", name);
    // The closure runs only when the function resolved, so a null address is not called; the exit
    // line is logged either way.
    long ret = resolved ? call() : kCodecMissing;
    DbgPrintf(1, "<= Lumetra image - %s", name);
    return ret;
}

}  // namespace

CLumetra::~CLumetra() { Terminate(); }

bool CLumetra::Initialize()
{
    DbgPrintf(1, "*** Use Lumetra static library.");
    if (!Resolved(InitializeLib) || !Resolved(SetDebugMode)) {
        DbgPrintf(1, "*** Lumetra initialize fail lRet = %d", static_cast<int>(kCodecMissing));
        return false;
    }
    int ret = InitializeLib(nullptr);
    // Runs only after a successful start. Debug levels up to 4 are passed as 0, while 5 is passed
    // as 5.
    if (ret == 0)
        ret = SetDebugMode(gdwDebugLevel > 4 ? static_cast<int32_t>(gdwDebugLevel) : 0, szSavePath);
    if (ret != 0) {
        DbgPrintf(1, "*** Lumetra initialize fail lRet = %d", ret);
        return false;
    }
    return true;
}

void CLumetra::Terminate()
{
    if (Resolved(TerminateLib))
        TerminateLib();
}

long CLumetra::Lumetra_JpegDecoder(uint8_t* pSrc, void** pDes, NIDATA* pNi, unsigned long* size, long* pStatus)
{
    return Logged("JpegDecoder", Resolved(JpegDecoder),
                  [&] { return JpegDecoder(pSrc, Out(pDes), pNi, Size(size), Word(pStatus)); });
}

long CLumetra::Lumetra_JpegEncoder(uint8_t* pSrc, void** pDes, NIDATA* pNi, unsigned long* size, long* pStatus)
{
    return Logged("JpegEncoder", Resolved(JpegEncoder),
                  [&] { return JpegEncoder(pSrc, Out(pDes), pNi, Size(size), Word(pStatus)); });
}

long CLumetra::Lumetra_JpegCrop(uint8_t* pSrc, void** pDes, NIDATA* pNi, unsigned long* size, long* pStatus,
                                unsigned long srcSize, long* stripHeight)
{
    return Logged("JpegCrop", Resolved(JpegCrop), [&] {
        return JpegCrop(pSrc, Out(pDes), pNi, Size(size), Word(pStatus), srcSize, Word(stripHeight));
    });
}

long CLumetra::Lumetra_JpegCropCont(uint8_t* pSrc, void** pDes, NIDATA* pNi, unsigned long* size, long* pStatus,
                                    unsigned long srcSize, uint8_t* pSrcRequest, unsigned long requestSize,
                                    long requestLines, long* stripHeight)
{
    return Logged("JpegCropCont", Resolved(JpegCropCont), [&] {
        return JpegCropCont(pSrc, Out(pDes), pNi, Size(size), Word(pStatus), srcSize, pSrcRequest, requestSize,
                            requestLines, Word(stripHeight));
    });
}

void CLumetra::Lumetra_JFreeMemory(void* buffer)
{
    // Logged works on long, so the result is widened to fit and then dropped.
    Logged("FreeMemory", Resolved(FreeMemory), [&] { return static_cast<long>(FreeMemory(buffer)); });
}
