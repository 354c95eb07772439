// The JPEG pieces the driver writes itself: the quantisation pair for a
// window's quality and the size of the JFIF header put in front of a side.
#pragma once

#include "platform/wintypes.h"

// The standard luminance and chrominance tables scaled for an IJG quality
// (1 to 100), 64 entries each in natural (row by row) order.
void ComputeQuantTables(int quality, BYTE* luminance, BYTE* chrominance);

// Bytes of the header BuildJfifHeader writes for this sampling argument and
// bits per pixel (24 colour, else grey).
DWORD JfifHeaderSize(BYTE compressArg, int bitsPerPixel);
