/*
 * Both multiples divide before multiplying, which keeps the intermediate value small.
 */
#include "GcdLcm.h"

#include <numeric>

unsigned GetGCD(unsigned a, unsigned b) { return std::gcd(a, b); }

unsigned GetLCM(unsigned a, unsigned b)
{
    const unsigned d = GetGCD(a, b);
    return d ? a / d * b : 0;
}

uint64_t Lcm64(uint64_t a, uint64_t b)
{
    const uint64_t d = std::gcd(a, b);
    return d ? a / d * b : 0;
}

// Limit 10 with unit 4 gives 8.
uint64_t WholeUnits(uint64_t limit, uint64_t unit) { return limit >= unit ? unit * (limit / unit) : unit; }
