// libFuzzer target: a page of any kind checked and decoded from memory, and
// decoded at its own depth (alpha and 16-bit samples kept) as the page edits
// do. A refusal says why; a page taken has the size its check read, within
// the page bound, and its check alone takes it too.
#include "page.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const docwriter::PageBytes bytes(data, size);
    docwriter::PageHeader page, checked;
    std::string error, checkError;
    docwriter::Bitmap dib(docwriter::decodePage(bytes, page, error));
    if (!dib) {
        if (error.empty() || page.refusal == docwriter::Refusal::None)
            __builtin_trap();
        return 0;
    }
    if (!docwriter::checkPage(bytes, checked, checkError) || static_cast<int>(FreeImage_GetWidth(dib.get())) != page.width
        || static_cast<int>(FreeImage_GetHeight(dib.get())) != page.height || page.width != checked.width
        || page.height != checked.height || page.memory > docwriter::kPageMemoryLimit)
        __builtin_trap();
    docwriter::PageHeader kept;
    std::string keptError;
    docwriter::Bitmap deep(docwriter::decodePage(bytes, kept, keptError, 0, true));
    if (!deep ? keptError.empty() || kept.refusal == docwriter::Refusal::None
              : static_cast<int>(FreeImage_GetWidth(deep.get())) != page.width
                    || static_cast<int>(FreeImage_GetHeight(deep.get())) != page.height
                    || kept.memory > docwriter::kPageMemoryLimit)
        __builtin_trap();
    return 0;
}
