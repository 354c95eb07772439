// Puts each side of each page together from the blocks Read delivers, using
// only what each block's metadata says: the side, the line or byte offset,
// and for two-sided blocks how the device interleaved the sides.
//
// Each block is copied once, straight to its place in its side's storage,
// which is sized once with the side's first block from what the metadata
// says the side may be (SideStorage gives storage a finished side handed
// back).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "BlockMetadata.h"
#include "SideImage.h"

namespace pxscan {

class PageAssembler {
 public:
  // No side grows beyond maxSideBytes: metadata that places a block further
  // out is refused rather than followed into a huge allocation.
  explicit PageAssembler(uint64_t maxSideBytes = uint64_t(1) << 31);
  ~PageAssembler();  // hands the storage of sides in progress back
  PageAssembler(PageAssembler&& other) noexcept;  // the arrival sink stays behind
  PageAssembler& operator=(PageAssembler&& other) noexcept;

  // The lines of the page asked for (SettingsEditor::PageLines; 0: no
  // limit).  The driver rounds a duplex window up to whole chunks of the
  // sides the device interleaves (32 lines each), and the device finishes
  // the chunk it has begun: those lines, past the area asked for, show the
  // scanner's backing and are dropped here.  A shorter sheet keeps the
  // lines of its last chunk: where the paper ended in it is not told.
  void SetPageLines(uint32_t lines) { m_pageLines = lines; }

  // Places one block; false, with the reason in *error, when its metadata
  // cannot describe the bytes given.
  bool AddBlock(const BlockMetadata& meta, const uint8_t* data, size_t size, std::string* error);

  // The sides received so far, page by page, front before back; the
  // assembler is empty afterwards.
  std::vector<SideImage> TakeSides();
  bool Empty() const { return m_sides.empty(); }
  // The side of that page being put together; null when there is none
  // (it ended and was taken, or was dropped).
  const SideImage* InProgress(uint32_t page, bool back) const {
    auto at = m_sides.find({page, back});
    return at == m_sides.end() ? nullptr : &at->second;
  }
  // Drops the sides in progress (a page a failure or a cancel broke).
  void Clear();

  // The bytes of a side as AddBlock places them, for a caller that writes
  // sides as they come: `side` is the side so far (its page the driver's
  // number), `data` the `size` bytes placed at `offset` of its data (raw
  // or JPEG alike; valid during the call).  inOrder is false when they do
  // not follow the side's bytes before them directly (a block that came
  // early, or again): the side must then be taken whole from TakeSides.
  struct Arrival {
    const SideImage& side;
    uint64_t offset;
    const uint8_t* data;
    size_t size;
    bool inOrder;
  };
  void OnArrival(std::function<void(const Arrival&)> sink) { m_onArrival = std::move(sink); }

 private:
  uint64_t FirstRoom(const BlockMetadata& meta) const;
  SideImage& Side(const BlockMetadata& meta, bool back);
  bool Place(SideImage& side, uint64_t offset, const uint8_t* data, size_t size, std::string* error);
  bool AddInterleaved(const BlockMetadata& meta, const uint8_t* data, size_t size, std::string* error);

  uint64_t m_maxSideBytes;
  uint32_t m_pageLines = 0;
  std::function<void(const Arrival&)> m_onArrival;
  std::map<std::pair<uint32_t, bool>, SideImage> m_sides;  // (page, back)
};

}  // namespace pxscan
