// Job start, page start, page end and job end of a scan job: the job's flags,
// sizes, buffers, pipes and worker threads, and the thread plan they follow.
#pragma once

#include <cstdint>

#include "PlanPipes.h"
#include "QxThread.h"
#include "lld1.h"

class CExtPipe;
class CImageProcess;

// Derived record, sizes and flags of the job.
extern tagScanParameter gNewScanParameter;
extern uint32_t dwBytesPerLine;
extern uint32_t dwNewBytesPerLine;
extern int64_t i64FullImageSize;
extern uint32_t dwScanBufferSize;
extern uint32_t dwMinTransferSize;
extern uint32_t dwDefaultIOSize;
extern uint32_t dwDeDuplexInterlaceSize;
extern uint32_t dwJpegDecodeBufferSize;
extern uint8_t blContinueScanInMultiFeed;
extern uint8_t blContinueScanInSkewError;
extern uint8_t blContinuousScan;
extern uint8_t blUnlimitScanLength;
extern uint8_t blScanJpegModes;
extern uint8_t blVoskeEOPStyleEnabled;
extern uint32_t DuplexModeThisJob;
extern uint8_t blDuplex;
extern uint8_t blDeMuxDuplex;
extern uint8_t blTransferDuplexTwoSide;
extern uint8_t blScanRearByDuplex;
extern uint8_t bDuplexNextADFStatus;

// Batch limits; the pipe limits are ExtPipe.h's.
extern int64_t i64BatchScanDisableThreshold;
extern uint32_t dwBatchScanCachePageLow;
extern uint32_t dwBatchScanCachePageHigh;

// Buffers: one allocation of 16 transfer sizes holds them all.
extern uint8_t* pAllocBuffer;
extern uint8_t* pIOBuffer[2];
extern uint8_t* pImageBuffer[4];
extern uint8_t* pImage2Buffer[4];
extern uint8_t* pJPEGDecodeBuffer;

// Pipes, and the ones this job owns in creation order.
extern CExtPipe* pIOPipe;
extern CExtPipe* pIOPipeRear;
extern CExtPipe* pReadPipe;
extern CExtPipe* pReadPipeRear;
extern CExtPipe* pImageInputPipe;
extern CExtPipe* pImageOutputPipe;
extern CExtPipe* pImageInputPipeRear;
extern CExtPipe* pImageOutputPipeRear;
extern CExtPipe* pDeDuplexOutputPipe;
extern CExtPipe* pDeDuplexOutputPipeRear;
extern CExtPipe* pJPEGDecodeInputPipe;
extern CExtPipe* pJPEGDecodeOutputPipe;
extern CExtPipe* pImage2InputPipe;
extern CExtPipe* pImage2OutputPipe;
constexpr unsigned kPipeCreatedCount = 5;
extern CExtPipe* PipeCreated[kPipeCreatedCount];

// Worker threads and the two stage chains.
extern QxThread threadIO, threadDeMux, threadImageProcess, threadImageProcess2, threadJPEGDec;
extern unsigned long threadIdIO, threadIdDeMux, threadIdImageProcess, threadIdImageProcess2;
extern CImageProcess* pImageProcessObj;
extern CImageProcess* pImageProcessRearObj;

// Page end: a front side's status or message waiting for the rear side, and
// the page's MICR record (its characters are bMicrDataBuffer).
extern uint8_t blStopScanForwardDuplexCode;
extern uint8_t blStopScanForwardDuplexMessage;
extern uint32_t dwStopScanForwardDupelxCode;
extern uint32_t dwStopScanForwardDuplexCodeLong;
extern uint8_t PageMicrData[24];

// Thread plan bits.
constexpr uint32_t kPlanFrontStages = 1;
constexpr uint32_t kPlanDeMuxDuplex = 2;
constexpr uint32_t kPlanDuplex = 4;
constexpr uint32_t kPlanTwoTransfers = 8;
constexpr uint32_t kPlanJpegDecode = 16;
constexpr uint32_t kPlanJfifWrap = 32;

// Where a pipe of a plan goes: each names one or more pipe globals.
enum JobPipeSlot : unsigned {
    kSlotIO,
    kSlotIORear,
    kSlotRead,
    kSlotReadRear,
    kSlotImageIn,
    kSlotImageOut,
    kSlotImageInRear,
    kSlotImageOutRear,
    kSlotDeDuplexOut,
    kSlotDeDuplexOutRear,
    kSlotDecodeIn,
    kSlotDecodeOut,
    kSlotImage2In,
    kSlotImage2Out,
    kSlotCount
};
// The pipe global of a slot.
CExtPipe*& PipeOfSlot(JobPipeSlot slot);

// One plan: its pipes in creation order, which is PipeCreated's.
struct ThreadPlanRow {
    uint32_t plan;
    uint8_t pipeCount;
    PlanPipe pipes[kPipeCreatedCount];
};
// The row of a plan value, or null.
const ThreadPlanRow* FindThreadPlan(uint32_t plan);
const ThreadPlanRow* ThreadPlanRows(unsigned* count);

