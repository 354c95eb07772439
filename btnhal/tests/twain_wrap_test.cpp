// The launcher's TWAIN wrapper against the scripted data source: status
// mapping, tone tables, the session's life, the transfer-ready wait and the
// read path with its colour-order swap.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "CTWAINwrap.h"
#include "ScriptedSource.h"
#include "platform/clock.h"
#include "platform/globalmem.h"
#include "platform/message.h"
#include "platform/module.h"
#include "platform/textconv.h"
#include "platform/thread.h"
#include "platform/winreg.h"

namespace {

// The scripted data source is loaded from the path the build supplies in BTNHAL_SCRIPTED_DS,
// widened for Open and GetModuleHandleW.
const std::wstring kSourcePath = px::Utf8ToWide(BTNHAL_SCRIPTED_DS);

// Each code packs a TWAIN return code in its low word and a condition code in its high word. Only
// failures (low word 1) map their condition to a specific status. Other low words map on their
// own, so 0xA0002 is OK like 0x2, while 0xA0001 fails.
TEST(MapTwainStatus, PackedCodesToLauncherStatuses) {
  struct Row {
    TW_UINT32 code;
    ULONG status;
  } rows[] = {
      {0x0, KFHARDWARE_STATUS_OK},
      {0x2, KFHARDWARE_STATUS_OK},
      {0xA0002, KFHARDWARE_STATUS_OK},
      {0x6, KFHARDWARE_STATUS_OK},
      {0x3, KFHARDWARE_STATUS_USERCANCEL},
      {0x4, KFHARDWARE_STATUS_FAIL},
      {0x5, KFHARDWARE_STATUS_FAIL},
      {0x7, KFHARDWARE_STATUS_FAIL},
      {0x140007, KFHARDWARE_STATUS_FAIL},
      {0x1, KFHARDWARE_STATUS_FAIL},
      {0x10001, KFHARDWARE_STATUS_FAIL},
      {0x20001, KFHARDWARE_STATUS_OUT_OF_MEMORY},
      {0x30001, KFHARDWARE_STATUS_OUT_OF_MEMORY},
      {0x40001, KFHARDWARE_STATUS_DRIVERBUSY},
      {0x140001, KFHARDWARE_STATUS_PAPERJAM},
      {0x150001, KFHARDWARE_STATUS_DOUBLE_FEED},
      {0x170001, KFHARDWARE_STATUS_NOTFOUND},
      {0x180001, KFHARDWARE_STATUS_LIDOPEN},
      {0x1D0001, KFHARDWARE_STATUS_ADF_EMPTY},
      {0x80000001, KFHARDWARE_STATUS_DOCSKEW},
      {0x80010001, KFHARDWARE_STATUS_SHIPLOCK},
      {0x80020001, KFHARDWARE_STATUS_BLANK_PAGE},
      {0x80030001, KFHARDWARE_STATUS_TIMEOUT},
      {0x80040001, KFHARDWARE_STATUS_FAIL},
      {0xA0001, KFHARDWARE_STATUS_FAIL},
      {0xB0001, KFHARDWARE_STATUS_FAIL},
  };
  CTWAINwrap wrap;
  // One wrapper serves every row, since the mapping is expected to depend only on the code; a
  // mismatch prints the code in hex.
  for (const auto& row : rows) EXPECT_EQ(wrap.MapTwainStatus(row.code), row.status) << std::hex << row.code;
}

// --- Tone tables -----------------------------------------------------------

KFSCANINFO Levels(LONG intensity, LONG contrast) {
  // Value-initialised, so every other field of the scan record is zero and the tone tests vary
  // only the two levels.
  KFSCANINFO info{};
  info.Intensity = intensity;
  info.Contrast = contrast;
  return info;
}

// Levels of 50 are neutral. 5 and 10 must give the same table because low levels are clamped.
TEST(ToneTable, NeutralLevelsGiveTheIdentityAndLevelsAreClamped) {
  CTWAINwrap wrap;
  BYTE table[256];
  KFSCANINFO neutral = Levels(50, 50);
  ASSERT_TRUE(wrap.BuildToneTable(0, &neutral, table, sizeof table));
  // ASSERT stops at the first wrong entry instead of reporting up to 256 failures.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(table[i], i) << i;
  BYTE five[256], ten[256];
  KFSCANINFO a = Levels(5, 50), b = Levels(10, 50);
  ASSERT_TRUE(wrap.BuildToneTable(0, &a, five, 256));
  ASSERT_TRUE(wrap.BuildToneTable(0, &b, ten, 256));
  EXPECT_EQ(0, std::memcmp(five, ten, 256));
  // Brighter lifts, more contrast steepens.
  KFSCANINFO bright = Levels(80, 50), steep = Levels(50, 80);
  ASSERT_TRUE(wrap.BuildToneTable(0, &bright, table, 256));
  EXPECT_GT(table[100], 100);
  ASSERT_TRUE(wrap.BuildToneTable(0, &steep, table, 256));
  // More contrast pivots around the middle: dark entries fall below the identity and light ones
  // rise above it.
  EXPECT_LT(table[64], 64);
  EXPECT_GT(table[192], 192);
}

TEST(ToneTable, TheLengthCountsBytes) {
  struct Row {
    ULONG length;
    bool built;
    bool wide;
  } rows[] = {{255, false, false}, {256, true, false}, {65535, true, false}, {65536, true, false}, {131072, true, true}};
  CTWAINwrap wrap;
  KFSCANINFO neutral = Levels(50, 50);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.length);
    // Sixteen guard bytes of 0xEE past the stated length reveal any write beyond the table.
    std::vector<BYTE> buffer(row.length + 16, 0xEE);
    EXPECT_EQ(wrap.BuildToneTable(0, &neutral, buffer.data(), row.length), row.built);
    if (!row.built) {
      EXPECT_EQ(buffer[0], 0xEE);
      continue;
    }
    const size_t written = row.wide ? 131072 : 256;
    // Everything from the table's end on must keep the fill, including bytes inside the stated
    // length, so a 65536-byte buffer still receives only 256 bytes.
    for (size_t i = written; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << "past the table at " << i;
    if (row.wide) {
      uint16_t e[3];
      // Wide entries are read with memcpy because the byte buffer need not be aligned for
      // uint16_t. At neutral levels, entries 0, 1000 and 65535 sit at byte offsets 0, 2000 and
      // 131070 and hold their own index.
      std::memcpy(e, buffer.data(), 2);
      std::memcpy(e + 1, buffer.data() + 2 * 1000, 2);
      std::memcpy(e + 2, buffer.data() + 2 * 65535, 2);
      EXPECT_EQ(e[0], 0);
      EXPECT_EQ(e[1], 1000);
      EXPECT_EQ(e[2], 0xFFFF);
    } else {
      EXPECT_EQ(buffer[200], 200);
    }
  }
}

