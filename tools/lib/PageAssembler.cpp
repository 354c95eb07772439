#include "PageAssembler.h"

#include <cstring>

namespace pxscan {

PageAssembler::PageAssembler(uint64_t maxSideBytes) : m_maxSideBytes(maxSideBytes) {}

SideImage& PageAssembler::Side(const BlockMetadata& meta, bool back) {
  SideImage& side = m_sides[{meta.page, back}];
  side.page = meta.page;
  side.back = back;
  side.jpeg = meta.jpeg;
  side.width = meta.width;
  side.bitsPerPixel = meta.bitsPerPixel;
  if (meta.bytesPerLine != 0) side.bytesPerLine = meta.bytesPerLine;
  side.xResolution = meta.xResolution;
  side.yResolution = meta.yResolution;
  side.pixels = meta.pixels;
  side.interleave = meta.interleave;
  side.lineOrder = meta.lineOrder;
  side.pixelOrder = meta.pixelOrder;
  side.pixelGender = meta.pixelGender;
  side.bitOrder = meta.bitOrder;
  return side;
}

bool PageAssembler::Place(SideImage& side, uint64_t offset, const uint8_t* data, size_t size,
                          std::string* error) {
  if (offset > m_maxSideBytes || size > m_maxSideBytes - offset) {
    *error = "a block of page " + std::to_string(side.page) + " lies beyond " +
             std::to_string(m_maxSideBytes) + " bytes of its side";
    return false;
  }
  if (side.data.size() < offset + size) side.data.resize(offset + size);
  if (size != 0) std::memcpy(side.data.data() + offset, data, size);
  return true;
}

bool PageAssembler::AddBlock(const BlockMetadata& meta, const uint8_t* data, size_t size,
                             std::string* error) {
  if (meta.side == BlockSide::Both) return AddInterleaved(meta, data, size, error);

  SideImage& side = Side(meta, meta.side == BlockSide::Back);
  if (meta.jpeg) {
    // JPEG blocks are addressed in bytes of the side's stream.
    if (!Place(side, meta.byteOffset, data, size, error)) return false;
    if (meta.length != 0) {
      side.ended = true;
      side.imageSize = meta.imageSize;
    }
    return true;
  }
  if (meta.bytesPerLine == 0) {
    *error = "a raw block of page " + std::to_string(meta.page) + " has no bytes per line";
    return false;
  }
  if (!Place(side, meta.lineOffset * meta.bytesPerLine, data, size, error)) return false;
  if (meta.length != 0) {
    side.ended = true;
    side.lines = meta.length;
  }
  return true;
}

// Two-sided blocks carry chunks of linesPerSide lines, front and back in
// turn (back first with SideOrder 1); LineOffset counts lines of that
// interleaved stream, and Length, at the end, the lines of one side.
bool PageAssembler::AddInterleaved(const BlockMetadata& meta, const uint8_t* data, size_t size,
                                   std::string* error) {
  const std::string where = "a two-sided block of page " + std::to_string(meta.page);
  if (meta.jpeg) {
    *error = where + " is compressed";
    return false;
  }
  if (meta.bytesPerLine == 0 || meta.linesPerSide == 0) {
    *error = where + " has no bytes per line or lines per side";
    return false;
  }
  if (size % meta.bytesPerLine != 0) {
    *error = where + " does not hold whole lines";
    return false;
  }
  SideImage* sides[2] = {&Side(meta, false), &Side(meta, true)};
  const uint64_t lps = meta.linesPerSide;
  const uint64_t lines = size / meta.bytesPerLine;
  for (uint64_t j = 0; j < lines; ++j) {
    const uint64_t streamLine = meta.lineOffset + j;
    const uint64_t chunk = streamLine / lps;
    const bool back = ((chunk % 2) != 0) != (meta.sideOrder != 0);
    const uint64_t sideLine = (chunk / 2) * lps + streamLine % lps;
    if (!Place(*sides[back], sideLine * meta.bytesPerLine, data + j * meta.bytesPerLine,
               meta.bytesPerLine, error)) {
      return false;
    }
  }
  if (meta.length != 0) {
    for (SideImage* side : sides) {
      side->ended = true;
      side->lines = meta.length;
    }
  }
  return true;
}

std::vector<SideImage> PageAssembler::TakeSides() {
  std::vector<SideImage> sides;
  sides.reserve(m_sides.size());
  for (auto& [key, side] : m_sides) {
    if (side.jpeg) {
      if (side.imageSize != 0 && side.data.size() > side.imageSize) side.data.resize(side.imageSize);
    } else if (side.bytesPerLine != 0) {
      // A side that never got its last block keeps the whole lines it has.
      if (!side.ended) side.lines = static_cast<uint32_t>(side.data.size() / side.bytesPerLine);
      side.data.resize(uint64_t(side.lines) * side.bytesPerLine);
    }
    sides.push_back(std::move(side));
  }
  m_sides.clear();
  return sides;
}

}  // namespace pxscan
