// Kinds from file names, by a table of their extensions: FreeImage's own
// lookup allocates, and crashes when that allocation fails.
#include "page.h"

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

ImageKind kindOfName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return ImageKind::Unknown;
    const char* extension = path.c_str() + dot + 1;
    for (const auto& e : kExtensions)
        if (strcasecmp(e.extension, extension) == 0)
            return e.kind;
    return ImageKind::Unknown;
}

} // namespace docwriter