TEST(ToneTable, TheModelsFixedCurve) {
  // With model 1 on CTWAINwrapOver, the table is a fixed curve that ignores the levels. It starts
  // at 64, reaches 254 at entry 231, saturates from 232 on, never falls, and writes just 256 bytes
  // of the 1024-byte buffer.
  CTWAINwrapOver wrap;
  std::vector<BYTE> buffer(1024, 0xEE);
  KFSCANINFO any = Levels(90, 10);
  // The fixed curve keeps the same 256-byte minimum length.
  EXPECT_FALSE(wrap.BuildToneTable(1, &any, buffer.data(), 255));
  ASSERT_TRUE(wrap.BuildToneTable(1, &any, buffer.data(), 1024));
  EXPECT_EQ(buffer[0], 64);
  EXPECT_EQ(buffer[231], 254);
  for (int i = 232; i < 256; ++i) EXPECT_EQ(buffer[i], 255) << i;
  for (int i = 1; i < 256; ++i) EXPECT_GE(buffer[i], buffer[i - 1]) << i;
  EXPECT_EQ(buffer[256], 0xEE);
}

TEST(ToneTable, AdjustToneEntryIsTheIdentityAtTheMiddle) {
  // With the second and third arguments both 128 and a factor of 1.0, every entry is unchanged.
  // Moving the second argument above 128 raises an entry, and moving it below lowers it.
  for (int v = 0; v < 256; ++v) ASSERT_EQ(AdjustToneEntry(static_cast<BYTE>(v), 128, 128, 1.0), v);
  EXPECT_GT(AdjustToneEntry(100, 200, 128, 1.0), 100);
  EXPECT_LT(AdjustToneEntry(100, 60, 128, 1.0), 100);
}

TEST(ToneTable, TheGammaTweakFollowsItsSwitch) {
  // The switch is a value named Enabled under HKEY_LOCAL_MACHINE. The tweak must act only when it
  // is a REG_DWORD of 1.
  constexpr wchar_t kKey[] = L"SOFTWARE\\Tolvane\\Keyflow 4.0\\Global\\TuneGammaForDUD";
  auto setSwitch = [&](DWORD type, DWORD value) {
    // RegSetKeyValueW creates the key when it is missing. An ASSERT inside this lambda only leaves
    // the lambda, so later checks still run.
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, L"Enabled", type, &value, sizeof value), ERROR_SUCCESS);
  };
  BYTE identity[256];
  for (int i = 0; i < 256; ++i) identity[i] = static_cast<BYTE>(i);
  // Each call starts from a fresh identity table, so tables for different levels can be compared
  // directly.
  auto tweaked = [&](LONG intensity, LONG contrast) {
    std::vector<BYTE> t(identity, identity + 256);
    ApplyGammaTweak(t.data(), intensity, contrast);
    return t;
  };
  const std::vector<BYTE> unchanged(identity, identity + 256);
  // This first check runs before the test writes the key, so it relies on the key being absent at
  // the start.
  EXPECT_EQ(tweaked(80, 80), unchanged) << "no key";
  setSwitch(REG_DWORD, 0);
  EXPECT_EQ(tweaked(80, 80), unchanged) << "switched off";
  setSwitch(REG_BINARY, 1);
  EXPECT_EQ(tweaked(80, 80), unchanged) << "a value of another type";
  setSwitch(REG_DWORD, 1);
  EXPECT_NE(tweaked(80, 80), unchanged);
  EXPECT_GT(tweaked(80, 50)[100], 100);
  // Levels at and beyond the ends stay at the ends instead of wrapping to
  // the darkest setting.
  EXPECT_EQ(tweaked(100, 50), tweaked(150, 50));
  // At the top end, 100 must still lift more than 90, while anything past 100 behaves exactly like
  // 100.
  EXPECT_GT(tweaked(100, 50)[100], tweaked(90, 50)[100]);
  EXPECT_EQ(tweaked(-20, 50), tweaked(0, 50));
  // At the clamped lowest level, the brightest entry is mapped all the way to 0.
  EXPECT_EQ(tweaked(-20, 50)[255], 0);
  // The switch is turned off again so later tests see the tweak disabled.
  setSwitch(REG_DWORD, 0);
}

