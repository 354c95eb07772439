// The metadata documents of one job differ from block to block only in a
// handful of numbers (page, offsets, counts, sizes); everything else follows
// from the settings, the window and the side.  Filling the template means two
// document parses and some forty selections, several times the cost of
// moving the block itself, so the driver keeps the last documents it built
// with their numbers cut out and only writes the new numbers in.
//
// A stored document is the text a full generation produced, split at the
// text of its number elements; putting the same numbers back gives that text
// again character for character.  Entries are keyed on everything else the
// document is made of; the whole cache belongs to one current settings text,
// named by its revision number (comparing the text itself every block costs
// more than filling in the numbers), and is dropped when that text changes.
// It holds a fixed number of entries, so its size does not depend on the
// number of pages scanned.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "HexlorWindow.h"
#include "platform/oleauto.h"
#include "platform/wintypes.h"

// The number elements of the metadata document, in template order.
enum MetaDataSlot : int {
  kMetaPage,
  kMetaImage,
  kMetaLineOffset,
  kMetaNumberOfLines,
  kMetaByteOffset,
  kMetaNumberOfBytes,
  kMetaLinesPerSide,
  kMetaSideOrder,
  kMetaImageFromTheStream,
  kMetaWidth,
  kMetaLength,
  kMetaAddLines,
  kMetaImageSize,
  kMetaSlotCount
};

// The element name and its path below the document element.
struct MetaDataSlotInfo {
  const wchar_t* name;
  const wchar_t* path;
};
const MetaDataSlotInfo& MetaDataSlotOf(int slot);

// The numbers of one block: the slots a generator writes (bit 1 << slot in
// mask) and their values.  Slots outside the mask keep the template's text.
struct MetaDataNumbers {
  uint32_t mask = 0;
  std::array<LONG, kMetaSlotCount> value{};

  void Set(int slot, LONG v) {
    mask |= 1u << slot;
    value[slot] = v;
  }
  bool Has(int slot) const { return (mask & (1u << slot)) != 0; }
};

// What shapes a document apart from its numbers and the settings text.
struct MetaDataKey {
  HexlorWindowDescriptor window{};
  std::wstring documentSource;
  uint32_t mask = 0;        // the slots written
  BYTE both = 0;            // interleaved duplex document
  BYTE side = 0;            // side word: 0 front, 1 back (after a feeder page's reversal)
  BYTE reversed = 0;        // line and pixel order turned for a feeder page
  BYTE overscan = 0;        // "On"

  bool operator==(const MetaDataKey& other) const;
};

class CMetaDataCache {
 public:
  static constexpr size_t kEntries = 4;

  // A new BSTR with the document of a stored entry and these numbers, or
  // null when nothing is stored for this settings text and key.
  // `settings` is the revision of the current settings text (never 0).
  BSTR Render(uint64_t settings, const MetaDataKey& key, const MetaDataNumbers& numbers);
  // Stores a document that a full generation produced with these numbers.
  // A document whose number texts cannot be found as written is not kept.
  void Store(uint64_t settings, const MetaDataKey& key, const MetaDataNumbers& numbers,
             const std::wstring& document);
  void Clear();

  // With the cache off every block goes through a full generation.
  void SetEnabled(bool enabled) {
    m_bEnabled = enabled;
    if (!enabled) Clear();
  }
  bool Enabled() const { return m_bEnabled; }
  size_t Size() const { return m_entries.size(); }
  // Documents rendered from a stored entry so far.
  uint64_t Hits() const { return m_ullHits; }

 private:
  struct Entry {
    MetaDataKey key;
    // The document with the number texts removed, and where each removed
    // text went (ascending positions in `text`, slot numbers beside them).
    std::wstring text;
    std::vector<std::pair<size_t, int>> holes;
    uint64_t lastUse = 0;
  };

  bool m_bEnabled = true;
  uint64_t m_ullSettings = 0;
  std::vector<Entry> m_entries;
  uint64_t m_ullUseCounter = 0;
  uint64_t m_ullHits = 0;
};
