// Worker threads of a scan job between the I/O thread and the read-out: the
// image-process, JPEG decode and JPEG encode threads, and what they read of
// the job.
#pragma once

#include <cstdint>
#include <vector>

#include "ExtPipe.h"
#include "ImagePacketHeader.h"
#include "ImageProcess.h"
#include "QxThread.h"
#include "ScanRecords.h"
#include "Scanner.h"
#include "ThreadPlan.h"
#include "WorkerPackets.h"

// The job as the workers see it; the job start fills it before any worker runs.
struct JobWorkerContext {
    CExtPipe* pipes[kSlotCount] = {};
    CImageProcess* frontChain = nullptr;
    CImageProcess* rearChain = nullptr;
    CImageProcess* iruvChain = nullptr;
    SCANPARAMETER_UNION device = {};
    SCANPARAMETER_UNION application = {};
    uint32_t transferSize = 0;  // T
    uint32_t readBlock = 0;     // B
    uint8_t blTwoSided = 0;
    uint8_t blIRUV = 0;
    uint8_t blBothSidesInOneCall = 0;
    uint8_t blEOFDuplex = 0;
    uint8_t blHarluneDuplex = 0;
    uint8_t blJpegDecodeForStages = 0;  // plan bit 5
    uint8_t blJpegReencode = 0;         // plan bit 6
    uint8_t feature64 = 0;              // fixed-length pages are padded
    uint8_t feature68 = 0;              // device JPEG comes as strips to wrap
    QX_InquiryData_UNION inquiry = {};
    uint8_t* cancel = nullptr;  // guarded by cancelSection
    QxCriticalSection* cancelSection = nullptr;
    char deviceName[256] = {};
    uint32_t duplexMode = 0;  // as the device reported it
    uint32_t deMuxUnit = 0;   // bytes of one side per interleave block
};

// Thread entries; the argument is the JobWorkerContext.
void* ImageProcesingThread(void* job);
void* JpegDecodeThread(void* job);
void* JpegEncodeThread(void* job);
void* DeDuplexThread(void* job);
void* DeIRUVThread(void* job);

void ImageProcessingThread_Simplex(JobWorkerContext* job);
void ImageProcessingThread_Duplex(JobWorkerContext* job);
void ImageProcessingThread_Duplex_JpegDecode(JobWorkerContext* job);
void ImageProcessingThread_SimplexWithIRUV(JobWorkerContext* job);

enum BGPADDINGTYPE : uint32_t { kPaddingFront = 0, kPaddingRear = 1, kPaddingFlatbed = 2 };

// Fills with one of the device's three padding colours (inquiry bytes 103-111):
// gray for scan mode 2, R, G, B triplets for mode 4, untouched otherwise.
void PaddingLines(uint8_t* buffer, uint32_t size, BGPADDINGTYPE kind, const QX_InquiryData_UNION* inquiry,
                  uint32_t scanMode);

namespace workerpacket {
// Reads the cancel flag under its section.
bool Cancelled(const JobWorkerContext* job);
}  // namespace workerpacket
