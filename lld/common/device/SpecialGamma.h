// The shaping curve of the document-scanner series' gamma tables, the same in
// both driver generations.
#pragma once

// Writes dst[i] = src[T[i]], T a level curve that clips below `black` and
// above `white` (both moved inwards by `margin`), is shifted by `offset`
// (limited to 0-255) and bent by `gamma`. src and dst hold 256 entries and do
// not overlap.
void MakeSpecialGamma(const unsigned char* src, unsigned char* dst, double gamma, int offset, int margin, int white,
                      int black);
