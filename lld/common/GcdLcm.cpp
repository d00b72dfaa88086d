#include "GcdLcm.h"

#include <numeric>

unsigned GetGCD(unsigned a, unsigned b) { return std::gcd(a, b); }

unsigned GetLCM(unsigned a, unsigned b)
{
    const unsigned d = GetGCD(a, b);
    return d ? a / d * b : 0;
}
