// Greatest common divisor and least common multiple of the job start and the
// device models, on unsigned 32-bit values; the job starts' 64-bit sizing.
#pragma once

#include <cstdint>

// Euclid's algorithm; a when b is 0.
unsigned GetGCD(unsigned a, unsigned b);
// (a / GetGCD(a, b)) x b in 32 bits (wrapping); 0 when both are 0.
unsigned GetLCM(unsigned a, unsigned b);

// The same in 64 bits, where a job's sizes must not wrap.
uint64_t Lcm64(uint64_t a, uint64_t b);
// Largest multiple of unit not above limit, or unit itself when limit is smaller.
uint64_t WholeUnits(uint64_t limit, uint64_t unit);
