#include "PageAssembler.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "SideStorage.h"

namespace pxscan {

namespace {

// offset = line × bytesPerLine, or more than any side may be when that
// overflows.
uint64_t LineStart(uint64_t line, uint64_t bytesPerLine) {
  uint64_t offset = 0;
  return __builtin_mul_overflow(line, bytesPerLine, &offset) ? UINT64_MAX : offset;
}

}  // namespace

PageAssembler::PageAssembler(uint64_t maxSideBytes) : m_maxSideBytes(maxSideBytes) {}

PageAssembler::~PageAssembler() { Clear(); }

PageAssembler::PageAssembler(PageAssembler&& other) noexcept
    : m_maxSideBytes(other.m_maxSideBytes), m_pageLines(other.m_pageLines), m_sides(std::move(other.m_sides)) {
  other.m_sides.clear();
}

PageAssembler& PageAssembler::operator=(PageAssembler&& other) noexcept {
  if (this != &other) {
    Clear();
    m_maxSideBytes = other.m_maxSideBytes;
    m_pageLines = other.m_pageLines;
    m_sides = std::move(other.m_sides);
    other.m_sides.clear();
  }
  return *this;
}

void PageAssembler::Clear() {
  for (auto& [key, side] : m_sides) SideStorage::Give(std::move(side.data));
  m_sides.clear();
}

// The room a side's storage gets with its first block, from the raw size
// the window lets the side be.
uint64_t PageAssembler::FirstRoom(const BlockMetadata& meta) const {
  uint64_t raw = meta.estimateImageSize;
  if (meta.estimateLength != 0 && meta.bytesPerLine != 0) raw = uint64_t(meta.estimateLength) * meta.bytesPerLine;
  return SideStorage::FirstRoom(raw, meta.jpeg, m_maxSideBytes);
}

SideImage& PageAssembler::Side(const BlockMetadata& meta, bool back) {
  auto [at, fresh] = m_sides.try_emplace({meta.page, back});
  SideImage& side = at->second;
  if (fresh) side.data = SideStorage::Take(static_cast<size_t>(FirstRoom(meta)));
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
  // Blocks come in order: each is appended, never zero-filled first.  One
  // that comes early leaves zeros in the gap until its predecessors come;
  // one that comes again overwrites.
  std::vector<uint8_t>& bytes = side.data;
  const bool inOrder = offset == bytes.size();
  try {
    if (offset > bytes.size()) bytes.resize(static_cast<size_t>(offset));
    const size_t overlap = std::min<size_t>(size, bytes.size() - static_cast<size_t>(offset));
    if (overlap != 0) std::memcpy(bytes.data() + offset, data, overlap);
    if (overlap != size) bytes.insert(bytes.end(), data + overlap, data + size);
  } catch (const std::bad_alloc&) {
    *error = "no memory for page " + std::to_string(side.page) + " (" + std::to_string(offset + size) + " bytes)";
    return false;
  }
  if (m_onArrival) m_onArrival(Arrival{side, offset, bytes.data() + offset, size, inOrder});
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
  // Lines past the page asked for are not the page's.
  if (m_pageLines != 0) {
    const uint64_t room = meta.lineOffset >= m_pageLines ? 0 : (m_pageLines - meta.lineOffset) * meta.bytesPerLine;
    if (size > room) size = static_cast<size_t>(room - room % meta.bytesPerLine);
  }
  if (size != 0 && !Place(side, LineStart(meta.lineOffset, meta.bytesPerLine), data, size, error)) return false;
  if (meta.length != 0) {
    side.ended = true;
    side.lines = m_pageLines != 0 ? std::min(meta.length, m_pageLines) : meta.length;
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
  // The lines of one chunk are consecutive lines of one side: placed
  // together.
  for (uint64_t j = 0; j < lines;) {
    const uint64_t streamLine = meta.lineOffset + j;
    const uint64_t chunk = streamLine / lps;
    const uint64_t inChunk = streamLine % lps;
    const uint64_t run = std::min(lps - inChunk, lines - j);
    const bool back = ((chunk % 2) != 0) != (meta.sideOrder != 0);
    const uint64_t sideLine = (chunk / 2) * lps + inChunk;
    // Lines of a chunk the device finished past the page asked for are
    // not the page's.
    uint64_t kept = run;
    if (m_pageLines != 0) kept = sideLine >= m_pageLines ? 0 : std::min<uint64_t>(run, m_pageLines - sideLine);
    if (kept != 0 && !Place(*sides[back], LineStart(sideLine, meta.bytesPerLine), data + j * meta.bytesPerLine,
                            static_cast<size_t>(kept * meta.bytesPerLine), error)) {
      return false;
    }
    j += run;
  }
  if (meta.length != 0) {
    for (SideImage* side : sides) {
      side->ended = true;
      side->lines = m_pageLines != 0 ? std::min(meta.length, m_pageLines) : meta.length;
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
