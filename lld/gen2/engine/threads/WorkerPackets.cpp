// The workers' cancel check and the device's padding colours.
#include <cstring>

#include "JobWorkers.h"

namespace workerpacket {

// Gives the workers a cancel check taken under the job's lock, where a job without a flag counts
// as not cancelled, and a fill for padding lines in the device's own colours.
bool Cancelled(const JobWorkerContext* job)
{
    if (!job->cancel)
        return false;
    QxSectionGuard guard(job->cancelSection);
    return *job->cancel != 0;
}

}  // namespace workerpacket

void PaddingLines(uint8_t* buffer, uint32_t size, BGPADDINGTYPE kind, const QX_InquiryData_UNION* inquiry,
                  uint32_t scanMode)
{
    // Kinds above flatbed use the flatbed colour; rear starts at byte 106.
    const uint8_t* rgb = inquiry->Data + 103 + 3 * (kind > kPaddingFlatbed ? kPaddingFlatbed : kind);
    switch (ScanKind(scanMode)) {
    case kScanGray:
        std::memset(buffer, (rgb[0] + rgb[1] + rgb[2]) / 3, size);
        break;
    case kScanColor:
        // Whole triplets only: of 8 bytes the last 2 stay as they were.
        for (uint32_t i = 0; i + 3 <= size; i += 3)
            std::memcpy(buffer + i, rgb, 3);
        break;
    default:
        break;
    }
}
