// What the driver says about one image block: where it belongs (page, side,
// line and byte offsets) and how its bytes are laid out.  Taken from the
// metadata document that Read hands back with every block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
  // What the window lets the side be: its lines (of one side, also on
  // "Both" blocks) and their bytes, raw; 0 when the document does not say.
  uint32_t estimateLength = 0;
  uint64_t estimateImageSize = 0;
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

// One Result of an operation document: a block's metadata, or the
// driver's failure (errorCode not 0, with its description).
struct OperationResult {
  BlockMetadata meta;
  uint32_t errorCode = 0;
  std::string description;
};

// Reads the operation document a host read leaves with its blocks
// ("<Operation>" with one "<Result>" per block the driver delivered, in
// order).  False, with the reason in *error, when the text is not one or a
// block's metadata is malformed.
bool ParseOperationMetadata(const std::string& utf8Document, std::vector<OperationResult>* results,
                            std::string* error);

}  // namespace pxscan
