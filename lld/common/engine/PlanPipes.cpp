/*
 * Turns a pipe's size class into its minimum and maximum from the job's size set; a value outside
 * the four classes leaves both outputs untouched.
 */
#include "PlanPipes.h"

void PlanPipeSizes(const PlanPipeSizeSet& sizes, PipeSizeClass size, long long* minSize, long long* maxSize)
{
    switch (size) {
    case kSizeIO:
        *minSize = sizes.ioMin;
        *maxSize = sizes.ioMax;
        break;
    case kSizeRearPage:
        *minSize = *maxSize = sizes.rearPage;
        break;
    case kSizeRead:
        *minSize = sizes.readMin;
        *maxSize = sizes.readMax;
        break;
    case kSizeReadIO:
        *minSize = sizes.readMin;
        *maxSize = sizes.ioMax;
        break;
    }
}
