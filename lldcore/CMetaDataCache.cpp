/*
 * Renders metadata documents from stored templates that have their number texts cut out, and
 * builds those templates from documents a full generation produced. Store looks for the element
 * text of each slot in the numbers' mask, checks that it equals the formatted number, and cuts it
 * out, keeping the hole position and slot number in text order. Render finds an entry whose key
 * matches under the same settings revision, formats each hole's number and splices the numbers
 * back between the text pieces. Both calls advance one shared use counter, which Store uses to
 * choose the entry it replaces. Only Store drops all entries on a new settings revision.
 */
#include "CMetaDataCache.h"

#include <algorithm>
#include <cstring>

namespace {

// Indexed by the MetaDataSlot values, so the order must match the enum; Store builds each slot's
// opening and closing tags from the name.
constexpr MetaDataSlotInfo kSlots[kMetaSlotCount] = {
    {L"Page", L"Address/Page"},
    {L"Image", L"Address/Image"},
    {L"LineOffset", L"Address/LineOffset"},
    {L"NumberOfLines", L"Address/NumberOfLines"},
    {L"ByteOffset", L"Address/ByteOffset"},
    {L"NumberOfBytes", L"Address/NumberOfBytes"},
    {L"LinesPerSide", L"Address/LinesPerSide"},
    {L"SideOrder", L"Address/SideOrder"},
    {L"ImageFromTheStream", L"Address/ImageFromTheStream"},
    {L"Width", L"ImageDimensions/Width"},
    {L"Length", L"ImageDimensions/Length"},
    {L"AddLines", L"ImageDimensions/AddLines"},
    {L"ImageSize", L"ImageSize"},
};

// The decimal text of a number as the XML store writes it; answers the
// number of characters put at the end of `buffer`, which is written from the
// back.
constexpr size_t kNumberChars = 12;
// Writes digits from the back of the buffer. For example, -305 puts '5', '0' and '3' at indexes
// 11, 10 and 9, then '-' at 8, and answers 4; the caller reads from kNumberChars minus that
// length. Twelve characters hold the ten digits of a 32-bit magnitude plus a sign.
size_t FormatNumber(LONG value, wchar_t (&buffer)[kNumberChars]) {
  // The value is negated as unsigned so that the most negative value needs no signed negation:
  // -2147483648 gives the magnitude 2147483648.
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  size_t at = kNumberChars;
  // A do-while, so that zero still yields the single digit '0'.
  do {
    buffer[--at] = static_cast<wchar_t>(L'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) buffer[--at] = L'-';
  return kNumberChars - at;
}

}  // namespace

// There is no range check, so the slot must lie in 0 to kMetaSlotCount - 1.
const MetaDataSlotInfo& MetaDataSlotOf(int slot) { return kSlots[slot]; }

// Compares the window descriptors byte for byte and every other field by value, so two keys are
// equal only when all of their parts match.
bool MetaDataKey::operator==(const MetaDataKey& other) const {
  return std::memcmp(&window, &other.window, sizeof(window)) == 0 && mask == other.mask &&
         both == other.both && side == other.side && reversed == other.reversed &&
         overscan == other.overscan && documentSource == other.documentSource;
}

BSTR CMetaDataCache::Render(uint64_t settings, const MetaDataKey& key, const MetaDataNumbers& numbers) {
  // A different settings revision is treated as a miss, but the entries are kept; only Store
  // replaces them.
  if (!m_bEnabled || m_entries.empty() || settings != m_ullSettings) return nullptr;
  auto found = std::find_if(m_entries.begin(), m_entries.end(),
                            [&](const Entry& e) { return e.key == key; });
  if (found == m_entries.end()) return nullptr;
  // Marks the entry as most recently used, so Store's replacement picks another entry first.
  found->lastUse = ++m_ullUseCounter;
  ++m_ullHits;

  // Only the slots listed in holes get their digits and lengths set, and only those are read
  // below.
  wchar_t digits[kMetaSlotCount][kNumberChars];
  size_t lengths[kMetaSlotCount] = {};
  // The output length is the cut text plus every number's digits. For example, 400 characters with
  // holes for Page = 3 and ImageSize = 12000 gives 400 + 1 + 5 = 406.
  size_t total = found->text.size();
  for (const auto& [at, slot] : found->holes) {
    lengths[slot] = FormatNumber(numbers.value[slot], digits[slot]);
    total += lengths[slot];
  }
  // The string is allocated without content and every character is written below. A failed
  // allocation is answered like a miss.
  BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(total));
  if (out == nullptr) return nullptr;
  wchar_t* to = out;
  size_t from = 0;
  // The holes are in ascending position, so the loop alternates copying a piece of text up to the
  // hole and then that hole's digits.
  for (const auto& [at, slot] : found->holes) {
    to = std::copy(found->text.data() + from, found->text.data() + at, to);
    to = std::copy(digits[slot] + kNumberChars - lengths[slot], digits[slot] + kNumberChars, to);
    from = at;
  }
  // Copies the text that follows the last hole, or the whole template when there are no holes.
  std::copy(found->text.data() + from, found->text.data() + found->text.size(), to);
  return out;
}

void CMetaDataCache::Store(uint64_t settings, const MetaDataKey& key,
                           const MetaDataNumbers& numbers, const std::wstring& document) {
  if (!m_bEnabled) return;
  // Element texts are escaped in the document, so "<Page>" can only be the
  // element itself; each number element appears once in the template.
  std::vector<std::pair<size_t, size_t>> spans;  // start and end of each number text
  std::vector<int> slots;
  for (int slot = 0; slot < kMetaSlotCount; ++slot) {
    if (!numbers.Has(slot)) continue;
    const std::wstring open = std::wstring(L"<") + kSlots[slot].name + L">";
    const std::wstring close = std::wstring(L"</") + kSlots[slot].name + L">";
    const size_t begin = document.find(open);
    // A missing element, or a second element with the same name, abandons storing. Nothing is
    // added, and the existing entries and settings revision stay as they were.
    if (begin == std::wstring::npos || document.find(open, begin + 1) != std::wstring::npos) return;
    const size_t start = begin + open.size();
    const size_t end = document.find(close, start);
    if (end == std::wstring::npos) return;
    wchar_t digits[kNumberChars];
    const size_t n = FormatNumber(numbers.value[slot], digits);
    // Requires the element to contain exactly the formatted number, so that rendering the same
    // numbers gives the document back. For example, "<Page>007</Page>" with Page = 7 fails, and
    // nothing is stored.
    if (document.compare(start, end - start, digits + kNumberChars - n, n) != 0) return;
    spans.emplace_back(start, end);
    slots.push_back(slot);
  }

  Entry entry;
  entry.key = key;
  // The spans were found in slot order, but the holes must ascend through the text, so indexes
  // into spans are sorted by start position.
  std::vector<size_t> order(spans.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return spans[a].first < spans[b].first; });
  size_t from = 0;
  for (size_t i : order) {
    entry.text.append(document, from, spans[i].first - from);
    // A hole's position is the length of the cut text so far, which is its offset in the template
    // rather than in the document.
    entry.holes.emplace_back(entry.text.size(), slots[i]);
    from = spans[i].second;
  }
  entry.text.append(document, from, std::wstring::npos);

  // A new settings revision empties the cache before the entry is added.
  if (settings != m_ullSettings) {
    m_entries.clear();
    m_ullSettings = settings;
  }
  entry.lastUse = ++m_ullUseCounter;
  auto same = std::find_if(m_entries.begin(), m_entries.end(),
                           [&](const Entry& e) { return e.key == key; });
  // An entry with the same key is replaced. Below kEntries the new entry is appended; otherwise it
  // overwrites the entry with the smallest lastUse.
  if (same != m_entries.end()) {
    *same = std::move(entry);
  } else if (m_entries.size() < kEntries) {
    m_entries.push_back(std::move(entry));
  } else {
    auto oldest = std::min_element(m_entries.begin(), m_entries.end(),
                                   [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
    *oldest = std::move(entry);
  }
}

void CMetaDataCache::Clear() {
  m_entries.clear();
  m_ullSettings = 0;
}
