/*
 * Drives an in-process Px480nDevice through the HostSide helpers: RunNew for the control-request
 * framing and RunFirst for the 10-byte bulk framing, each usually followed by SensePage to read
 * what the command left behind. A New command writes its block, sends any data out, takes the data
 * in and then takes the status, and the sense read goes through that same path. The tests cover
 * table-driven commands, control-id echo, short transfers, the inquiry page, pending versus
 * standing sense, NVRAM in two formats, flash checksums, the button event queue, and injected
 * faults armed directly or by text. NVRAM written by one device is read by the next device made on
 * the same file, and the NVRAM tests rely on that within themselves.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <numeric>

#include "HostSide.h"
#include "common/ByteOrder.h"
#include "emulator/Px480nPages.h"
#include "emulator/NvramWriter.h"
#include "emulator/Px480nIdentity.h"
#include "px_test.h"

namespace px::emu {
namespace {

using test::Exchange;
using test::NewBlock;
using test::ReadBlock;
using test::RunFirst;
using test::RunNew;
using test::SendBlock;
using test::SensePage;

// One row: a New command, what it sends, what comes back.
struct NewRow {
  const char* what;
  // Complete command block as sent on the control request.
  std::vector<uint8_t> block;
  std::vector<uint8_t> out;
  // Bytes asked for in the data-in phase; 0 skips the data phase, and only the 3-byte status is
  // taken.
  uint32_t inLength;
  size_t wantBytes;     // data unit length
  uint8_t wantStatus;   // 0 good, 2 check condition
  uint8_t wantKey;      // sense key of the following RequestSense (low 4 bits)
  uint8_t wantAsc;
  size_t checkAt;       // a data byte to check (0: none)
  uint8_t checkValue;
};

// Opcode 0xE2 with the allocation length in byte 10; byte 4 selects a page, and the table shows
// that asking for page 1 is refused with ASC 0x24.
std::vector<uint8_t> Inquiry(uint8_t length) {
  auto b = NewBlock(0xE2);
  b[10] = length;
  return b;
}
// Opcode 0xE8 with a five-byte allocation; the answer's byte 4 holds the media state.
std::vector<uint8_t> MediaCheck() {
  auto b = NewBlock(0xE8);
  b[10] = 5;
  return b;
}
// Page of n bytes with n in byte 3, so n must fit in one byte, and `bytes` copied from offset
// `at`; at plus the number of bytes must not exceed n.
std::vector<uint8_t> Page(size_t n, size_t at = 0, std::vector<uint8_t> bytes = {}) {
  std::vector<uint8_t> p(n, 0);
  p[3] = uint8_t(n);
  std::copy(bytes.begin(), bytes.end(), p.begin() + at);
  return p;
}

TEST(Px480nDevice, NewCommandsAnswerWithDataStatusAndSense) {
  // Worked cases: the 5-byte inquiry probe reports 0xA0 at byte 4, the length the next row asks
  // for. A read of 8 bytes from the 5-byte lamp page ends with status 2 while the key nibble stays
  // 0, since only bit 0x20 of sense byte 5 is set. Refused commands still return one data byte
  // before the check condition. A zero-length read has no data phase but still has a good status.
  const std::vector<NewRow> rows = {
      {"inquiry probe", Inquiry(5), {}, 5, 5, 0, 0, 0, 4, 0xA0},
      {"inquiry page", Inquiry(0xA0), {}, 0xA0, 0xA0, 0, 0, 0, 5, 6},
      {"inquiry of page 1", [] { auto b = Inquiry(5); b[4] = 1; return b; }(), {}, 5, 1, 2, 5, 0x24, 0, 0},
      {"media check", MediaCheck(), {}, 5, 5, 0, 0, 0, 4, 0x21},
      {"lamp", ReadBlock(0xA0, 5), {}, 5, 5, 0, 0, 0, 4, 1},
      {"button status", ReadBlock(0xA1, 21), {}, 21, 21, 0, 0, 0, 11, 1},
      {"duplex transfer mode", ReadBlock(0xB2, 7), {}, 7, 7, 0, 0, 0, 4, 3},
      {"duplex lines", ReadBlock(0xB2, 7), {}, 7, 7, 0, 0, 0, 6, 32},
      {"calibration format", ReadBlock(0x60, 36), {}, 36, 36, 0, 0, 0, 6, 1},
      {"nvram probe", ReadBlock(0x69, 5), {}, 5, 5, 0, 0, 0, 2, 2},
      {"nvram tag 6 (sleep)", ReadBlock(0x105, 6), {}, 6, 6, 0, 0, 0, 5, 15},
      {"unknown data type", ReadBlock(0x77, 8), {}, 8, 1, 2, 5, 0x24, 0, 0},
      {"read asking more than the page", ReadBlock(0xA0, 8), {}, 8, 5, 2, 0, 0, 0, 0},
      {"led 7", SendBlock(0xA4, 12), Page(12, 4, {7}), 0, 0, 0, 0, 0, 0, 0},
      {"led 10 refused", SendBlock(0xA4, 12), Page(12, 4, {10}), 0, 0, 2, 5, 0x26, 0, 0},
      {"sleep time 30", SendBlock(0x105, 6), Page(6, 4, {0, 30}), 0, 0, 0, 0, 0, 0, 0},
      {"gamma table kept", SendBlock(0x81, 264), std::vector<uint8_t>(264, 1), 0, 0, 0, 0, 0, 0, 0},
      {"window", [] { auto b = NewBlock(0xE4); b[10] = 0x60; return b; }(), std::vector<uint8_t>(96, 0), 0, 0, 0, 0, 0, 0, 0},
      {"reserve job", [] { auto b = NewBlock(0xE6); b[11] = 2; return b; }(), {}, 0, 0, 0, 0, 0, 0, 0},
      {"release", NewBlock(0xE7), {}, 0, 0, 0, 0, 0, 0, 0},
      {"reset", NewBlock(0xFF), {}, 0, 0, 0, 0, 0, 0, 0},
      {"unknown opcode", NewBlock(0xC1), {}, 0, 0, 2, 5, 0x20, 0, 0},
      {"zero-length read answers by status", ReadBlock(0xA0, 0), {}, 0, 0, 0, 0, 0, 0, 0},
  };
  Px480nDevice dev;
  // One device runs every row, so state carries from row to row: LED 10 is refused after LED 7 was
  // accepted, which is why the LED reads 7 at the end.
  for (const NewRow& r : rows) {
    SCOPED_TRACE(r.what);
    Exchange x = RunNew(dev, r.block, r.inLength, r.out);
    ASSERT_TRUE(x.sent);
    EXPECT_EQ(x.data.size(), r.wantBytes);
    ASSERT_EQ(x.status.size(), 3u);
    EXPECT_EQ(x.StatusByte(), r.wantStatus);
    if (r.checkAt) {
      ASSERT_GT(x.data.size(), r.checkAt);
      EXPECT_EQ(x.data[r.checkAt], r.checkValue);
    }
    // Sense byte 4 is always 0x70; the key is the low nibble of byte 5, and the ASC is byte 7.
    auto sense = SensePage(dev);
    ASSERT_EQ(sense.size(), 44u);
    EXPECT_EQ(sense[4], 0x70);
    EXPECT_EQ(sense[5] & 0x0F, r.wantKey);
    EXPECT_EQ(sense[7], r.wantAsc);
    // Sense is reported once: the next request finds the unit ready.
    EXPECT_EQ(SensePage(dev)[5], 0);
  }
  EXPECT_EQ(dev.LedNumber(), 7);
  EXPECT_EQ(dev.PowerSavingMinutes(), 30);
  EXPECT_EQ(dev.LastSent(0x81).size(), 264u);
  EXPECT_EQ(dev.LastWindow().size(), 96u);
  // Every row read its answer before sending the next block, so no ordering rule was broken.
  EXPECT_EQ(dev.ProtocolViolations(), 0u);
}

TEST(Px480nDevice, StatusAndPagesEchoTheControlId) {
  Px480nDevice dev;
  // Control id 0x1234 comes back big-endian in bytes 0 and 1 of the page and of the status unit;
  // the status byte is last.
  Exchange x = RunNew(dev, ReadBlock(0xA0, 5, 0x1234), 5);
  EXPECT_EQ(x.data[0], 0x12);
  EXPECT_EQ(x.data[1], 0x34);
  EXPECT_EQ(x.status, (std::vector<uint8_t>{0x12, 0x34, 0}));
}

TEST(Px480nDevice, ShortTransferNeverEndsWithGoodStatus) {
  Px480nDevice dev;
  // Asking 9 bytes of the 5-byte lamp page gives 5 bytes and check condition; the residue is 9 − 5
  // = 4.
  Exchange x = RunNew(dev, ReadBlock(0xA0, 9), 9);
  EXPECT_EQ(x.data.size(), 5u);
  EXPECT_EQ(x.StatusByte(), 2);
  auto sense = SensePage(dev);
  EXPECT_EQ(sense[5], 0x20);                 // incorrect length
  EXPECT_EQ(ReadBE16(&sense[11]), 4u);            // residue in the information field
}

TEST(Px480nDevice, InquiryPageServesBothDrivers) {
  Px480nDevice dev;
  auto page = RunNew(dev, Inquiry(0xA0), 0xA0).data;
  ASSERT_EQ(page.size(), 0xA0u);
  EXPECT_EQ(page[2], 2);  // the classic driver accepts version 2 only
  // The length field at bytes 3 and 4 must be the full 0xA0 page and at least 0x70.
  EXPECT_EQ(ReadBE16(&page[3]), 0xA0);
  EXPECT_GE(ReadBE16(&page[3]), 0x70);
  EXPECT_EQ(page[5], 6);
  // Texts by offset, NUL-terminated for the classic driver, full fields for lldcore.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&page[ReadBE16(&page[8])])), emu::kInquiryVendor);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&page[ReadBE16(&page[10])])), emu::kInquiryProduct);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&page[ReadBE16(&page[12])])), emu::kFirmwareRevision);
  EXPECT_TRUE(page[0x59] & 0x40);   // power-off timer
  EXPECT_TRUE(page[0x59] & 0x10);   // whole NVRAM readable
  EXPECT_TRUE(page[0x5B] & 0x01);   // trunc lengths
  // Bytes 0x62 to 0x65 are all zero by default; the variant below, with imageProcessing on, makes
  // at least one of them nonzero.
  EXPECT_EQ(page[0x62] | page[0x63] | page[0x64] | page[0x65], 0);

  Px480nOptions variant;
  variant.powerOffAbility = false;
  variant.imageProcessing = true;
  // The page is built straight from the options, with no device.
  auto other = pages::InquiryPage(variant);
  EXPECT_FALSE(other[0x59] & 0x40);
  EXPECT_NE(other[0x62] | other[0x63] | other[0x64] | other[0x65], 0);
}

TEST(Px480nDevice, EmptyFeederIsPendingNotStanding) {
  // Passes every call to the white-page engine except MediaCheck, which reports no paper: answer 0
  // with the "nopaper" sense.
  struct EmptyFeeder : public ScanEngine {
    std::unique_ptr<ScanEngine> base = MakeWhitePageEngine();
    void Attach(ScanHost* h) override { base->Attach(h); }
    Outcome SetWindow(std::span<const uint8_t> w, const CommandOrigin& o) override { return base->SetWindow(w, o); }
    Outcome Reserve(uint8_t c, const CommandOrigin& o) override { return base->Reserve(c, o); }
    Outcome Release(uint8_t c, const CommandOrigin& o) override { return base->Release(c, o); }
    Outcome StartScan(const CommandOrigin& o) override { return base->StartScan(o); }
    MediaAnswer MediaCheck(const CommandOrigin&) override { return {0, SenseByName("nopaper")}; }
    ReadAnswer Read(uint16_t t, std::span<uint8_t> b, const CommandOrigin& o) override { return base->Read(t, b, o); }
    bool ServesRead(uint16_t t) const override { return base->ServesRead(t); }
    Outcome SendTable(uint16_t t, uint16_t q, std::span<const uint8_t> p, const CommandOrigin& o) override {
      return base->SendTable(t, q, p, o);
    }
    // Duplex mode, cancel, reset and the text control are no-ops or refusals, since the test never
    // reaches them.
    DuplexTransferMode GetDuplexTransferMode() const override { return {}; }
    void SetDuplexTransferMode(const DuplexTransferMode&) override {}
    void Cancel() override {}
    void Reset() override {}
    bool Control(const std::string&, const std::vector<std::string>&, std::string*) override { return false; }
  };
  Px480nDevice dev({}, std::make_unique<EmptyFeeder>());
  Exchange x = RunNew(dev, MediaCheck(), 5);
  // The media check itself succeeds: status good, with 0 at byte 4. The no-paper sense is left
  // pending for one RequestSense.
  EXPECT_EQ(x.StatusByte(), 0);
  EXPECT_EQ(x.data[4], 0);
  auto sense = SensePage(dev);
  EXPECT_EQ(sense[5], 2);
  EXPECT_EQ(sense[7], 0x80);
  EXPECT_EQ(sense[8], 0x03);
  EXPECT_EQ(SensePage(dev)[5], 0);  // reported once

  // A standing condition is reported by every RequestSense until it is cleared with nullopt.
  dev.SetStandingCondition(SenseByName("cover"));
  EXPECT_EQ(SensePage(dev)[8], 0x02);
  EXPECT_EQ(SensePage(dev)[8], 0x02);  // standing: every time
  dev.SetStandingCondition(std::nullopt);
  EXPECT_EQ(SensePage(dev)[5], 0);
}

TEST(Px480nDevice, FirstGenerationFraming) {
  Px480nDevice dev;
  // Test Unit Ready, padded by RunFirst to 10 bytes; the status is a single byte.
  Exchange tur = RunFirst(dev, {0x00});
  EXPECT_EQ(tur.status, std::vector<uint8_t>{0});

  Exchange inq = RunFirst(dev, {0x12, 0, 0, 0, 0x60}, 0x60);
  ASSERT_EQ(inq.data.size(), 0x60u);
  EXPECT_EQ(inq.data[0], 6);
  EXPECT_EQ(inq.data[4], 159);
  EXPECT_EQ(inq.StatusByte(), 0);

  // READ(10) of type 0x69 with a transfer length of 128 in byte 8 returns the raw 128-byte NVRAM
  // record.
  Exchange nv = RunFirst(dev, {0x28, 0, 0x69, 0, 0x0A, 0x0D, 0, 0, 128}, 128);
  ASSERT_EQ(nv.data.size(), 128u);
  EXPECT_NE(ReadBE16(&nv.data[nvram::kBornDay]), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&nv.data[nvram::kSerial])), emu::kDefaultSerial);

  // WRITE(10) of type 0xA9 with two data bytes; {0, 60} is read big-endian as 60 power-off
  // minutes.
  Exchange off = RunFirst(dev, {0x2A, 0, 0xA9, 0, 0, 0, 0, 0, 2}, 0, {0, 60});
  EXPECT_EQ(off.StatusByte(), 0);
  EXPECT_EQ(dev.PowerOffMinutes(), 60);

  // A check condition, then the first generation's sense record.
  Exchange bad = RunFirst(dev, {0x28, 0, 0x77, 0, 0x0A, 0x0D, 0, 0, 4}, 4);
  EXPECT_EQ(bad.StatusByte(), 2);
  // REQUEST SENSE returns the fixed-format record: 0x70 at byte 0, the key at byte 2 and the ASC
  // at byte 12.
  Exchange sense = RunFirst(dev, {0x03, 0, 0, 0, 22}, 22);
  ASSERT_EQ(sense.data.size(), 22u);
  EXPECT_EQ(sense.data[0], 0x70);
  EXPECT_EQ(sense.data[2], 5);
  EXPECT_EQ(sense.data[12], 0x24);
  EXPECT_EQ(dev.ProtocolViolations(), 0u);
}

TEST(Px480nDevice, NvramPersistsAcrossRestartsInBothFormats) {
  std::array<uint8_t, 128> before{};
  {
    Px480nDevice dev;
    before = dev.NvramRecord();
    EXPECT_NE(before[nvram::kBornDay] | before[nvram::kBornDay + 1], 0);
    // Format 2 write: header, word, then the whole body.
    std::vector<uint8_t> page(nvram::kFormat2WriteLength, 0);
    page[2] = 2;
    page[3] = uint8_t(page.size() >> 8);
    page[4] = uint8_t(page.size());
    std::memcpy(&page[7], before.data(), before.size());
    // Counters are big-endian across four bytes, so writing 9 into the last byte makes the jam
    // count 9.
    page[7 + nvram::kJamCount + 3] = 9;  // jam count 9
    EXPECT_EQ(RunNew(dev, SendBlock(0x85, uint32_t(page.size())), 0, page).StatusByte(), 0);
    dev.PressButton(2, false);  // nothing to do with NVRAM
  }
  Px480nOptions format1;
  format1.nvramFormat = 1;
  // A format-1 device made on the same file reads the jam count of 9 that the format-2 write
  // stored.
  Px480nDevice again(format1);
  EXPECT_EQ(again.Counter(Counter::kJam), 9u);
  // The probe gives the format in byte 2 and the page length in byte 3; the full page is then read
  // at that length, with the record at offset 4.
  auto probe = RunNew(again, ReadBlock(0x69, 5), 5).data;
  EXPECT_EQ(probe[2], 1);
  EXPECT_EQ(probe[3], nvram::kFormat1PageLength);
  auto page = RunNew(again, ReadBlock(0x69, probe[3]), probe[3]).data;
  ASSERT_EQ(page.size(), nvram::kFormat1PageLength);
  EXPECT_EQ(0, std::memcmp(&page[4 + nvram::kSerial], &before[nvram::kSerial], nvram::kSerialLength));
  EXPECT_EQ(page[4 + nvram::kJamCount + 3], 9);

  // Format 1 write of the 128-byte record; a length that matches neither
  // format is refused and changes nothing.
  std::vector<uint8_t> w1(nvram::kFormat1WriteLength, 0);
  // Format 1 write: byte 2 is 1, byte 3 the one-byte length, and the record at offset 6. Changing
  // the length to 100 matches no format, so status 2 leaves the pad count at 5.
  w1[2] = 1;
  w1[3] = uint8_t(w1.size());
  std::memcpy(&w1[6], &page[4], 128);
  w1[6 + nvram::kPadScanCount + 3] = 5;
  EXPECT_EQ(RunNew(again, SendBlock(0x85, uint32_t(w1.size())), 0, w1).StatusByte(), 0);
  EXPECT_EQ(again.Counter(Counter::kPad), 5u);
  w1[3] = 100;
  EXPECT_EQ(RunNew(again, SendBlock(0x85, uint32_t(w1.size())), 0, w1).StatusByte(), 2);
  EXPECT_EQ(again.Counter(Counter::kPad), 5u);

  // A record in memory starts from the factory's and leaves the file alone.
  Px480nOptions inMemory;
  // With nvramInMemory the counters start from the factory values of 0, and the write of 7 never
  // reaches the file; a default device made afterwards still reads 5.
  inMemory.nvramInMemory = true;
  {
    Px480nDevice volatileDevice(inMemory);
    EXPECT_EQ(volatileDevice.Counter(Counter::kJam), 0u);
    EXPECT_EQ(volatileDevice.Counter(Counter::kPad), 0u);
    w1[3] = uint8_t(w1.size());
    w1[6 + nvram::kPadScanCount + 3] = 7;
    EXPECT_EQ(RunNew(volatileDevice, SendBlock(0x85, uint32_t(w1.size())), 0, w1).StatusByte(), 0);
    EXPECT_EQ(volatileDevice.Counter(Counter::kPad), 7u);
  }
  EXPECT_EQ(Px480nDevice().Counter(Counter::kPad), 5u);
}

// The scanner answers whatever the host's disk is doing: with the file of
// its memory stuck in a write, a command that changes the memory still
// answers, and once the disk is back the record is in the file for the next
// device made on it.  A command that waited for the disk missed the
// driver's short time-outs (a page's reservation counts the page).
TEST(Px480nDevice, ACommandNeverWaitsForTheDiskThatKeepsItsMemory) {
  std::mutex lock;
  std::condition_variable changed;
  bool diskBack = false;
  // Sets the gate under the lock, then wakes the hook blocked on it.
  auto letTheDiskGo = [&] {
    {
      std::lock_guard hold(lock);
      diskBack = true;
    }
    changed.notify_all();
  };
  {
    Px480nDevice dev;
    const std::array<uint8_t, 128> before = dev.NvramRecord();
    // From here on, NVRAM file writes block in this hook until letTheDiskGo runs.
    SetNvramWriteHookForTests([&] {
      std::unique_lock hold(lock);
      changed.wait(hold, [&] { return diskBack; });
    });
    std::vector<uint8_t> page(nvram::kFormat2WriteLength, 0);
    page[2] = 2;
    page[3] = uint8_t(page.size() >> 8);
    page[4] = uint8_t(page.size());
    std::memcpy(&page[7], before.data(), before.size());
    page[7 + nvram::kJamCount + 3] = 4;
    // Runs the command on another thread, so a device that waits for the disk blocks that thread
    // and not the test.
    auto written = std::async(std::launch::async, [&] {
      return RunNew(dev, SendBlock(0x85, uint32_t(page.size())), 0, page).StatusByte();
    });
    // Generous: the answer takes microseconds; only a device waiting for
    // the stuck disk comes near it.
    const bool answered = written.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The disk is released whether or not the command answered; otherwise the blocked write, and
    // the future's destructor waiting for it, would never finish.
    letTheDiskGo();
    EXPECT_TRUE(answered) << "the command waited for the disk";
    EXPECT_EQ(written.get(), 0);
    // The counter is already 4 in memory while the file write is still held.
    EXPECT_EQ(dev.Counter(Counter::kJam), 4u);
  }
  // With the hook removed, a new device reads 4 from the file, so the held write did complete.
  SetNvramWriteHookForTests({});
  Px480nDevice again;
  EXPECT_EQ(again.Counter(Counter::kJam), 4u);
}

std::vector<uint8_t> FlashPage(const std::vector<uint8_t>& data) {
  // Header of 9 bytes: byte 2 is 0x02, bytes 3 to 6 hold the data length big-endian, and byte 8 is
  // 0x02. A 64-byte part gives a 73-byte page with 00 00 00 40 in bytes 3 to 6.
  std::vector<uint8_t> page(9 + data.size(), 0);
  page[2] = 0x02;
  for (int i = 0; i < 4; ++i) page[3 + i] = uint8_t(data.size() >> (24 - 8 * i));
  page[8] = 0x02;
  std::copy(data.begin(), data.end(), page.begin() + 9);
  return page;
}

TEST(Px480nDevice, FlashVerifiesEachPartByItsChecksumRecord) {
  Px480nDevice dev;
  std::vector<uint8_t> part(64, 0x11);
  std::memcpy(&part[8], "master firmware", 15);
  uint32_t sum = std::accumulate(part.begin(), part.end(), 0u);
  // A checksum record is the little-endian 32-bit byte sum of the part, followed by the part's
  // first six bytes.
  auto record = [&](uint32_t s) {
    std::vector<uint8_t> r = {uint8_t(s), uint8_t(s >> 8), uint8_t(s >> 16), uint8_t(s >> 24)};
    r.insert(r.end(), part.begin(), part.begin() + 6);
    return r;
  };
  auto send = [&](const std::vector<uint8_t>& data) {
    auto page = FlashPage(data);
    return RunNew(dev, SendBlock(0x86, uint32_t(page.size())), 0, page).StatusByte();
  };
  EXPECT_EQ(send(part), 0);
  EXPECT_EQ(send(record(sum)), 0);
  EXPECT_EQ(dev.FlashPartsAccepted(), 1u);

  EXPECT_EQ(send(part), 0);
  // A sum off by one is refused with ASC 0x26, and the count of accepted parts stays at 1.
  EXPECT_EQ(send(record(sum + 1)), 2);  // bad checksum
  EXPECT_EQ(SensePage(dev)[7], 0x26);
  EXPECT_EQ(dev.FlashPartsAccepted(), 1u);

  std::vector<uint8_t> nameless(64, 0x11);
  // Sixty-four identical bytes without the name text are refused as soon as they are sent.
  EXPECT_EQ(send(nameless), 2);  // no part identification
}

TEST(Px480nDevice, ButtonEventsQueueAndCutToTheReadersLength) {
  Px480nDevice dev;
  // Events queue in press order: the plain press of button 2 gives a record starting 0x81, and the
  // press of button 3 with flag true and value 5 gives one starting 0xC1 with 5 at byte 6.
  dev.PressButton(2, false);
  dev.PressButton(3, true, 5);
  std::vector<uint8_t> rec;
  ASSERT_TRUE(dev.TakeEvent(16, &rec).ready);
  ASSERT_EQ(rec.size(), 16u);
  EXPECT_EQ(rec[0], 0x81);
  EXPECT_EQ(rec[1], 2);
  EXPECT_EQ(rec[6], 1);  // the function shown on the indicator
  ASSERT_TRUE(dev.TakeEvent(8, &rec).ready);  // the classic driver's 8-byte report
  ASSERT_EQ(rec.size(), 8u);
  EXPECT_EQ(rec[0], 0xC1);
  EXPECT_EQ(rec[1], 3);
  EXPECT_EQ(rec[6], 5);
  // Once both events are taken the queue is empty and the take is not ready.
  EXPECT_FALSE(dev.TakeEvent(16, &rec).ready);
}

TEST(Px480nDevice, FaultsFireOnTheNthCommandOfAKind) {
  Px480nDevice dev;
  Fault jam;
  jam.opcode = 0xA8;
  // nth counts only commands with opcode 0xA8, so the media check (0xE8) in between does not count
  // and the second lamp read is hit. The fault fires once, and the fourth read is good again.
  jam.nth = 2;
  jam.sense = *SenseByName("jam");
  dev.ArmFault(jam);
  EXPECT_EQ(RunNew(dev, ReadBlock(0xA0, 5), 5).StatusByte(), 0);
  EXPECT_EQ(RunNew(dev, MediaCheck(), 5).StatusByte(), 0);  // another kind
  Exchange hit = RunNew(dev, ReadBlock(0xA0, 5), 5);
  EXPECT_EQ(hit.StatusByte(), 2);
  EXPECT_EQ(hit.data.size(), 1u);  // the data phase still ends
  EXPECT_EQ(SensePage(dev)[8], 0x01);
  EXPECT_EQ(RunNew(dev, ReadBlock(0xA0, 5), 5).StatusByte(), 0);

  Fault silent;
  // kNoAnswer drops both the data and the status unit; the host sees nothing at all.
  silent.kind = Fault::Kind::kNoAnswer;
  dev.ArmFault(silent);
  Exchange none = RunNew(dev, ReadBlock(0xA0, 5), 5);
  EXPECT_TRUE(none.data.empty());
  EXPECT_TRUE(none.status.empty());
  EXPECT_EQ(dev.ProtocolViolations(), 0u);
}

TEST(Px480nDevice, NewBlockOverQueuedAnswerIsAViolation) {
  Px480nDevice dev;
  SetupPacket setup{0x40, 0x04, 0, 0, 12};
  auto lamp = ReadBlock(0xA0, 5);
  ASSERT_EQ(dev.Control(setup, lamp, nullptr), UsbStatus::kOk);
  // A second block while the first answer is still queued counts one violation and replaces that
  // answer, so bulk in holds 5 data bytes, then 3 status bytes, then nothing.
  ASSERT_EQ(dev.Control(setup, lamp, nullptr), UsbStatus::kOk);  // answer never read
  EXPECT_EQ(dev.ProtocolViolations(), 1u);
  std::vector<uint8_t> unit;
  dev.TakeBulkIn(64, &unit);
  EXPECT_EQ(unit.size(), 5u);  // only the second command's answer is there
  dev.TakeBulkIn(64, &unit);
  EXPECT_EQ(unit.size(), 3u);
  EXPECT_FALSE(dev.TakeBulkIn(64, &unit).ready);
}

TEST(Px480nDevice, ResetPipeClearsStallAndStaleUnits) {
  Px480nDevice dev;
  Fault stale;
  stale.kind = Fault::Kind::kStaleData;
  stale.times = 2;
  // A stale 64-byte unit is waiting before any command is sent; after ResetPipe nothing is ready,
  // even though times is 2.
  dev.ArmFault(stale);
  std::vector<uint8_t> unit;
  ASSERT_TRUE(dev.TakeBulkIn(1024, &unit).ready);
  EXPECT_EQ(unit.size(), 64u);
  dev.ResetPipe(kPipeBulkIn);
  EXPECT_FALSE(dev.TakeBulkIn(1024, &unit).ready);

  Fault stall;
  stall.kind = Fault::Kind::kStall;
  dev.ArmFault(stall);
  SetupPacket setup{0x40, 0x04, 0, 0, 12};
  ASSERT_EQ(dev.Control(setup, ReadBlock(0xA0, 5), nullptr), UsbStatus::kOk);
  // The stall holds across takes until ResetPipe clears it; the next command after that runs
  // normally.
  EXPECT_EQ(dev.TakeBulkIn(5, &unit).status, UsbStatus::kStall);
  EXPECT_EQ(dev.TakeBulkIn(5, &unit).status, UsbStatus::kStall);
  dev.ResetPipe(kPipeBulkIn);
  EXPECT_EQ(RunNew(dev, ReadBlock(0xA0, 5), 5).StatusByte(), 0);
}

TEST(Px480nDevice, SlowAnswerComesWhenDue) {
  Px480nDevice dev;
  Fault slow;
  slow.kind = Fault::Kind::kSlow;
  // A 60000 ms delay: the first take is not ready and gives a retry time more than 50 s away,
  // leaving 10 s of margin for the clock.
  slow.delayMs = 60000;
  dev.ArmFault(slow);
  SetupPacket setup{0x40, 0x04, 0, 0, 12};
  ASSERT_EQ(dev.Control(setup, ReadBlock(0xA0, 5), nullptr), UsbStatus::kOk);
  std::vector<uint8_t> unit;
  TakeResult r = dev.TakeBulkIn(5, &unit);
  EXPECT_FALSE(r.ready);
  EXPECT_GT(r.retryAtMs, EmuNowMs() + 50000);
}

}  // namespace
}  // namespace px::emu

namespace px::emu {
namespace {

// A broken scanner's answers, armed by the control command as the daemon's
// users arm them.
TEST(Px480nDevice, BrokenAnswersFromTheControlCommand) {
  struct Row {
    const char* what;
    std::vector<std::string> fault;  // arguments of "fault"
    size_t data;                     // bytes of the lamp read's data phase
    uint8_t status;                  // 0xFF: none came
  };
  // Fault words: "short:3" cuts the 5-byte lamp data to 3 bytes; "long:4" adds 4 bytes, giving 9;
  // "patch:4:07" sets byte 4 to 0x07; "sense:..." with data=2 sends 2 bytes and then check
  // condition with that key, ASC and ASCQ. The "2" row fires only on the second command, so the
  // single read here is untouched.
  const Row rows[] = {
      {"short", {"short:3", "0xA8", "type=0xA0"}, 3, 0},
      {"empty", {"short:0", "0xA8"}, 0, 0},
      {"over-long", {"long:4", "any"}, 9, 0},
      {"patched", {"patch:4:07", "0xA8", "type=0xA0"}, 5, 0},
      {"any sense after data", {"sense:0xF:0x77:0x01", "0xA8", "data=2"}, 2, 2},
      {"on a later command", {"short:1", "0xA8", "2"}, 5, 0},
  };
  Px480nDevice dev;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string out;
    ASSERT_TRUE(dev.Control("fault", r.fault, &out));
    EXPECT_EQ(out, "armed\n");
    // Asks for 64 bytes so that over-long data can arrive in full.
    Exchange x = RunNew(dev, ReadBlock(0xA0, 5), 64);
    EXPECT_EQ(x.data.size(), r.data);
    EXPECT_EQ(x.StatusByte(), r.status);
    if (r.status == 2) {
      const std::vector<uint8_t> page = SensePage(dev);
      EXPECT_EQ(page[5], 0x0F);
      EXPECT_EQ(page[7], 0x77);
      EXPECT_EQ(page[8], 0x01);
    }
    if (std::string(r.what) == "patched") {
      EXPECT_EQ(x.data[4], 0x07);
    }
    // Clears any fault left unfired, such as the second-command one, before the next row.
    dev.ClearFaults();
  }

  // Gone in the middle of the data phase: two bytes, then nothing until the
  // bus brings the device back.
  std::string out;
  // "vanish:2" sends two data bytes and then answers nothing; bulk in reports kGone until
  // Unplugged and PluggedIn bring the device back.
  ASSERT_TRUE(dev.Control("fault", {"vanish:2", "0xA8"}, &out));
  Exchange gone = RunNew(dev, ReadBlock(0xA0, 5), 64);
  EXPECT_EQ(gone.data.size(), 2u);
  EXPECT_TRUE(gone.status.empty());
  std::vector<uint8_t> rest;
  EXPECT_EQ(dev.TakeBulkIn(64, &rest).status, UsbStatus::kGone);
  dev.Unplugged();
  dev.PluggedIn();
  EXPECT_EQ(RunNew(dev, ReadBlock(0xA0, 5), 5).StatusByte(), 0);

  // A raw button record, and NVRAM bytes overwritten.
  ASSERT_TRUE(dev.Control("event", {"8302"}, &out));
  std::vector<uint8_t> record;
  ASSERT_TRUE(dev.TakeEvent(16, &record).ready);
  EXPECT_EQ(record, (std::vector<uint8_t>{0x83, 0x02}));
  // Writes the bytes given in hex starting at offset 30; an odd digit count is refused.
  ASSERT_TRUE(dev.Control("nvram", {"30", "0000"}, &out));
  EXPECT_EQ(dev.NvramRecord()[30], 0);
  EXPECT_EQ(dev.NvramRecord()[31], 0);
  EXPECT_FALSE(dev.Control("nvram", {"30", "000"}, &out)) << "half a byte is no byte";
  // A fault without its value still returns true, but the reply text names it as unknown.
  EXPECT_TRUE(dev.Control("fault", {"patch:4", "0xA8"}, &out));
  EXPECT_EQ(out, "unknown fault patch:4\n");
  EXPECT_EQ(dev.ProtocolViolations(), 0u);
}

}  // namespace
}  // namespace px::emu