// --- The wrapper and its session ------------------------------------------

std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
  std::vector<uint8_t> v(bytes);
  // The i / 251 term adds one every 251 bytes, so a byte's value depends on its offset beyond the
  // byte wrap. Different seeds tell pages apart.
  for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed + i / 251);
  return v;
}

ScriptedPage ColourPage(TW_INT32 width, TW_INT32 rows, uint8_t seed = 1) {
  ScriptedPage page;
  page.width = width;
  page.length = rows;
  // The size is RowBytes() times rows, widened to size_t before the multiply; a 1000-pixel colour
  // page has 3,000-byte rows in the batch test.
  page.rows = Pattern(size_t{page.RowBytes()} * rows, seed);
  return page;
}

// The fixture wires a ScriptedSource to a PageServer that feeds it pages. Each test gets a fresh
// source, server and scan record.
class TwainWrapTest : public ::testing::Test {
 public:  // the rows of a table reach the fixture
  void SetUp() override {
    // The faults test calls Install again after resetting the pages of each row.
    server.Install();
    record.SupportedDataTypes = KFSCANMODE_SUPPORT_DSDATA;
    record.Duplex = 1;
  }
  // Tests that speed the clock with SetTimeScale get it restored here, so later tests run at real
  // time even after a failed assertion.
  void TearDown() override { px::SetTimeScale(1); }
  void OpenWrap(CTWAINwrap& w) {
    ASSERT_EQ(w.Open(&record, kSourcePath.c_str()), KFHARDWARE_STATUS_OK);
    // The server addresses its transfer-ready reports with this session number, as
    // server.Ready(server.appId) in the wait tests shows.
    server.appId = w.SessionNumber();
  }
  size_t Count(TW_UINT16 dat, TW_UINT16 msg) const {
    size_t n = 0;
    // Counts the logged triplets with this DAT and MSG, whatever their capability.
    for (const auto& t : source.log) n += t.dat == dat && t.msg == msg;
    return n;
  }
  // Reads the current page to its end in blocks of `block` bytes.
  std::vector<uint8_t> ReadPage(CTWAINwrap& w, ULONG block, LONG* status) {
    std::vector<uint8_t> page, buffer(block);
    // The guard bounds the loop if the end never comes. Each pass resets status so a stale value
    // cannot stop it, and appends only the n bytes the call reports.
    for (int guard = 0; guard < 100000; ++guard) {
      bool end = false;
      *status = 0;
      ULONG n = w.ReadBuffer(&record, buffer.data(), block, status, &end);
      page.insert(page.end(), buffer.begin(), buffer.begin() + n);
      // A nonzero status ends the read just as the end flag does, and is left for the caller to
      // check.
      if (end || *status != 0) break;
    }
    return page;
  }

  ScriptedSource source;
  PageServer server{source};
  KFSCANINFO record{};
};

// Sessions are numbered from 1, and the lowest free number is reused. After the first wrapper is
// destroyed, the third gets 1 while the table still holds two sessions.
TEST_F(TwainWrapTest, OpenSendsItsIdentityAndSettingsAndNumbersSessions) {
  record.Demoire = 1;
  auto first = std::make_unique<CTWAINwrap>();
  OpenWrap(*first);
  EXPECT_EQ(first->SessionNumber(), 1u);
  ASSERT_FALSE(source.log.empty());
  // The last triplet of the open comes from an origin whose name ends in the session number: 1
  // here, 2 for the second wrapper.
  EXPECT_EQ(source.log.back().origin, "KF4onTWAIN1");
  std::vector<TW_UINT16> sets;
  for (const auto& t : source.log)
    if (t.dat == DAT_CAPABILITY && t.msg == MSG_SET) sets.push_back(t.cap);
  // Only the last three capability sets are checked, so the feeder, medium sensing and then the
  // launcher session must follow every other setting.
  const std::vector<TW_UINT16> tail(sets.end() - 3, sets.end());
  EXPECT_EQ(tail, (std::vector<TW_UINT16>{CAP_FEEDERENABLED, CAP_AUTOMATICSENSEMEDIUM, PXDS_CAP_LAUNCHERSESSION}));
  // Demoire is set in the record, so exactly one moire-reduction message must go out.
  EXPECT_EQ(Count(DAT_USERINTERFACE, PXDS_MSG_DEMOIRE), 1u);

  CTWAINwrap second;
  OpenWrap(second);
  EXPECT_EQ(second.SessionNumber(), 2u);
  EXPECT_EQ(source.log.back().origin, "KF4onTWAIN2");
  first.reset();
  CTWAINwrap third;
  OpenWrap(third);
  EXPECT_EQ(third.SessionNumber(), 1u);
  EXPECT_EQ(TwainSessionTable::Instance().Size(), 2u);
}

