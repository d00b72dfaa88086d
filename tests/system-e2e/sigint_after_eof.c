/* Preloaded into a SANE client (scanimage): raises SIGINT right after the
 * sane_read that ends page SIGINT_AFTER_EOF (1 the first) returns
 * SANE_STATUS_EOF, so the client's handler runs between that page and the
 * next. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sane/sane.h>
#include <signal.h>
#include <stdlib.h>

typedef SANE_Status (*ReadFn)(SANE_Handle, SANE_Byte*, SANE_Int, SANE_Int*);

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
    const char* after = getenv("SIGINT_AFTER_EOF");
    if (status == SANE_STATUS_EOF && after && ++ends == strtol(after, NULL, 10))
        raise(SIGINT);
    return status;
}
