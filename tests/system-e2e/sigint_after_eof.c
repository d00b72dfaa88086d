/* Preloaded into a SANE client (scanimage): raises SIGINT right after the
 * sane_read that ends each page SIGINT_AFTER_EOF names ("2", or "1,3": 1 the
 * first page) returns SANE_STATUS_EOF, so the client's handler runs between
 * that page and the next. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sane/sane.h>
#include <signal.h>
#include <stdlib.h>

typedef SANE_Status (*ReadFn)(SANE_Handle, SANE_Byte*, SANE_Int, SANE_Int*);

/* Whether the list `pages` names page `page`. */
static int named(const char* pages, long page)
{
    while (pages && *pages) {
        char* end;
        if (strtol(pages, &end, 10) == page)
            return 1;
        if (end == pages || *end != ',')
            return 0;
        pages = end + 1;
    }
    return 0;
}

__attribute__((visibility("default"))) SANE_Status sane_read(SANE_Handle handle, SANE_Byte* data,
                                                             SANE_Int maxLength, SANE_Int* length)
{
    static ReadFn next;
    static long ends;
    if (!next)
        next = (ReadFn)dlsym(RTLD_NEXT, "sane_read");
    if (!next)
        abort();
    const SANE_Status status = next(handle, data, maxLength, length);
    if (status == SANE_STATUS_EOF && named(getenv("SIGINT_AFTER_EOF"), ++ends))
        raise(SIGINT);
    return status;
}
