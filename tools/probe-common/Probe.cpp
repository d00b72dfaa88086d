/*
 * Finds and loads a driver library at run time and turns command-line words into numbers and
 * bytes. A library handle from LoadLibrary goes to Symbol for each lookup, and both report
 * failures on stderr. ParseGeneral builds on Number, Hex and ElementSize, and refuses bad operands
 * by returning false.
 */
#include "Probe.h"

#include <dlfcn.h>
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace probe {

const char* LibraryPath(int argc, char** argv, int* at, const char* env, const char* fallback)
{
    const char* path = std::getenv(env);
    // A trailing "--library" with no value is left at *at, and the environment or fallback path
    // applies.
    if (*at + 1 < argc && std::strcmp(argv[*at], "--library") == 0) {
        path = argv[*at + 1];
        *at += 2;
    }
    return path ? path : fallback;
}

bool Help(int argc, char** argv, const char* usage, const char* about)
{
    if (argc < 2 || std::strcmp(argv[1], "--help") != 0)
        return false;
    std::fputs(usage, stdout);
    std::fputs(about, stdout);
    return true;
}

void* LoadLibrary(const char* path)
{
    // RTLD_NOW resolves undefined functions here, so an unresolved one fails the load instead of a
    // later call.
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        std::fprintf(stderr, "%s: cannot load %s: %s\n", program_invocation_short_name, path, dlerror());
    return lib;
}

void* Symbol(void* lib, const char* name)
{
    void* f = dlsym(lib, name);
    if (!f)
        std::fprintf(stderr, "%s: %s missing: %s\n", program_invocation_short_name, name, dlerror());
    return f;
}

bool Number(const char* word, unsigned long* out)
{
    char* end = nullptr;
    // strtoul reports overflow only through errno and never clears it, so a stale value would
    // reject a good number.
    errno = 0;
    *out = std::strtoul(word, &end, 0);
    return errno == 0 && end != word && *end == '\0' && word[0] != '-';
}

bool NumberPair(const char* text, unsigned long* first, unsigned long* second)
{
    const char* colon = std::strchr(text, ':');
    return colon && Number(std::string(text, colon).c_str(), first) && Number(colon + 1, second);
}

bool Hex(const std::vector<const char*>& words, size_t from, std::vector<uint8_t>* out)
{
    for (size_t w = from; w < words.size(); ++w) {
        const std::string text = words[w];
        // Each word must hold whole bytes: "0a1b" gives two, but "0a1" fails. Bytes from earlier
        // words stay in *out on failure.
        if (text.size() % 2 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        for (size_t i = 0; i < text.size(); i += 2)
            out->push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return true;
}

void PrintHex(const char* name, const uint8_t* data, unsigned size)
{
    std::printf("%s=", name);
    for (unsigned i = 0; i < size; ++i)
        std::printf("%02x", data[i]);
    std::printf("\n");
}

unsigned ElementSize(unsigned long type)
{
    static const uint8_t kSizes[16] = {0, 0, 1, 2, 4, 8, 1, 2, 4, 1, 1, 2, 4, 8, 4, 8};
    return type < 16 ? kSizes[type] : 0;
}

bool ParseGeneral(const std::vector<const char*>& words, bool read, unsigned long maxCount, GeneralOperands* out)
{
    if (words.size() < 2 || !Number(words[0], &out->tag) || !Number(words[1], &out->type))
        return false;
    const unsigned size = ElementSize(out->type);
    if (read) {
        if (words.size() != 3 || !Number(words[2], &out->count) || out->count > maxCount)
            return false;
        // Type 4 with count 3 gives 12 zero bytes; an unknown type leaves data empty but keeps
        // count.
        out->data.assign(out->count * size, 0);
        return true;
    }
    // Hex appends, so out->data must start empty or old bytes enter the count.
    if (!Hex(words, 2, &out->data))
        return false;
    out->count = size ? out->data.size() / size : out->data.size();
    return out->count <= maxCount;
}

}  // namespace probe