// Each row fails one request of the open with a condition code. It expects that status, no
// session, an empty session table, and the source module unloaded.
TEST_F(TwainWrapTest, OpenRefusals) {
  struct Row {
    const char* name;
    TW_UINT16 dat;
    TW_UINT16 msg;
    TW_UINT16 cap;
    TW_UINT16 cc;
    ULONG status;
  } rows[] = {
      {"held by another application", DAT_IDENTITY, MSG_OPENDS, 0, TWCC_MAXCONNECTIONS, KFHARDWARE_STATUS_DRIVERBUSY},
      {"scanner gone", DAT_IDENTITY, MSG_OPENDS, 0, TWCC_CHECKDEVICEONLINE, KFHARDWARE_STATUS_NOTFOUND},
      {"other open failure", DAT_IDENTITY, MSG_OPENDS, 0, TWCC_OPERATIONERROR, KFHARDWARE_STATUS_FAIL},
      {"feeder bummer", DAT_CAPABILITY, MSG_SET, CAP_FEEDERENABLED, TWCC_BUMMER, KFHARDWARE_STATUS_FAIL},
      {"moire reduction busy", DAT_USERINTERFACE, PXDS_MSG_DEMOIRE, 0, TWCC_MAXCONNECTIONS, KFHARDWARE_STATUS_DRIVERBUSY},
  };
  record.Demoire = 1;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    source.log.clear();
    // The script sees every triplet first. Returning nullopt leaves the triplet to the source's
    // default handling, so only the matching request fails.
    source.script = [&](const Triplet& t, TW_MEMREF) -> std::optional<TW_UINT16> {
      if (t.dat == row.dat && t.msg == row.msg && t.cap == row.cap) return source.Fail(row.cc);
      return std::nullopt;
    };
    CTWAINwrap w;
    EXPECT_EQ(w.Open(&record, kSourcePath.c_str()), row.status);
    EXPECT_EQ(w.SessionNumber(), 0u);
    EXPECT_EQ(TwainSessionTable::Instance().Size(), 0u);
    // GetModuleHandleW returns null once no module of that path remains loaded in the process.
    EXPECT_EQ(GetModuleHandleW(kSourcePath.c_str()), nullptr) << "the source is released";
  }
  // A source without moire reduction still opens.
  source.script = [this](const Triplet& t, TW_MEMREF) -> std::optional<TW_UINT16> {
    // A BADVALUE on the moire request is tolerated, unlike the busy condition in the table.
    if (t.msg == PXDS_MSG_DEMOIRE) return source.Fail(TWCC_BADVALUE);
    return std::nullopt;
  };
  CTWAINwrap w;
  EXPECT_EQ(w.Open(&record, kSourcePath.c_str()), KFHARDWARE_STATUS_OK);
  // A cancel there ends the open.
  w.Close(&record);
  source.script = [](const Triplet& t, TW_MEMREF) -> std::optional<TW_UINT16> {
    // TWRC_CANCEL is returned raw, not through Fail, and must make Open report a user cancel with
    // no session.
    if (t.msg == PXDS_MSG_DEMOIRE) return TWRC_CANCEL;
    return std::nullopt;
  };
  EXPECT_EQ(w.Open(&record, kSourcePath.c_str()), KFHARDWARE_STATUS_USERCANCEL);
  EXPECT_EQ(w.SessionNumber(), 0u);
}

TEST_F(TwainWrapTest, ABatchOfTwoColourPages) {
  // Two 1000 × 7 colour pages, the second from the bottom side; eoj 5 must come back as the
  // record's Endorser after the first page.
  server.pages = {ColourPage(1000, 7, 1), ColourPage(1000, 7, 2)};
  server.pages[1].side = TWCS_BOTTOM;
  server.eoj = 5;
  CTWAINwrap w;
  OpenWrap(w);
  // The page-information block is a 28-byte movable handle handed over through record.Value. Start
  // fills its seven 32-bit fields.
  HGLOBAL pageInfo = GlobalAlloc(GHND, 28);
  record.Value = static_cast<LONG>(reinterpret_cast<uintptr_t>(pageInfo));
  ASSERT_EQ(w.Start(&record), KFHARDWARE_STATUS_OK);
  EXPECT_EQ(record.WidthBytes, 3000);
  EXPECT_EQ(record.WidthPixels, 1000);
  EXPECT_EQ(record.Lines, 7);
  EXPECT_EQ(record.DataType, KFSCANMODE_COLOR);
  EXPECT_EQ(record.PagesScanned, 1);
  EXPECT_EQ(record.ActiveSide, 0);
  {
    auto* fields = static_cast<TW_UINT32*>(GlobalLock(pageInfo));
    EXPECT_EQ(std::vector<TW_UINT32>(fields, fields + 7), (std::vector<TW_UINT32>{1, 1, 1, 0, 1, 1, 0}));
    GlobalUnlock(pageInfo);
  }
  // Until a finished page has reported pending transfers, the wrapper reports an empty feeder.
  EXPECT_EQ(w.GetADFStatus(), KFHARDWARE_STATUS_ADF_EMPTY) << "nothing pending known yet";

  // 10,000 bytes hold three rows of 3,000.
  LONG status = -1;
  // The 10,000-byte block is trimmed to whole rows, so the first transfer asks for 9,000 bytes:
  // three 3,000-byte rows.
  std::vector<uint8_t> got = ReadPage(w, 10000, &status);
  EXPECT_EQ(status, 0);
  ASSERT_FALSE(server.lengths.empty());
  EXPECT_EQ(server.lengths.front(), 9000u);
  EXPECT_EQ(record.LinesScanned, 7);
  ASSERT_EQ(got.size(), server.pages[0].rows.size());
  const auto& sent = server.pages[0].rows;
  // Each 3-byte pixel comes back with its first and third bytes exchanged and its middle byte
  // kept.
  for (size_t row = 0; row < 7; ++row)
    for (size_t px = 0; px < 1000; ++px) {
      const size_t at = row * 3000 + px * 3;
      ASSERT_EQ(got[at], sent[at + 2]);
      ASSERT_EQ(got[at + 1], sent[at + 1]);
      ASSERT_EQ(got[at + 2], sent[at]);
    }
  // The end of the page once more: no transfer.
  const size_t transfers = server.lengths.size();
  bool end = false;
  std::vector<uint8_t> buffer(10000);
  // A read after the end returns 0 bytes with the end flag set and sends no new transfer request.
  EXPECT_EQ(w.ReadBuffer(&record, buffer.data(), 10000, &status, &end), 0u);
  EXPECT_TRUE(end);
  EXPECT_EQ(server.lengths.size(), transfers);

  // More pending: the source stays enabled and Value stays 0.
  EXPECT_EQ(w.FinishPage(&record), KFHARDWARE_STATUS_OK);
  EXPECT_EQ(record.Value, 0);
  // Endorser carries the server's eoj value.
  EXPECT_EQ(record.Endorser, 5);
  // With a transfer pending, the feeder now reads as holding a page.
  EXPECT_EQ(w.GetADFStatus(), KFHARDWARE_STATUS_ADF_PAGE);
  ASSERT_EQ(w.Start(&record), KFHARDWARE_STATUS_OK);
  EXPECT_EQ(Count(DAT_USERINTERFACE, MSG_ENABLEDS), 1u) << "the second page needs no enable";
  // ActiveSide 1 follows the bottom side set on the second page.
  EXPECT_EQ(record.ActiveSide, 1);
  ReadPage(w, 64000, &status);
  EXPECT_EQ(status, 0);
  // The last page ends the batch.
  EXPECT_EQ(w.FinishPage(&record), KFHARDWARE_STATUS_OK);
  // Value 1 marks the end of the batch, and the source is disabled exactly once.
  EXPECT_EQ(record.Value, 1);
  EXPECT_EQ(Count(DAT_USERINTERFACE, MSG_DISABLEDS), 1u);
  // After the batch ends, GetADFStatus must answer empty without sending anything to the source.
  source.log.clear();
  EXPECT_EQ(w.GetADFStatus(), KFHARDWARE_STATUS_ADF_EMPTY);
  EXPECT_TRUE(source.log.empty());
  GlobalFree(pageInfo);
}

