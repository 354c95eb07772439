// Every command's bytes on the wire, read back from the emulator's command
// log, in both framings; then the records the scanner answers with.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "ByteOrder.h"
#include "EmulatedScanner.h"
#include "emulator/Px480nPages.h"
#include "emulator/Px480nIdentity.h"

namespace transport_test {
namespace {

using Bytes = std::vector<uint8_t>;

// One command under test: the call to make, the blocks it must leave in the emulator's command
// log, and optionally the start of a page it sends.
struct WireRow {
  const char* name;
  std::function<bool(CHexlorInterface&)> run;
  std::vector<Bytes> blocks;  // the commands it sends, in order
  // When false, the call's result is not checked at all; its blocks and page still are.
  bool succeeds = true;
  // -1 skips the page check. Otherwise this is the data type whose last sent page is compared.
  int sentType = -1;          // a Send whose page is checked
  // Only this many leading bytes are compared, so a longer page still matches.
  Bytes pagePrefix;
};

// A 12-byte New-generation block, zero except at the listed (index, value) pairs. Each index must
// be below 12, and a later pair for the same index overwrites an earlier one.
Bytes NewBlock(std::initializer_list<std::pair<int, uint8_t>> set) {
  Bytes b(12, 0);
  for (auto [at, v] : set) b[at] = v;
  return b;
}
// A 10-byte first-generation block made of the given bytes followed by zeros; more than ten bytes
// would be cut to ten by the resize.
Bytes FirstBlock(std::initializer_list<uint8_t> bytes) {
  Bytes b(bytes);
  b.resize(10, 0);
  return b;
}

class CommandWireTest : public TransportTest {
 protected:
  // Each row is judged only on the commands logged after its own start, so the rows run in order
  // against one scanner without a reset. Commands beyond a row's expected blocks are not checked.
  void Check(const std::vector<WireRow>& rows) {
    for (const WireRow& row : rows) {
      SCOPED_TRACE(row.name);
      const size_t before = scanner.CommandCount();
      const bool ok = row.run(hx);
      if (row.succeeds) {
        EXPECT_TRUE(ok) << "error " << hx.m_ulLastError;
      }
      auto log = scanner.device->CommandLog();
      // An ASSERT here returns from Check, so the rows after a missing command are not run.
      ASSERT_GE(log.size(), before + row.blocks.size());
      for (size_t i = 0; i < row.blocks.size(); ++i) EXPECT_EQ(log[before + i].block, row.blocks[i]) << "command " << i;
      if (row.sentType >= 0) {
        Bytes page = scanner.device->LastSent(static_cast<uint16_t>(row.sentType));
        ASSERT_GE(page.size(), row.pagePrefix.size());
        EXPECT_EQ(Bytes(page.begin(), page.begin() + row.pagePrefix.size()), row.pagePrefix);
      }
    }
  }
};

TEST_F(CommandWireTest, NewGenerationBlocksAndPages) {
  static const BYTE tables[3][256] = {};
  static const BYTE jpeg[128] = {1, 2, 3};
  static const WORD matrix[9] = {0x0102, 0, 0, 0, 0x0100, 0, 0, 0, 0x0100};
  // The second inquiry block carries the page length in one byte, so the size is capped at 255; a
  // 300-byte page would be asked for as 255.
  const size_t inquiryLength = std::min<size_t>(scanner.device->InquiryPage().size(), 255);
  // The Inquiry row expects two blocks: a probe for 5 bytes, then the full length. The gamma row
  // expects three identical blocks, one per table.
  std::vector<WireRow> rows = {
      {"TestUnitReady", [](auto& h) { return h.TestUnitReadyNew(); }, {NewBlock({{0, 0xE3}, {10, 0x2C}})}},
      {"RequestSense", [](auto& h) { HexlorSense s; return h.RequestSenseNew(s); }, {NewBlock({{0, 0xE3}, {10, 0x2C}})}},
      {"Inquiry",
       [](auto& h) { HexlorInq q{}; return h.InquiryNew(q); },
       {NewBlock({{0, 0xE2}, {10, 5}}), NewBlock({{0, 0xE2}, {10, static_cast<uint8_t>(inquiryLength)}})}},
      {"ReserveUnit", [](auto& h) { return h.ReserveUnitNew(0x5A); }, {NewBlock({{0, 0xE6}, {11, 0x5A}})}},
      {"ReleaseUnit", [](auto& h) { return h.ReleaseUnitNew(1); }, {NewBlock({{0, 0xE7}, {11, 1}})}},
      {"ResetFW", [](auto& h) { return h.ResetFWNew(); }, {NewBlock({{0, 0xFF}})}},
      {"ReadCalibrationFormat",
       [](auto& h) { HexlorCalibrationFormat f; return h.ReadCalibrationFormatNew(f); },
       {NewBlock({{0, 0xA8}, {4, 0x60}, {10, 36}})}},
      {"ReadNew of 12 bytes of type 0x60",
       [](auto& h) { BYTE b[12]; return h.ReadNew(0x60, b, sizeof b); },
       {NewBlock({{0, 0xA8}, {4, 0x60}, {10, 0x0C}})}, false},
      {"ReadLampStatus", [](auto& h) { BYTE s; return h.ReadLampStatusNew(&s); },
       {NewBlock({{0, 0xA8}, {4, 0xA0}, {10, 5}})}},
      {"ReadButtonStatus", [](auto& h) { HexlorButtonStatus s; return h.ReadButtonStatusNew(s); },
       {NewBlock({{0, 0xA8}, {4, 0xA1}, {10, 21}})}},
      {"ReadDuplexTransferMode", [](auto& h) { HexlorDuplexTransferMode m; return h.ReadDuplexTransferMode(m); },
       {NewBlock({{0, 0xA8}, {4, 0xB2}, {10, 7}})}},
      {"SendPowerSavingTime 15", [](auto& h) { return h.SendPowerSavingTimeNew(15); },
       {NewBlock({{0, 0xAA}, {3, 0x01}, {4, 0x05}, {10, 6}})}, true, 0x105, {0, 0, 0, 6, 0, 0x0F}},
      {"SendPowerOffTime 240", [](auto& h) { return h.SendPowerOffTimeNew(240); },
       {NewBlock({{0, 0xAA}, {3, 0x01}, {4, 0x06}, {10, 6}})}, true, 0x106, {0, 0, 0, 6, 0, 0xF0}},
      {"SendLEDNum 7", [](auto& h) { return h.SendLEDNumNew(7); },
       {NewBlock({{0, 0xAA}, {4, 0xA4}, {10, 12}})}, true, 0xA4, {0, 0, 0x02, 0x0C, 7}},
      {"SendTruncLen head 0x12345", [](auto& h) { return h.SendTruncLenNew(true, 0x00012345); },
       {NewBlock({{0, 0xAA}, {4, 0x96}, {10, 10}})}, true, 0x96, {0, 0, 0x64, 0x0A, 0, 0x01, 0x23, 0x45, 0, 0}},
      {"SendTruncLen tail", [](auto& h) { return h.SendTruncLenNew(false, 0x0200); },
       {NewBlock({{0, 0xAA}, {4, 0x95}, {10, 10}})}, true, 0x95, {0, 0, 0x64, 0x0A, 0, 0x01, 0x02, 0x00}},
      {"SendMatrix", [](auto& h) { return h.SendMatrixNew(matrix); },
       {NewBlock({{0, 0xAA}, {4, 0x83}, {10, 22}})}, true, 0x83, {0, 0, 0x02, 0x16, 0x02, 0x01, 0, 0}},
      {"SendJPEGQuantizationTables", [](auto& h) { return h.SendJPEGQuantizationTablesNew(jpeg); },
       {NewBlock({{0, 0xAA}, {4, 0x8B}, {10, 132}})}, true, 0x8B, {0, 0, 0x64, 0x84, 1, 2, 3}},
      {"SendGammaTables 256",
       [](auto& h) { return h.SendGammaTablesNew(tables[0], tables[1], tables[2], 256); },
       {NewBlock({{0, 0xAA}, {4, 0x81}, {9, 0x01}, {10, 0x08}}),
        NewBlock({{0, 0xAA}, {4, 0x81}, {9, 0x01}, {10, 0x08}}),
        NewBlock({{0, 0xAA}, {4, 0x81}, {9, 0x01}, {10, 0x08}})},
       true, 0x81, {0, 0, 0, 0x01, 0x08, 0, 2, 0x10}},
      {"SendIP", [](auto& h) { BYTE p[36] = {}; return h.SendIPNew(p); },
       {NewBlock({{0, 0xAA}, {4, 0x98}, {10, 36}})}, false, 0x98, {0, 0, 0x64, 0x24}},
  };
  Check(rows);
}

// The same checks in 10-byte framing. Here each gamma table's block differs in byte 5 (0, 1, 2). A
// SetWindow's length byte is the descriptor length plus 8, so 62 gives 0x46 and 71 gives 0x4F.
TEST_F(CommandWireTest, FirstGenerationBlocksGoOutAsTenBytes) {
  // Switches this fixture's interface to first-generation framing. Each TEST_F builds a new
  // fixture, so other tests keep the New commands.
  hx.m_bNewCommands = false;
  static const WORD matrix[9] = {0x0102, 0, 0, 0, 0x0100, 0, 0, 0, 0x0100};
  static const BYTE tables[3][16] = {};
  std::vector<WireRow> rows = {
      {"TestUnitReady", [](auto& h) { return h.TestUnitReady(); }, {FirstBlock({})}},
      {"ResetUnit", [](auto& h) { return h.ResetUnit(); }, {FirstBlock({0, 0, 0, 0, 0, 0x01})}},
      {"RequestSense", [](auto& h) { HexlorSense s; return h.RequestSense(s); }, {FirstBlock({0x03, 0, 0, 0, 22})}},
      {"RequestSense, long sense",
       [](auto& h) {
         // The flag is set only around the call and cleared before returning, whatever the result,
         // so later rows see it off. With it on, the sense request asks for 32 bytes instead of
         // 22.
         h.m_bLongSense = true;
         HexlorSense s;
         const bool ok = h.RequestSense(s);
         h.m_bLongSense = false;
         return ok;
       },
       {FirstBlock({0x03, 0, 0, 0, 32})}},
      {"MediaCheck", [](auto& h) { BYTE s; return h.MediaCheck(&s, 0); }, {FirstBlock({0x08, 0, 0, 0, 1})}, false},
      {"ReserveUnit", [](auto& h) { return h.ReserveUnit(0); }, {FirstBlock({0x16})}},
      {"ReleaseUnit", [](auto& h) { return h.ReleaseUnit(1); }, {FirstBlock({0x17, 0, 0, 0, 0, 1})}},
      {"Scan", [](auto& h) { return h.Scan(false, true); }, {FirstBlock({0x1B, 0, 0, 0, 0, 0x80})}, false},
      {"ObjectPosition", [](auto& h) { return h.ObjectPosition(0); }, {FirstBlock({0x31})}, false},
      {"SetWindow of 62", [](auto& h) {
         HexlorWindow w{};
         w.Data.Length = kWindowDescriptorLength62;
         return h.SetWindow(w);
       },
       {FirstBlock({0x24, 0, 0, 0, 0, 0, 0, 0, 0x46})}, false},
      {"SetWindow of 71", [](auto& h) {
         HexlorWindow w{};
         w.Data.Length = kWindowDescriptorLength71;
         return h.SetWindow(w);
       },
       {FirstBlock({0x24, 0, 0, 0, 0, 0, 0, 0, 0x4F})}, false},
      {"ReadNVRAM", [](auto& h) { HexlorNVMData n{}; return h.ReadNVRAM(n); },
       {FirstBlock({0x28, 0, 0x69, 0, 0x0A, 0x0D, 0, 0, 0x80})}},
      {"ReadLampStatus", [](auto& h) { BYTE s; return h.ReadLampStatus(&s); },
       {FirstBlock({0x28, 0, 0xA0, 0, 0x0A, 0x0D, 0, 0, 0x01})}},
      {"ReadButtonStatus", [](auto& h) { HexlorButtonStatus s; return h.ReadButtonStatus(s); },
       {FirstBlock({0x28, 0, 0xA1, 0, 0x0A, 0x0D, 0, 0, 0x10})}},
      {"ReadCalibrationFormat", [](auto& h) { HexlorCalibrationFormat f{}; return h.ReadCalibrationFormat(f); },
       {FirstBlock({0x28, 0, 0x60, 0, 0x0A, 0x0D, 0, 0, 0x20})}, false},
      {"SendMatrix", [](auto& h) { return h.SendMatrix(matrix); },
       {FirstBlock({0x2A, 0, 0x83, 0, 0x0D, 0x0A, 0, 0, 0x12})}, true, 0x83, {0x01, 0x02, 0, 0}},
      {"SendTruncLen head 0x1234", [](auto& h) { return h.SendTruncLen(true, 0x1234); },
       {FirstBlock({0x2A, 0, 0x96, 0, 0, 0x01, 0, 0, 0x04})}, true, 0x96, {0x12, 0x34, 0, 0}},
      {"SendTruncLen head, long sense",
       [](auto& h) {
         // With long sense on, the same truncation page is 2 bytes instead of 4, holding only
         // 0x1234 with its high byte first.
         h.m_bLongSense = true;
         const bool ok = h.SendTruncLen(true, 0x1234);
         h.m_bLongSense = false;
         return ok;
       },
       {FirstBlock({0x2A, 0, 0x96, 0, 0, 0x01, 0, 0, 0x02})}, true, 0x96, {0x12, 0x34}},
      {"LampControl on", [](auto& h) { return h.LampControl(true); },
       {FirstBlock({0x2A, 0, 0xA0, 0, 0, 0, 0, 0, 0x01})}, true, 0xA0, {0x01}},
      {"SendPowerSavingTime", [](auto& h) { return h.SendPowerSavingTime(0x0102); },
       {FirstBlock({0x2A, 0, 0xA2, 0, 0, 0, 0, 0, 0x02})}, true, 0xA2, {0x01, 0x02}},
      {"SendPowerOffTime", [](auto& h) { return h.SendPowerOffTime(30); },
       {FirstBlock({0x2A, 0, 0xA9, 0, 0, 0, 0, 0, 0x02})}, true, 0xA9, {0, 30}},
      {"SendLEDNum", [](auto& h) { return h.SendLEDNum(3); },
       {FirstBlock({0x2A, 0, 0xA4, 0, 0x0A, 0x0D, 0, 0, 0x08})}, true, 0xA4, {3, 0, 0, 0, 0, 0, 0, 0}},
      {"SendGammaTables", [](auto& h) { return h.SendGammaTables(tables[0], tables[1], tables[2], 16); },
       {FirstBlock({0x2A, 0, 0x81, 0, 0, 0, 0, 0, 0x10}), FirstBlock({0x2A, 0, 0x81, 0, 0, 1, 0, 0, 0x10}),
        FirstBlock({0x2A, 0, 0x81, 0, 0, 2, 0, 0, 0x10})}},
  };
  Check(rows);
}

// The armed fault hits the second gamma page (green) with a busy sense. The send must stop there,
// so the log holds two sends and one sense request and no third send, in either framing.
TEST_F(TransportTest, AFailedGammaPageEndsTheTablesInBothGenerations) {
  static const BYTE table[64] = {};
  struct Row {
    bool newCommands;
    int sendOpcode, senseOpcode;
  } rows[] = {{true, 0xAA, 0xE3}, {false, 0x2A, 0x03}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.newCommands ? "New" : "first");
    hx.m_bNewCommands = r.newCommands;
    px::emu::Fault green;
    green.opcode = r.sendOpcode;
    green.dataType = 0x81;
    green.nth = 2;
    green.sense = *px::emu::SenseByName("busy");
    scanner.device->ArmFault(green);
    // Counting from here keeps the previous row's commands out of the comparison.
    const size_t from = scanner.CommandCount();
    const bool ok = r.newCommands ? hx.SendGammaTablesNew(table, table, table, sizeof table)
                                  : hx.SendGammaTables(table, table, table, sizeof table);
    EXPECT_FALSE(ok);
    EXPECT_EQ(hx.m_ulLastError, kHexlorScannerBusy);
    const std::vector<uint8_t> expected = {static_cast<uint8_t>(r.sendOpcode), static_cast<uint8_t>(r.sendOpcode),
                                           static_cast<uint8_t>(r.senseOpcode)};
    EXPECT_EQ(scanner.OpcodesSince(from), expected) << "red, green and its sense; no blue";
  }
}

// The first block asks for 0x60 bytes. The second asks for the length the answer reports in byte 4
// plus 5, capped at the record's size, so a byte 4 of 155 asks for 160.
TEST_F(TransportTest, FirstGenerationInquiryNegotiatesItsLengthAndComesBackInHostOrder) {
  hx.m_bNewCommands = false;
  const std::vector<uint8_t> wire = px::emu::pages::InquiryRecordFirst({});
  // The reads below index the wire page up to byte 82, so at least 96 bytes must be present.
  ASSERT_GE(wire.size(), 96u);
  const uint8_t second = static_cast<uint8_t>(std::min<unsigned>(wire[4] + 5u, sizeof(HexlorInq)));
  HexlorInq q{};
  const size_t from = scanner.CommandCount();
  ASSERT_TRUE(hx.Inquiry(q));
  auto log = scanner.device->CommandLog();
  ASSERT_EQ(log.size(), from + 2);
  EXPECT_EQ(log[from].block, FirstBlock({0x12, 0, 0, 0, 0x60}));
  EXPECT_EQ(log[from + 1].block, FirstBlock({0x12, 0, 0, 0, second}));
  EXPECT_EQ(q.ProductQualifier, kHexlorDeviceTypeScanner);
  // Each 16-bit field is turned once, whether the second answer covered it
  // or the first did.
  EXPECT_EQ(q.MaxGrayXRes, ReadBE16(&wire[40]));
  EXPECT_EQ(q.FlatbedMaxWidth.get(), ReadBE16(&wire[81]));
  // ADFHardMaxLength sits at wire bytes 131 and 132, so it is only filled when the second request
  // reaches past byte 132.
  if (second > 132) {
    EXPECT_EQ(q.ADFHardMaxLength.get(), ReadBE16(&wire[131]));
  }
  EXPECT_EQ(std::string(q.VendorIdent, 8), std::string(wire.begin() + 8, wire.begin() + 16));
}

// A send that swapped the caller's data in place would leave it in wire order and send it reversed
// the second time. The two checks below would both see that.
TEST_F(TransportTest, FirstGenerationSendsSwapACopyAndRefuseLengthsBeyond24Bits) {
  hx.m_bNewCommands = false;
  WORD matrix[9] = {0x0102, 0x0304, 0, 0, 0x0100, 0, 0, 0, 0x0100};
  const std::vector<WORD> before(matrix, matrix + 9);
  ASSERT_TRUE(hx.SendMatrix(matrix));
  const Bytes first = scanner.device->LastSent(0x83);
  EXPECT_EQ(std::vector<WORD>(matrix, matrix + 9), before) << "the caller's matrix stays in host order";
  ASSERT_TRUE(hx.SendMatrix(matrix));
  EXPECT_EQ(scanner.device->LastSent(0x83), first) << "a second send goes out in the same byte order";

  // SendNVRAM's result is ignored; the test only checks that the caller's record is unchanged byte
  // for byte.
  HexlorNVMData nvm{};
  nvm.PadScanCount = 0x01020304;
  const HexlorNVMData copy = nvm;
  hx.SendNVRAM(nvm);
  EXPECT_EQ(0, std::memcmp(&nvm, &copy, sizeof nvm));

  // 0x1000000 is one past the largest 24-bit length. Both calls fail before any block is sent,
  // which is why a 16-byte buffer is enough.
  const size_t sent = scanner.CommandCount();
  std::vector<BYTE> big(16);
  EXPECT_FALSE(hx.Read(0x9B, 0x0A0D, big.data(), 0x1000000));
  EXPECT_EQ(hx.m_ulLastError, kHexlorWrongParameter);
  EXPECT_FALSE(hx.Send(0x86, 0x0002, big.data(), 0x1000000));
  EXPECT_EQ(scanner.CommandCount(), sent) << "nothing went to the scanner";
}

// New-generation identity and NVRAM. The inquiry must match what SetDevice already stored, and
// fields written with SendNVRAMNew must read back.
TEST_F(TransportTest, InquiryAndNVRAMOfTheScanner) {
  HexlorInq inq{};
  ASSERT_TRUE(hx.InquiryNew(inq));
  EXPECT_EQ(inq.ProductQualifier, kHexlorDeviceTypeScanner);
  EXPECT_EQ(std::string(inq.VendorIdent, 8), px::emu::kInquiryVendor);
  EXPECT_EQ(std::string(inq.ProductIdent, 16), px::emu::kInquiryProduct);
  EXPECT_EQ(inq.AbilityEx2 & 0x04, 0x04) << "the scanner reports button events";
  // SetUp's SetDevice filled m_Inquiry, so a fresh InquiryNew must match it byte for byte.
  EXPECT_EQ(0, std::memcmp(&inq, &hx.m_Inquiry, sizeof inq)) << "SetDevice proved the same scanner";

  HexlorNVMData nvm;
  ASSERT_TRUE(hx.ReadNVRAMNew(nvm));
  EXPECT_NE(nvm.BornDay, 0);
  EXPECT_EQ(std::string(nvm.SerialNumber), px::emu::kDefaultSerial);

  // Two fields are changed and written, then read into a separate record, so the check sees the
  // scanner's copy rather than the local one.
  nvm.PowerSavingTime = 42;
  nvm.PadScanCount = 1234;
  ASSERT_TRUE(hx.SendNVRAMNew(nvm));
  HexlorNVMData again;
  ASSERT_TRUE(hx.ReadNVRAMNew(again));
  EXPECT_EQ(again.PowerSavingTime, 42);
  EXPECT_EQ(again.PadScanCount, 1234u);
}

}  // namespace
}  // namespace transport_test
