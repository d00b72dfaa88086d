// Kinds from file names, by a table of their extensions: FreeImage's own
// lookup allocates, and crashes when that allocation fails.
#include "page.h"

#include <cstring>
#include <strings.h>

namespace docwriter {

namespace {

const struct {
    const char* extension;
    ImageKind kind;
} kExtensions[] = {
    {"bmp", ImageKind::Bmp},  {"jpg", ImageKind::Jpeg}, {"jif", ImageKind::Jpeg},  {"jpeg", ImageKind::Jpeg},
    {"jpe", ImageKind::Jpeg}, {"png", ImageKind::Png},  {"tga", ImageKind::Tga},   {"targa", ImageKind::Tga},
    {"tif", ImageKind::Tiff}, {"tiff", ImageKind::Tiff},
};

} // namespace

ImageKind kindOfName(const char* path)
{
    const char* const dot = path ? std::strrchr(path, '.') : nullptr;
    if (!dot || std::strchr(dot, '/'))
        return ImageKind::Unknown;
    const char* extension = dot + 1;
    for (const auto& e : kExtensions)
        if (strcasecmp(e.extension, extension) == 0)
            return e.kind;
    return ImageKind::Unknown;
}

} // namespace docwriter
