// Greatest common divisor and least common multiple of the job start and the
// device models, on unsigned 32-bit values.
#pragma once

// Euclid's algorithm; a when b is 0.
unsigned GetGCD(unsigned a, unsigned b);
// (a / GetGCD(a, b)) x b in 32 bits (wrapping); 0 when both are 0.
unsigned GetLCM(unsigned a, unsigned b);