// Three page ends are covered: a short sheet whose transfer-done comes before the announced rows,
// a length of -1, and a JPEG stream longer than its rows.
TEST_F(TwainWrapTest, TransferDoneBeforeTheExpectedBytesEndsThePage) {
  ScriptedPage page = ColourPage(100, 50);
  page.rows.resize(size_t{page.RowBytes()} * 20);  // the sheet was shorter
  server.pages = {page};
  CTWAINwrap w;
  OpenWrap(w);
  ASSERT_EQ(w.Start(&record), KFHARDWARE_STATUS_OK);
  LONG status = -1;
  std::vector<uint8_t> got = ReadPage(w, 64000, &status);
  EXPECT_EQ(status, 0);
  // All 20 rows arrive and the read ends cleanly, though 50 were announced.
  EXPECT_EQ(got.size(), page.rows.size());
  bool end = false;
  std::vector<uint8_t> buffer(64000);
  EXPECT_EQ(w.ReadBuffer(&record, buffer.data(), 64000, &status, &end), 0u);
  EXPECT_TRUE(end);
  EXPECT_EQ(w.FinishPage(&record), KFHARDWARE_STATUS_OK);

  // A length the source does not know yet: the transfer-done ends the page.
  page.length = -1;
  server.pages = {page};
  // Resetting the server's position fields makes it serve the replaced page from its start.
  server.current = server.sent = 0;
  ASSERT_EQ(w.Start(&record), KFHARDWARE_STATUS_OK);
  // The unknown length passes to the record unchanged.
  EXPECT_EQ(record.Lines, -1);
  got = ReadPage(w, 64000, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(got.size(), page.rows.size());
  EXPECT_EQ(w.FinishPage(&record), KFHARDWARE_STATUS_OK);

  // A JPEG stream larger than its rows would be (a busy page at a high
  // quality): its bytes are not its lines', and it is read whole.
  page.length = 2;
  page.compression = TWCP_JPEG;
  // Seven rows and 11 bytes of stream against a 2-row length, so the read must not stop after 2
  // rows' bytes.
  page.rows.assign(size_t{page.RowBytes()} * 7 + 11, 0x5A);
  server.pages = {page};
  server.current = server.sent = 0;
  ASSERT_EQ(w.Start(&record), KFHARDWARE_STATUS_OK);
  EXPECT_EQ(record.Lines, 2);
  // Reading in one-row blocks takes several transfers to collect the whole stream.
  got = ReadPage(w, page.RowBytes(), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(got.size(), page.rows.size());
}

TEST_F(TwainWrapTest, CancelEndsTheBatchWithoutAskingTheSource) {
  server.pages = {ColourPage(100, 5), ColourPage(100, 5)};
  CTWAINwrap w;
  OpenWrap(w);
  ASSERT_EQ(w.Start(&record), KFHARDWARE_STATUS_OK);
  // Cancel must reset the pending transfers and disable the source. Afterwards the feeder reads
  // empty with no request to the source.
  EXPECT_EQ(w.Cancel(), 0u);
  EXPECT_EQ(Count(DAT_PENDINGXFERS, MSG_RESET), 1u);
  EXPECT_EQ(Count(DAT_USERINTERFACE, MSG_DISABLEDS), 1u);
  source.log.clear();
  EXPECT_EQ(w.GetADFStatus(), KFHARDWARE_STATUS_ADF_EMPTY);
  EXPECT_TRUE(source.log.empty());
  // Closed, the wrapper asks again from its next open on.
  EXPECT_EQ(w.Close(&record), 0u);
  EXPECT_EQ(w.SessionNumber(), 0u);
  // Close frees the session number and empties the session table.
  EXPECT_EQ(TwainSessionTable::Instance().Size(), 0u);
}

// With the feeder disabled, the status reads as a page present whatever CAP_FEEDERLOADED says. A
// failed loaded query gives FAIL.
TEST_F(TwainWrapTest, GetADFStatusAsksTheFeeder) {
  struct Row {
    const char* name;
    uint32_t enabled;
    uint32_t loaded;
    ULONG status;
  } rows[] = {{"loaded", 1, 1, KFHARDWARE_STATUS_ADF_PAGE},
              {"empty", 1, 0, KFHARDWARE_STATUS_ADF_EMPTY},
              {"feeder off", 0, 0, KFHARDWARE_STATUS_ADF_PAGE}};
  CTWAINwrap w;
  OpenWrap(w);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    source.caps[CAP_FEEDERENABLED] = OneValue(TWTY_BOOL, row.enabled);
    source.caps[CAP_FEEDERLOADED] = OneValue(TWTY_BOOL, row.loaded);
    EXPECT_EQ(w.GetADFStatus(), row.status);
  }
  source.script = [this](const Triplet& t, TW_MEMREF) -> std::optional<TW_UINT16> {
    if (t.cap == CAP_FEEDERLOADED) return source.Fail(TWCC_BUMMER);
    return std::nullopt;
  };
  source.caps[CAP_FEEDERENABLED] = OneValue(TWTY_BOOL, 1);
  EXPECT_EQ(w.GetADFStatus(), KFHARDWARE_STATUS_FAIL);
}

// For each pixel type, the record's data type and row width must match the page. Only colour
// pixels come back reordered.
TEST_F(TwainWrapTest, ImageKindsAndTheirSampleOrder) {
  struct Row {
    const char* name;
    TW_INT16 pixelType;
    TW_INT16 bits;
    ULONG dataType;
    int pixelBytes;  // swapped group, 0 for none
  } rows[] = {
      {"bi-level", TWPT_BW, 1, KFSCANMODE_BITONAL, 0},
      {"grey", TWPT_GRAY, 8, KFSCANMODE_GREY, 0},
      {"grey 16", TWPT_GRAY, 16, KFSCANMODE_GREY16, 0},
      {"colour", TWPT_RGB, 24, KFSCANMODE_COLOR, 3},
      {"colour 48", TWPT_RGB, 48, KFSCANMODE_COLOR48, 6},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedPage page;
    // A width of 33 gives odd row sizes: 99 bytes for 24-bit colour and a partly used last byte
    // for bi-level.
    page.width = 33;
    page.length = 4;
    page.bits = row.bits;
    page.pixelType = row.pixelType;
    page.rows = Pattern(size_t{page.RowBytes()} * 4, 3);
    server.pages = {page};
    server.current = server.sent = 0;
    CTWAINwrap w;
    OpenWrap(w);
    ASSERT_EQ(w.Start(&record), KFHARDWARE_STATUS_OK);
    EXPECT_EQ(record.DataType, row.dataType);
    EXPECT_EQ(record.WidthBytes, static_cast<LONG>(page.RowBytes()));
    LONG status = -1;
    std::vector<uint8_t> got = ReadPage(w, 64000, &status);
    ASSERT_EQ(got.size(), page.rows.size());
    std::vector<uint8_t> want = page.rows;
    const size_t rowBytes = page.RowBytes();
    // The expected data swaps the first and third sample of each pixel. For 48-bit colour a sample
    // is two bytes, so bytes 0-1 trade places with bytes 4-5 and each sample keeps its own byte
    // order.
    if (row.pixelBytes) {
      const size_t sample = row.pixelBytes / 3;
      for (size_t r = 0; r < 4; ++r)
        for (size_t p = 0; p + row.pixelBytes <= rowBytes; p += row.pixelBytes)
          for (size_t b = 0; b < sample; ++b)
            std::swap(want[r * rowBytes + p + b], want[r * rowBytes + p + 2 * sample + b]);
    }
    EXPECT_EQ(got, want);
  }
}

TEST_F(TwainWrapTest, TransferReadyFromTheSourcesThreadOnAQuietQueue) {
  // With the clock sped up 100 times, the five clock seconds pass quickly. Start must return on
  // the report from the other thread, before the 29-second mark.
  px::SetTimeScale(100);
  server.pages = {ColourPage(100, 5)};
  // With readyOnEnable false the server reports nothing during the enable, so the only report
  // comes from the thread.
  server.readyOnEnable = false;
  CTWAINwrap w;
  OpenWrap(w);
  // The source reports from its own thread five (clock) seconds later,
  // while the launcher's queue stays empty.
  std::thread reporter([this] {
    Sleep(5000);
    server.Ready(server.appId);
  });
  const ULONGLONG started = GetTickCount64();
  EXPECT_EQ(w.Start(&record), KFHARDWARE_STATUS_OK);
  reporter.join();
  EXPECT_LT(GetTickCount64() - started, 29000u);
  EXPECT_EQ(record.Lines, 5);
}

TEST_F(TwainWrapTest, TheWaitEndsOnItsIdleLimitOrACloseRequest) {
  // Start gives up with a user cancel after at least 30 clock seconds without a transfer-ready. A
  // close request sent during the enable also ends the wait as a cancel.
  px::SetTimeScale(200);
  server.pages = {ColourPage(100, 5)};
  server.readyOnEnable = false;
  CTWAINwrap w;
  OpenWrap(w);
  // Messages of the launcher's own are dispatched and do not count as idle.
  MSG peek{};
  // PeekMessageW makes sure the thread has a message queue, which PostThreadMessageW needs in
  // order to succeed.
  PeekMessageW(&peek, nullptr, 0, 0, PM_NOREMOVE);
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0));
  const ULONGLONG started = GetTickCount64();
  EXPECT_EQ(w.Start(&record), KFHARDWARE_STATUS_USERCANCEL);
  EXPECT_GE(GetTickCount64() - started, 30000u);
  // The posted WM_USER message is offered to the source exactly once as an event.
  EXPECT_EQ(Count(DAT_EVENT, MSG_PROCESSEVENT), 1u);
  // Cancel ends the first wrapper's scan before a second wrapper opens.
  w.Cancel();
  CTWAINwrap other;
  OpenWrap(other);
  server.readyOnEnable = true;
  server.readyMessage = MSG_CLOSEDSREQ;
  EXPECT_EQ(other.Start(&record), KFHARDWARE_STATUS_USERCANCEL);
}

