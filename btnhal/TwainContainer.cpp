/*
 * Turns the raw bytes of a TWAIN capability container into a TwainContainer and reads numbers back
 * out of it. ReadTwainContainer checks the layout and copies each item, or the whole range record,
 * so later calls no longer need the source bytes. TwainContainerCurrent returns the current value,
 * and TwainContainerValues expands every value, stepping through a range. Each of the three
 * returns 0 on success and kBadValue on any malformed input. Frame, string and handle items are
 * stored, but TwainItemValue yields no number for them.
 */
#include "TwainContainer.h"

#include <cstring>

namespace {
// The TWAIN condition code sits in the upper 16 bits and the return code in the lower 16, so one
// value carries both.
constexpr TW_UINT32 kBadValue = (TWCC_BADVALUE << 16) | TWRC_FAILURE;
}  // namespace

// Bytes of one item of a container, by item type; 0 for a type no
// container carries.
size_t TwainItemSize(TW_UINT16 type) {
  switch (type) {
    case TWTY_INT8:
    case TWTY_UINT8:
      return 1;
    case TWTY_INT16:
    case TWTY_UINT16:
    case TWTY_BOOL:
      return 2;
    case TWTY_INT32:
    case TWTY_UINT32:
    case TWTY_FIX32:
      return 4;
    case TWTY_FRAME:
      return sizeof(TW_FRAME);
    case TWTY_STR32:
      return sizeof(TW_STR32);
    case TWTY_STR64:
      return sizeof(TW_STR64);
    case TWTY_STR128:
      return sizeof(TW_STR128);
    case TWTY_STR255:
      return sizeof(TW_STR255);
    case TWTY_HANDLE:
      return sizeof(TW_HANDLE);
    default:
      return 0;
  }
}

// This test relies on the type codes STR32 through STR255 being consecutive, as the TWAIN header
// defines them.
bool TwainIsStringType(TW_UINT16 type) { return type >= TWTY_STR32 && type <= TWTY_STR255; }

// The number an item holds: signed types sign-extended, BOOL as 0 or 1,
// FIX32 as fixed point.  False for a type that holds no number.
bool TwainItemValue(TW_UINT16 type, const uint8_t* p, TwainValue* out) {
  switch (type) {
    case TWTY_INT8:
      *out = TwainValue(static_cast<int8_t>(p[0]));
      return true;
    case TWTY_UINT8:
      *out = TwainValue(p[0]);
      return true;
    case TWTY_INT16: {
      int16_t v;
      std::memcpy(&v, p, 2);
      *out = TwainValue(v);
      return true;
    }
    case TWTY_UINT16: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      *out = TwainValue(v);
      return true;
    }
    case TWTY_BOOL: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      *out = TwainValue(v != 0 ? 1 : 0);
      return true;
    }
    case TWTY_INT32: {
      int32_t v;
      std::memcpy(&v, p, 4);
      *out = TwainValue(v);
      return true;
    }
    case TWTY_UINT32: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      *out = TwainValue(v);
      return true;
    }
    case TWTY_FIX32: {
      TW_FIX32 v;
      std::memcpy(&v, p, 4);
      *out = TwainValue(v);
      return true;
    }
    default:
      return false;
  }
}

