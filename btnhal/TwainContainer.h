// Capability containers a data source hands back (TW_ONEVALUE, TW_ARRAY,
// TW_ENUMERATION, TW_RANGE), read without trusting them: every count and
// index is checked against the memory the handle holds before an item is
// copied out.  Failures are packed TWAIN results (0xA0001, TWCC_BADVALUE).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "TwainValue.h"
#include "twain/PxTwain.h"

struct TwainContainer {
  TW_UINT16 conType = 0;
  TW_UINT16 itemType = 0;
  std::vector<std::vector<uint8_t>> items;  // each ItemSize(itemType) bytes
  TW_UINT32 current = 0;                    // an enumeration's, < items.size()
  TW_RANGE range{};
};

// Bytes of one item by item type (the published sizes: TW_STR32 34,
// TW_STR64 66, TW_STR128 130, TW_STR255 256); 0 for an unknown type.
size_t TwainItemSize(TW_UINT16 type);
bool TwainIsStringType(TW_UINT16 type);
// The number an item holds; false for a type that holds none (strings,
// frames, handles).
bool TwainItemValue(TW_UINT16 type, const uint8_t* item, TwainValue* out);

// Copies a container of `size` bytes out.  An empty enumeration, a current
// index beyond the items, a count the bytes do not hold, an unknown item
// or container type: 0xA0001.
TW_UINT32 ReadTwainContainer(TW_UINT16 conType, const uint8_t* bytes, size_t size, TwainContainer* out);
// The current value: the one value, the enumeration's current item, the
// range's current value, the array's first item.
TW_UINT32 TwainContainerCurrent(const TwainContainer& c, TwainValue* out);
// Every value: a range from its minimum to its maximum by its step (a step
// of 0 or less gives the current value alone; more than kTwainMaxListValues
// values give 0xA0001 and no list), the items of the others.
TW_UINT32 TwainContainerValues(const TwainContainer& c, std::vector<TwainValue>* out);

constexpr size_t kTwainMaxListValues = 65536;
