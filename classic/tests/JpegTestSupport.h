// JPEG helpers for the classic driver's tests: smooth test images, a plain
// libjpeg-turbo encoder with chosen tables and sampling, the entropy-coded
// part of a file, and a closeness measure.
#pragma once

#include <cstdint>
#include <vector>

namespace jpegtest {

using Bytes = std::vector<uint8_t>;

// A smooth image (gradients and a soft disc), `components` bytes a pixel.
Bytes SmoothImage(int width, int height, int components, uint32_t seed = 1);

// A baseline file with the standard Huffman tables.  With tables (natural
// order) they are used as they stand; otherwise libjpeg's quality 90.
// `sampling` is the luma sampling code: 0 1x1, 1 2x1, 2 1x2, 3 2x2.
Bytes EncodeJpeg(const Bytes& pixels, int width, int height, int components, int sampling = 0,
                 const uint8_t* luma = nullptr, const uint8_t* chroma = nullptr);

// The entropy-coded data of a file: what follows its start-of-scan segment,
// without the end-of-image marker.
Bytes EntropyData(const Bytes& jpeg);

// The mean absolute difference of two equal-size sample arrays.
double MeanAbsDiff(const Bytes& a, const Bytes& b);

}  // namespace jpegtest
