// Thread plan of a scan job: which workers run, which pipes join them and how
// large the pipes, transfers and buffers are. Computed from the job's flags and
// records alone, before anything is allocated.
#pragma once

#include <cstdint>

#include "GcdLcm.h"
#include "PlanPipes.h"
#include "ScanRecords.h"

// ThreadPlan bits.
enum : uint8_t {
    kPlanFrontStages = 1,
    kPlanDeMuxDuplex = 2,
    kPlanTwoSided = 4,
    kPlanBothSidesInOneCall = 8,
    kPlanIRUV = 16,
    kPlanJpegDecodeForStages = 32,
    kPlanJpegReencode = 64,
    kPlanJpegDecodeOnly = 128,
};

// Pipe slots: each worker reads and writes fixed slots, the plan puts a pipe
// into them (one pipe often fills the output slot of one worker and the input
// slot of the next).
enum JobPipeSlot : unsigned {
    kSlotFrontIO,
    kSlotRearIO,
    kSlotFrontDeDuplexOut,
    kSlotRearDeDuplexOut,
    kSlotIRUVMainOut,
    kSlotIROut,
    kSlotUVOut,
    kSlotFrontJpegDecodeOut,
    kSlotRearJpegDecodeOut,
    kSlotFrontImageIn,
    kSlotRearImageIn,
    kSlotFrontImageOut,
    kSlotRearImageOut,
    kSlotFrontJpegEncodeIn,
    kSlotRearJpegEncodeIn,
    kSlotFrontJpegEncodeOut,
    kSlotRearJpegEncodeOut,
    kSlotFrontRead,
    kSlotRearRead,
    kSlotCount
};

constexpr uint32_t SlotBit(JobPipeSlot slot) { return 1u << slot; }

// Worker threads of a job, in the order they are joined.
enum JobThread : unsigned {
    kThreadIO,
    kThreadDeIRUV,
    kThreadDeDuplex,
    kThreadJpegDecode,
    kThreadJpegEncode,
    kThreadImageProcess,
    kThreadAPRead,
    kThreadCount
};

constexpr unsigned kMaxPlanPipes = 8;

struct ThreadPlanRow {
    uint8_t plan;
    uint8_t pipeCount;
    PlanPipe pipes[kMaxPlanPipes];
    uint8_t iruvBuffer;   // 3 x T
    uint8_t jpegBuffers;  // 0 none, 1: T, 2: T and 2T
};

// The row of a plan value, or null for a value that is not a plan.
const ThreadPlanRow* FindThreadPlan(unsigned plan);
// Bit set of the JobThread values a plan starts (the read-out thread is
// started by each scan call, never by the plan).
unsigned PlanThreads(unsigned plan);
// Every plan row, for the tests.
const ThreadPlanRow* ThreadPlanRows(unsigned* count);

constexpr long long kPageSizeCap = 150000000000LL;
constexpr uint64_t kAPBlockLimit = 52428800;  // 50 MiB

// What the plan is computed from: the device-side and caller-side records,
// what the model says and the flags the job start has found so far.
struct JobPlanInput {
    SCANPARAMETER_UNION device;
    SCANPARAMETER_UNION application;
    // Model.
    unsigned transferSize;
    unsigned lineBoundary;
    unsigned jpegSizeBoundary;
    uint8_t feature44;  // both sides are never delivered in one call
    uint8_t feature48;
    uint8_t feature64;
    uint8_t feature65;
    uint8_t deMuxInterleaved;  // the unit below counts lines
    unsigned deMuxUnit;
    unsigned multiFeedStyle;
    // Duplex transfer mode the device reported (scan method 4 only).
    unsigned duplexMode;
    // Stage lists of the front and the rear side (the rear one counts only
    // for two-sided jobs).
    unsigned frontStages;
    unsigned rearStages;
    uint32_t apBlockSize;  // the caller's block size, 0 for whole pages
};

struct JobPlan : PlanPipeSizeSet {
    uint8_t blContinuous;
    uint8_t blUnknownLength;
    uint8_t blDeviceJPEG;
    uint8_t blIRUV;
    uint8_t blTwoSided;
    uint8_t blDeMuxDuplex;
    uint8_t blEOFDuplex;
    uint8_t blHarluneDuplex;
    uint8_t blBothSidesInOneCall;
    uint8_t blRearOnly;
    uint8_t blJpegDecodeForStages;
    uint8_t blJpegReencode;
    uint8_t blJpegDecodeOnly;
    int8_t voskeEOPStyle;  // -1 the model's, else forced by the duplex mode
    unsigned duplexMode;   // as run (mode 4 or 5 may become 6)
    unsigned dwDeMuxUnit;
    uint32_t PipeMemoryUsageDivider;
    int64_t PipeDiskModeHardLimit;
    int64_t BatchScanDisableThreshold;
    uint8_t plan;
    const ThreadPlanRow* row;
    uint32_t bpl;  // device bytes per line
    uint32_t T, R, B;
    int64_t P, A;
    // Read-out buffer: the bytes asked for, whether the block size is now the
    // job's own, and the block used when that allocation fails.
    uint64_t apBufferSize;
    uint32_t apBlockSize;
    uint8_t apBlockFixed;
    uint32_t apFallbackBlock;
};

// Returns 0, or the refusal: -2005 for a job this driver cannot run (duplex
// mode above 7, continuous with modes 4 and 5 or with device JPEG, device JPEG
// in mode 0, a device line of 0 bytes, a plan that is not one of the table),
// -2999 for device values that make no sizes (a de-interleave unit of 0,
// transfer sizes past 2^31), -2006 for a caller page above the size cap.
long ComputeJobPlan(const JobPlanInput& in, JobPlan* out);

