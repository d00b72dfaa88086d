// What the driver probes share: loading a driver library as a SANE backend
// would (dlopen and dlsym only), and reading and printing their operands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace probe {

// The driver library's path: "--library PATH" at argv[*at] (*at then moves
// past it), else the environment variable `env`, else `fallback`.
const char* LibraryPath(int argc, char** argv, int* at, const char* env, const char* fallback);

// True after printing `usage` and then `about` on stdout when the first
// argument is "--help".
bool Help(int argc, char** argv, const char* usage, const char* about);

// Loads the library; null after a message on stderr.
void* LoadLibrary(const char* path);

// The named function, or null after a message on stderr.
void* Symbol(void* lib, const char* name);

template <class T>
bool Bind(void* lib, const char* name, T* out)
{
    *out = reinterpret_cast<T>(Symbol(lib, name));
    return *out != nullptr;
}

// A whole unsigned number in any base with the usual prefixes.
bool Number(const char* word, unsigned long* out);

// "FIRST:SECOND", two whole numbers as Number reads them.
bool NumberPair(const char* text, unsigned long* first, unsigned long* second);

// Hexadecimal bytes, in any number of words from words[from] on.
bool Hex(const std::vector<const char*>& words, size_t from, std::vector<uint8_t>* out);

// "name=" and the bytes as hex digits.
void PrintHex(const char* name, const uint8_t* data, unsigned size);

// Element size of a general-operation data type; 0 for unknown types.
unsigned ElementSize(unsigned long type);

// Operands of general-read (TAG TYPE COUNT: `data` is COUNT zeroed elements)
// or general-write (TAG TYPE HEX...: COUNT is the byte count over the
// element size, or the byte count for unknown types); false when one is not
// a number or bytes, or COUNT exceeds `maxCount`.
struct GeneralOperands {
    unsigned long tag = 0, type = 0, count = 0;
    std::vector<uint8_t> data;
};
bool ParseGeneral(const std::vector<const char*>& words, bool read, unsigned long maxCount, GeneralOperands* out);

}  // namespace probe
