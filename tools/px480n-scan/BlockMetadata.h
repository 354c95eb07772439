// What the driver says about one image block: where it belongs (page, side,
// line and byte offsets) and how its bytes are laid out.  Taken from the
// metadata document that Read hands back with every block.
#pragma once

#include <cstdint>
#include <string>

namespace pxscan {

enum class BlockSide { Front, Back, Both };

struct BlockMetadata {
  uint32_t page = 0;
  BlockSide side = BlockSide::Front;
  bool jpeg = false;  // Compression "JPG"
  // Raw blocks: lines of the side (or, for "Both", of the interleaved
  // stream) delivered before this block.  JPEG blocks: bytes before it.
  uint64_t lineOffset = 0;
  uint64_t byteOffset = 0;
  uint64_t numberOfBytes = 0;
  // "Both" blocks: the device alternates chunks of this many lines of each
  // side; SideOrder 1 puts the back side's chunk first.
  uint32_t linesPerSide = 0;
  uint32_t sideOrder = 0;
  uint32_t bytesPerLine = 0;  // absent (0) on JPEG blocks
  uint32_t bitsPerPixel = 0;
  uint32_t width = 0;   // pixels
  uint32_t length = 0;  // lines of the whole side; 0 until the side's last block
  uint32_t xResolution = 0, yResolution = 0;
  uint64_t imageSize = 0;  // bytes of the whole side, with the last block
  std::string pixels;      // "RGB", "BGR", "SingleChannel"
  std::string interleave;  // "Pixel", "Line", "Plane"
  std::string lineOrder;   // "TopDown", "BottomUp"
  std::string pixelOrder;  // "LeftRight", "RightLeft"
  std::string pixelGender; // "BlackIsZero", "WhiteIsZero"
  std::string bitOrder;    // "MSBFirst", "LSBFirst"
};

// Reads a metadata document.  False, with the reason in *error, when the text
// is not one or a number in it is missing or malformed.
bool ParseBlockMetadata(const std::string& utf8Document, BlockMetadata* meta, std::string* error);

}  // namespace pxscan
