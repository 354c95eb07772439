/*
 * Tests the singleton button table's decoding of 16-byte button records: a flags byte whose top
 * bit marks a press and whose 0x40 bit marks a long one, with a count in its low bits, index bytes
 * after it, and a function number at offset 6. Each RecordEvent replaces what the previous one
 * recorded. Take reads and clears one entry, and TakeButtonsDocument renders and clears them all.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "CButtonTable.h"

namespace {

// Builds a zeroed 16-byte record with the head bytes from offset 0 and the function number at
// offset 6; Record({0x82, 2, 3}, 1) gives 82 02 03 00 00 00 01 followed by zeros.
std::vector<uint8_t> Record(std::initializer_list<uint8_t> head, uint8_t func) {
  std::vector<uint8_t> r(16, 0);
  size_t i = 0;
  for (uint8_t b : head) r[i++] = b;
  r[6] = func;
  return r;
}

class ButtonTableTest : public ::testing::Test {
 protected:
  // The table is one instance for the whole process, so each test starts from a cleared one.
  void SetUp() override { table.Clear(); }
  CButtonTable& table = CButtonTable::Instance();
};

TEST_F(ButtonTableTest, LongPressSetsEntryAndIgnoresIndicesOutOfRange) {
  auto r = Record({0xC2, 3, 20}, 5);
  table.RecordEvent(r.data(), r.size());
  EXPECT_EQ(table.FunctionNumber(), 5);
  // Take clears the entry it returns, so a second Take of 3 gives none; index 20 lies beyond the
  // 16 entries and is never recorded.
  EXPECT_EQ(table.Take(3), kButtonLong);
  EXPECT_EQ(table.Take(3), kButtonNone);
  for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(table.Take(i), kButtonNone) << i;
  EXPECT_EQ(table.Take(20), kButtonNone);
}

TEST_F(ButtonTableTest, ShortPressBothButtonsAndOnlyTheLatestEventCounts) {
  auto first = Record({0x82, 2, 3}, 1);
  table.RecordEvent(first.data(), first.size());
  auto second = Record({0x81, 3}, 4);
  table.RecordEvent(second.data(), second.size());
  // The second record replaces the first entirely, so button 2 from the first press is gone.
  EXPECT_EQ(table.Take(2), kButtonNone);
  EXPECT_EQ(table.Take(3), kButtonShort);
  EXPECT_EQ(table.FunctionNumber(), 4);
}

TEST_F(ButtonTableTest, RecordWithoutButtonsClearsAndKeepsFunction) {
  auto press = Record({0x81, 2}, 1);
  table.RecordEvent(press.data(), press.size());
  // 0x01 lacks the top bit, so no buttons are recorded, yet the function byte still replaces the
  // old one.
  auto other = Record({0x01, 2}, 9);
  table.RecordEvent(other.data(), other.size());
  EXPECT_EQ(table.Take(2), kButtonNone);
  EXPECT_EQ(table.FunctionNumber(), 9);
}

TEST_F(ButtonTableTest, ShortTransferReadsNoBytesBeyondIt) {
  // Only the flags byte and one index arrived: the count claims more and the
  // function byte lies beyond the transfer.
  auto r = Record({0x83, 2, 3, 4}, 7);
  // Size 2 covers only the flags and index 2, although the count of 3 claims indices at offsets 2
  // and 3 as well.
  table.RecordEvent(r.data(), 2);
  EXPECT_EQ(table.Take(2), kButtonShort);
  EXPECT_EQ(table.Take(3), kButtonNone);
  EXPECT_EQ(table.Take(4), kButtonNone);
  EXPECT_EQ(table.Take(0), kButtonNone) << "indices that never arrived are no button 0";
  EXPECT_EQ(table.FunctionNumber(), 0);
  // A transfer of no bytes changes nothing.
  auto press = Record({0x81, 5}, 2);
  table.RecordEvent(press.data(), press.size());
  table.RecordEvent(r.data(), 0);
  EXPECT_EQ(table.Take(5), kButtonShort);
}

TEST_F(ButtonTableTest, CountAboveTheRecordsIndicesStaysInside) {
  // 0x8F claims 15 indices, but only offsets 1 to 5 count as indices; offset 6 holds the function
  // and offset 7 lies past them.
  auto r = Record({0x8F, 1, 2, 3, 4, 5}, 0);
  r[7] = 9;  // beyond the index bytes: never taken as a button
  table.RecordEvent(r.data(), r.size());
  for (unsigned i : {1u, 2u, 3u, 4u, 5u}) EXPECT_EQ(table.Take(i), kButtonShort) << i;
  EXPECT_EQ(table.Take(9), kButtonNone);
}

TEST_F(ButtonTableTest, ButtonsDocument) {
  // An empty table still renders the enclosing element with its line break.
  EXPECT_EQ(table.TakeButtonsDocument(), L"<Buttons>\r\n</Buttons>");
  auto r = Record({0x82, 3, 2}, 6);
  table.RecordEvent(r.data(), r.size());
  EXPECT_EQ(table.TakeButtonsDocument(),
            L"<Buttons>\r\n"
            L"<Button ID=\"2\">\r\n<Event Function=\"6\">Short</Event>\r\n"
            L"<XPath><![CDATA[/Scanner/Buttons/List/Item[@ID=\"Button2\"]]]></XPath>\r\n"
            L"</Button>\r\n"
            L"<Button ID=\"3\">\r\n<Event Function=\"6\">Short</Event>\r\n"
            L"<XPath><![CDATA[/Scanner/Buttons/List/Item[@ID=\"Button3\"]]]></XPath>\r\n"
            L"</Button>\r\n"
            L"</Buttons>");
  // Taking the document cleared the table, so the next document is empty again.
  EXPECT_EQ(table.TakeButtonsDocument(), L"<Buttons>\r\n</Buttons>");
  auto longPress = Record({0xC1, 2}, 6);
  table.RecordEvent(longPress.data(), longPress.size());
  EXPECT_NE(table.TakeButtonsDocument().find(L">Long</Event>"), std::wstring::npos);
}

}  // namespace