// The launcher quits while Start waits: the wait ends, and the quit stays
// in the queue for the launcher's own loop.  No page is ready, so Start
// answers the failure of asking for its image information.
TEST_F(TwainWrapTest, AQuitDuringTheWaitIsLeftForTheLauncher) {
  server.pages = {ColourPage(100, 5)};
  server.readyOnEnable = false;
  CTWAINwrap w;
  OpenWrap(w);
  // The exit code 7 lets the check below tell this quit apart from any other.
  PostQuitMessage(7);
  EXPECT_EQ(w.Start(&record), KFHARDWARE_STATUS_FAIL);
  MSG msg{};
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(msg.wParam, 7u);
}

// A source that enables with values it changed (TWRC_CHECKSTATUS, with or
// without a condition) is enabled all the same: its transfer-ready is
// waited for, whether it comes during the enable or later from the
// source's own thread, and its page comes.
TEST_F(TwainWrapTest, AnEnableWithChangedValuesStillScans) {
  px::SetTimeScale(100);
  struct Row {
    const char* name;
    TW_UINT16 condition;
    bool readyOnEnable;
  };
  const Row rows[] = {
      {"ready during the enable", TWCC_SUCCESS, true},
      {"with a condition, ready during the enable", TWCC_BADVALUE, true},
      {"with a condition, ready later", TWCC_BADVALUE, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server.pages = {ColourPage(100, 5)};
    server.current = server.sent = 0;
    // TWRC_CHECKSTATUS from the enable must not be taken as a failure, with or without a
    // condition.
    server.enableRc = TWRC_CHECKSTATUS;
    server.enableCondition = row.condition;
    server.readyOnEnable = row.readyOnEnable;
    CTWAINwrap w;
    OpenWrap(w);
    // Later: once the source has answered the enable.
    const int enablesBefore = server.enables.load();
    // In the later case the thread waits until the enable count moves, so its report cannot arrive
    // before the enable it answers.
    std::thread reporter([this, &row, enablesBefore] {
      if (row.readyOnEnable) return;
      while (server.enables.load() == enablesBefore) Sleep(1);
      server.Ready(server.appId);
    });
    const ULONG started = w.Start(&record);
    reporter.join();
    ASSERT_EQ(started, KFHARDWARE_STATUS_OK);
    EXPECT_EQ(record.Lines, 5);
    LONG status = 0;
    EXPECT_EQ(ReadPage(w, 64000, &status).size(), server.pages[0].rows.size());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(w.FinishPage(&record), KFHARDWARE_STATUS_OK);
    EXPECT_EQ(record.Value, 1);
    // Closing each wrapper frees its session for the next row.
    w.Close(&record);
  }
}

TEST_F(TwainWrapTest, FinishPageSendsALargeDoubleFeedResponse) {
  server.pages = {ColourPage(100, 2)};
  CTWAINwrap w;
  OpenWrap(w);
  // A ScanDirection of 150 must make the wrapper send the double-feed response both at Start and
  // at FinishPage.
  record.ScanDirection = 150;
  ASSERT_EQ(w.Start(&record), KFHARDWARE_STATUS_OK);
  LONG status = 0;
  ReadPage(w, 64000, &status);
  EXPECT_EQ(w.FinishPage(&record), KFHARDWARE_STATUS_OK);
  EXPECT_EQ(Count(DAT_USERINTERFACE, PXDS_MSG_DOUBLEFEEDRESPONSE), 2u) << "at the start and at the finish";
}

// Each fault of the read path, against the source that provokes it.
TEST_F(TwainWrapTest, FaultsOfTheReadPath) {
  struct Row {
    const char* name;
    // Each row's setup changes the source or pages, and its check then runs against a freshly
    // opened wrapper.
    std::function<void(TwainWrapTest&)> setup;
    std::function<void(TwainWrapTest&, CTWAINwrap&)> check;
  } rows[] = {
      {"a refused enable is tried again",
       [](TwainWrapTest& t) {
         // The first flag is kept in a mutable lambda so only the first enable fails; every other
         // triplet goes to the server's answers.
         t.source.script = [&t, first = true](const Triplet& tr, TW_MEMREF data) mutable -> std::optional<TW_UINT16> {
           if (tr.msg == MSG_ENABLEDS && first) {
             first = false;
             return t.source.Fail(TWCC_PAPERJAM);
           }
           return t.server.Answer(tr, data);
         };
       },
       [](TwainWrapTest& t, CTWAINwrap& w) {
         EXPECT_EQ(w.Start(&t.record), KFHARDWARE_STATUS_PAPERJAM);
         // A failed enable leaves the wrapper disabled, so the next Start enables again.
         EXPECT_FALSE(w.IsEnabled());
         EXPECT_EQ(w.Start(&t.record), KFHARDWARE_STATUS_OK);
         EXPECT_EQ(t.Count(DAT_USERINTERFACE, MSG_ENABLEDS), 2u);
       }},
      {"image width 0",
       [](TwainWrapTest& t) { t.server.pages[0].width = 0; },
       [](TwainWrapTest& t, CTWAINwrap& w) {
         // A zero width fails Start, and a later read returns nothing.
         EXPECT_EQ(w.Start(&t.record), KFHARDWARE_STATUS_FAIL);
         LONG status = 0;
         bool end = false;
         BYTE buffer[64];
         EXPECT_EQ(w.ReadBuffer(&t.record, buffer, sizeof buffer, &status, &end), 0u);
       }},
      {"bit depth 0",
       [](TwainWrapTest& t) { t.server.pages[0].bits = 0; },
       [](TwainWrapTest& t, CTWAINwrap& w) { EXPECT_EQ(w.Start(&t.record), KFHARDWARE_STATUS_FAIL); }},
      {"a buffer smaller than a row",
       [](TwainWrapTest&) {},
       [](TwainWrapTest& t, CTWAINwrap& w) {
         ASSERT_EQ(w.Start(&t.record), KFHARDWARE_STATUS_OK);
         std::vector<BYTE> buffer(299);
         LONG status = 0;
         bool end = false;
         // 299 bytes is below one 300-byte row of the 100-pixel colour page, so the read fails
         // before any transfer.
         EXPECT_EQ(w.ReadBuffer(&t.record, buffer.data(), 299, &status, &end), 0u);
         EXPECT_EQ(static_cast<ULONG>(status), KFHARDWARE_STATUS_FAIL);
         EXPECT_TRUE(t.server.lengths.empty()) << "no transfer";
       }},
      {"the source claims more than it was given",
       [](TwainWrapTest& t) {
         t.source.script = [&t](const Triplet& tr, TW_MEMREF data) -> std::optional<TW_UINT16> {
           auto answer = t.server.Answer(tr, data);
           // BytesWritten is overwritten with more than the 700-byte buffer holds. The read must
           // fail, return 0 and leave the received bytes unswapped.
           if (tr.dat == DAT_IMAGEMEMXFER) static_cast<TW_IMAGEMEMXFER*>(data)->BytesWritten = 1 << 30;
           return answer;
         };
       },
       [](TwainWrapTest& t, CTWAINwrap& w) {
         ASSERT_EQ(w.Start(&t.record), KFHARDWARE_STATUS_OK);
         std::vector<BYTE> buffer(700, 0xAB);
         LONG status = 0;
         bool end = false;
         EXPECT_EQ(w.ReadBuffer(&t.record, buffer.data(), 700, &status, &end), 0u);
         EXPECT_EQ(static_cast<ULONG>(status), KFHARDWARE_STATUS_FAIL);
         const auto& sent = t.server.pages[0].rows;
         // The first 600 bytes, two whole rows, hold the transfer as the server wrote it. Byte 600
         // keeps its fill, so the request was trimmed to whole rows.
         EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 600, sent.begin())) << "nothing swapped";
         EXPECT_EQ(buffer[600], 0xAB);
       }},
      {"page information only into a block that holds it",
       [](TwainWrapTest&) {},
       [](TwainWrapTest& t, CTWAINwrap& w) {
         // A 20-byte block cannot take the 28-byte page information and must stay zeroed.
         HGLOBAL small = GlobalAlloc(GHND, 20);
         t.record.Value = static_cast<LONG>(reinterpret_cast<uintptr_t>(small));
         ASSERT_EQ(w.Start(&t.record), KFHARDWARE_STATUS_OK);
         auto* p = static_cast<BYTE*>(GlobalLock(small));
         EXPECT_TRUE(std::all_of(p, p + 20, [](BYTE b) { return b == 0; }));
         GlobalUnlock(small);
         GlobalFree(small);
         // A plain number is no memory either.
         t.record.Value = 28;
         LONG status = 0;
         t.ReadPage(w, 64000, &status);
         EXPECT_EQ(status, 0);
         // Reading the page leaves the plain number in Value unchanged.
         EXPECT_EQ(t.record.Value, 28);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    source.log.clear();
    // Every row starts from a three-row, 100-pixel colour page, a cleared log and transfer list,
    // and a fresh record. Setup then changes what it needs before the open.
    server.pages = {ColourPage(100, 3)};
    server.current = server.sent = 0;
    server.lengths.clear();
    server.Install();
    record = KFSCANINFO{};
    record.SupportedDataTypes = KFSCANMODE_SUPPORT_DSDATA;
    row.setup(*this);
    CTWAINwrap w;
    OpenWrap(w);
    row.check(*this, w);
  }
}

}  // namespace