// The output is reset first, so after a failure it holds only conType and possibly itemType, with
// no items.
TW_UINT32 ReadTwainContainer(TW_UINT16 conType, const uint8_t* p, size_t size, TwainContainer* out) {
  *out = TwainContainer{};
  out->conType = conType;
  if (!p || size < 2) return kBadValue;
  std::memcpy(&out->itemType, p, 2);
  const size_t itemSize = TwainItemSize(out->itemType);
  if (itemSize == 0) return kBadValue;
  auto items = [&](size_t offset, TW_UINT32 count) -> bool {
    // The bound is checked by division rather than by multiplying count by itemSize, so a huge
    // count cannot overflow. For example, size 20, offset 10 and 4-byte items allow at most 2
    // items, so a count of 3 is rejected.
    if (offset > size || count > (size - offset) / itemSize) return false;
    for (TW_UINT32 i = 0; i < count; ++i) {
      const uint8_t* item = p + offset + size_t{i} * itemSize;
      out->items.emplace_back(item, item + itemSize);
    }
    return true;
  };
  switch (conType) {
    case TWON_ONEVALUE:
      return items(offsetof(TW_ONEVALUE, Item), 1) ? 0 : kBadValue;
    case TWON_ARRAY: {
      if (size < offsetof(TW_ARRAY, ItemList)) return kBadValue;
      TW_UINT32 count;
      std::memcpy(&count, p + offsetof(TW_ARRAY, NumItems), 4);
      return items(offsetof(TW_ARRAY, ItemList), count) ? 0 : kBadValue;
    }
    case TWON_ENUMERATION: {
      if (size < offsetof(TW_ENUMERATION, ItemList)) return kBadValue;
      TW_UINT32 count;
      std::memcpy(&count, p + offsetof(TW_ENUMERATION, NumItems), 4);
      std::memcpy(&out->current, p + offsetof(TW_ENUMERATION, CurrentIndex), 4);
      // An empty enumeration, or a current index past its last item, is rejected before any item
      // is copied.
      if (count == 0 || out->current >= count) return kBadValue;
      return items(offsetof(TW_ENUMERATION, ItemList), count) ? 0 : kBadValue;
    }
    case TWON_RANGE:
      // Range fields are 32 bits: only types that fit them.
      if (size < sizeof(TW_RANGE) || itemSize > 4) return kBadValue;
      std::memcpy(&out->range, p, sizeof(TW_RANGE));
      return 0;
    default:
      return kBadValue;
  }
}

TW_UINT32 TwainContainerCurrent(const TwainContainer& c, TwainValue* out) {
  const uint8_t* item = nullptr;
  switch (c.conType) {
    case TWON_ONEVALUE:
    case TWON_ARRAY:
      if (!c.items.empty()) item = c.items.front().data();
      break;
    case TWON_ENUMERATION:
      // A current index outside the stored items leaves item null, so the call returns kBadValue.
      if (c.current < c.items.size()) item = c.items[c.current].data();
      break;
    case TWON_RANGE:
      item = reinterpret_cast<const uint8_t*>(&c.range) + offsetof(TW_RANGE, CurrentValue);
      break;
  }
  return item && TwainItemValue(c.itemType, item, out) ? 0 : kBadValue;
}

TW_UINT32 TwainContainerValues(const TwainContainer& c, std::vector<TwainValue>* out) {
  out->clear();
  if (c.conType == TWON_RANGE) {
    // Fields by their offsets: the record is packed.
    auto field = [&c](size_t offset, TwainValue* v) {
      return TwainItemValue(c.itemType, reinterpret_cast<const uint8_t*>(&c.range) + offset, v);
    };
    TwainValue min, max, step, current;
    if (!field(offsetof(TW_RANGE, MinValue), &min) || !field(offsetof(TW_RANGE, MaxValue), &max) ||
        !field(offsetof(TW_RANGE, StepSize), &step) || !field(offsetof(TW_RANGE, CurrentValue), &current))
      return kBadValue;
    // A step that does not advance would never end: the current value only.
    if (step <= TwainValue(0)) {
      out->push_back(current);
      return 0;
    }
    for (TwainValue v = min; v <= max; v = v + step) {
      // Once the list reaches kTwainMaxListValues, it is cleared and the call fails, so a wide
      // range with a tiny step cannot grow without limit.
      if (out->size() == kTwainMaxListValues) {
        out->clear();
        return kBadValue;
      }
      out->push_back(v);
    }
    return 0;
  }
  for (const auto& item : c.items) {
    TwainValue v;
    // One item without a numeric type fails the whole list, leaving it empty, so callers never see
    // a partial list.
    if (!TwainItemValue(c.itemType, item.data(), &v)) {
      out->clear();
      return kBadValue;
    }
    out->push_back(v);
  }
  return 0;
}
