// Preloaded into a program (LD_PRELOAD): the file REWRITE_PAGE is written
// over in place with the bytes of the file REWRITE_WITH before the
// program's REWRITE_BEFORE_PREAD-th pread() of it from any offset, or after
// its first read() of it when REWRITE_AFTER_READ is set; with
// REWRITE_SETS_TIMES_BACK its times are then set back. At its end it says
// on standard error whether it was.
#include "ChangeOnRead.h"
#include "RewriteOnRead.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

struct Setup {
    Setup()
    {
        const char* page = std::getenv("REWRITE_PAGE");
        const char* with = std::getenv("REWRITE_WITH");
        if (!page || !with)
            return;
        std::ifstream in(with, std::ios::binary);
        const std::vector<unsigned char> bytes {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const bool timesBack = std::getenv("REWRITE_SETS_TIMES_BACK") != nullptr;
        if (const char* nth = std::getenv("REWRITE_BEFORE_PREAD"))
            rewriteonread::rewriteBeforeRead(page, bytes, std::atoi(nth), true, timesBack);
        if (std::getenv("REWRITE_AFTER_READ"))
            changeonread::changeAfterFirstRead(page, bytes, timesBack);
    }
    ~Setup()
    {
        static const char message[] = "rewrite_on_read: the page was rewritten\n";
        if (rewriteonread::rewritten() || changeonread::changed()) {
            [[maybe_unused]] const ssize_t written = ::write(2, message, sizeof message - 1);
        }
    }
} setup;

} // namespace