constexpr int64_t kPageSizeLimit = 150000000000LL;

// What the job's flags and sizes are computed from: both records, the batch
// record, the inquiry line multiple and the model's answers.
struct JobStartInput {
    tagScanParameter caller;  // gSaveScanParameter
    tagScanParameter device;  // gNewScanParameter
    BatchScanParameter batch;
    uint32_t lineMultiple;  // inquiry byte 150, 0 counting as 1
    uint8_t voskeEOPStyle;
    uint32_t duplexMode;  // GetDuplexMode of the derived record
    uint8_t deMuxInterleaved;
    uint32_t deMuxUnit;
    uint32_t transferSize;
    uint32_t lineBoundary;
    uint8_t frontStages;  // the front stage list has entries
    uint8_t feature45, feature50, feature66, feature67;
    uint8_t inquiryDeviceJpeg;  // inquiry byte 129 bit 3
};

// The job's flags, sizes and plan.
struct JobStartPlan : PlanPipeSizeSet {
    uint8_t blContinueScanInMultiFeed, blContinueScanInSkewError, blContinuousScan;
    uint8_t blUnlimitScanLength, blScanJpegModes, blVoskeEOPStyleEnabled;
    uint32_t DuplexModeThisJob;
    uint8_t blDuplex, blDeMuxDuplex, blTransferDuplexTwoSide, blScanRearByDuplex;
    uint32_t dwBytesPerLine, dwNewBytesPerLine, dwDeDuplexInterlaceSize;
    uint32_t dwPipeMemoryUsageDivider;
    int64_t i64PipeDiskModeHardLimit, i64BatchScanDisableThreshold;
    uint32_t dwBatchScanCachePageHigh;
    uint32_t plan;
    const ThreadPlanRow* row;
    int64_t P, F;  // caller page, device page
    uint32_t dwScanBufferSize, dwMinTransferSize, dwDefaultIOSize;
    // The pipe sizes: m, M (io), P' (rear page), r, R (read).
};

// Why the computation refused the job.
enum class JobRefusal : uint8_t {
    None,
    Parameter,     // (151, 2005)
    Unsupported,   // plan 16 or 17: (151, 2005), "Thread plan %d not supported"
    Memory,        // (127, 2006): a size past 2^31, a page past the limit, a plan outside the table
};
struct JobStartResult {
    JobRefusal refusal;
    const char* text;  // the memory refusal's text
};

// The flags, sizes and plan of a job, without side effects; every refusal
// comes before anything is allocated.
JobStartResult ComputeJobStart(const JobStartInput& in, JobStartPlan* out);

// The job steps the scan exports run (ScanJob.h). StartJob builds the job; on
// false the failure pair is set and the caller runs EndJob, which frees
// whatever was built. StartPage resets the read path; EndPage reads the page
// to its release unit and clears blAPJobWorking when the job is over; EndJob
// ends the workers, joins them and frees the job.
bool StartJob();
bool StartPage();
bool EndPage();
bool EndJob();
// Drops the unread rest of the current packet from the read pipes.
void ReadScanWithdrawBuffer();
// A model that keeps the device's NVM data (feature 30) gets it read anew,
// for the edges its derivation cuts by. False, with the read's failure pair
// set, when the read fails.
bool LoadModelNvmData();

// Entries of the job's workers, each started with no argument; a worker
// whose entry is null cannot be created. Tests replace them.
struct JobWorkerEntries {
    QxThreadRoutine io;
    QxThreadRoutine deMux;
    QxThreadRoutine imageProcess;
    QxThreadRoutine imageProcess2;
};
extern JobWorkerEntries gJobWorkerEntries;

// The cancel flag, read under csScanningStatus.
bool CancelPending();

// The de-interleave worker: each data packet of pIOPipe split into the front
// side (pDeDuplexOutputPipe, with its header) and the rear side's bytes
// (pDeDuplexOutputPipeRear); every other packet forwarded.
void* DeDuplexThread(void* argument);

// The image-process worker: the model's stage chain over each data packet
// from pImageInputPipe to pImageOutputPipe; in two-sided jobs the rear chain
// over the matching bytes from pImageInputPipeRear to pImageOutputPipeRear.
void* ImageProcesingThread(void* argument);
void* ImageProcessingThread_Simplex(void* argument);
void* ImageProcessingThread_Duplex(void* argument);

// The JFIF wrapping worker of device JPEG jobs on models with feature 67:
// each page's JPEG data from pImage2InputPipe joined into one JFIF stream,
// written to pImage2OutputPipe at the page's end before its JPEG information.
void* ImageProcess2Thread(void* argument);
void* ImageProcess2Thread_Simplex(void* argument);
void* ImageProcess2Thread_Duplex(void* argument);

struct ImagePacketHeader;
// The five lines of a packet header the page end and the read path log.
void LogPacketHeader(const ImagePacketHeader& h);
// Takes a MICR packet's payload into PageMicrData and bMicrDataBuffer and logs it.
void TakeMicrPacket(CExtPipe* pipe, uint32_t size);
