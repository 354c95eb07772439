// What the scanner offers the classic driver: the handle test, the
// calibration and general-operation pages, the inquiry bits only that
// driver reads, and a full-speed connection.
#include <gtest/gtest.h>

#include "HostSide.h"
#include "emulator/BusServer.h"
#include "emulator/Px480nDevice.h"

namespace px::emu {
namespace {

using test::ReadBlock;
using test::RunNew;
using test::SendBlock;
using Bytes = std::vector<uint8_t>;

// Control id that ReadBlock and SendBlock put in bytes 1 and 2 of each block; the device echoes
// it, so the result page read below starts with 0x01 0x02.
constexpr uint16_t kCtrl = 0x0102;

// Vendor device-to-host control request 0x0C with value 0x8E and a one-byte data stage, sent with
// no data out; `in` receives the answer byte and the USB status is returned as it came.
UsbStatus HandleTest(Px480nDevice& dev, Bytes* in) {
  SetupPacket setup{0xC0, 0x0C, 0x8E, 0, 1};
  return dev.Control(setup, {}, in);
}

TEST(ClassicPagesTest, TheHandleTestAnswersWhileThePlugIsIn) {
  Px480nDevice dev;
  Bytes in;
  EXPECT_EQ(HandleTest(dev, &in), UsbStatus::kOk);
  EXPECT_EQ(in.size(), 1u);
  // The stall is keyed to request 0x0C and fires on the next such request only; the third call
  // answers normally, and after Unplugged every request reports kGone.
  dev.ArmFault(Fault::On(Fault::Kind::kStall, 0x0C));
  EXPECT_EQ(HandleTest(dev, &in), UsbStatus::kStall);
  EXPECT_EQ(HandleTest(dev, &in), UsbStatus::kOk) << "the fault fired once";
  dev.Unplugged();
  EXPECT_EQ(HandleTest(dev, &in), UsbStatus::kGone);
}

TEST(ClassicPagesTest, CalibrationResultAndRawData) {
  Px480nDevice dev;
  Bytes control(20, 0);
  // Bytes 2 and 3 are the page header (1, then the length 20), bytes 4 and 5 hold 100 big-endian,
  // and bytes 12 and 13 hold 3 and 2; the result page gives them back at 4-5, 9 and 7, with the
  // two small values swapped in place.
  control[2] = 1, control[3] = 20, control[4] = 0, control[5] = 100, control[12] = 3, control[13] = 2;
  ASSERT_EQ(RunNew(dev, SendBlock(0x93, 20, kCtrl), 0, control).StatusByte(), 0);

  auto result = RunNew(dev, ReadBlock(0x99, 36, kCtrl), 36);
  ASSERT_EQ(result.data.size(), 36u);
  EXPECT_EQ(result.data[0], 0x01);  // the control id echoed
  EXPECT_EQ(result.data[1], 0x02);
  EXPECT_EQ(result.data[4] << 8 | result.data[5], 100);
  EXPECT_EQ(result.data[7], 2);
  EXPECT_EQ(result.data[9], 3);

  auto whole = RunNew(dev, ReadBlock(0x9A, 200, kCtrl), 200);
  EXPECT_EQ(whole.data.size(), 200u);
  EXPECT_EQ(whole.StatusByte(), 0);
  EXPECT_NE(whole.data[0], 0x01) << "raw data carry no control id";

  // Asking 300 bytes of the 200 there are still yields 200 bytes, then check condition. The sense
  // field at bytes 11 and 12 carries 200, the raw data's length, and not the 100 that were
  // missing.
  auto longer = RunNew(dev, ReadBlock(0x9A, 300, kCtrl), 300);
  EXPECT_EQ(longer.data.size(), 200u);
  EXPECT_EQ(longer.StatusByte(), 2);
  Bytes sense = test::SensePage(dev);
  EXPECT_EQ(sense[7], 0x80);
  EXPECT_EQ(sense[8], 0x04);
  EXPECT_EQ(sense[12], 200);
}

TEST(ClassicPagesTest, GeneralOperationPagesReadBackAsSent) {
  Px480nDevice dev;
  auto read = [&](uint16_t type, uint32_t length) { return RunNew(dev, ReadBlock(type, length, kCtrl), length); };

  EXPECT_EQ(read(0x9D, 7).data.size(), 7u);
  auto e0 = read(0xE0, 20);
  ASSERT_EQ(e0.data.size(), 20u);
  EXPECT_EQ(e0.data[4], 0) << "default before the first send";

  Bytes page(20, 0);
  page[2] = 1, page[3] = 20, page[4] = 0xAB, page[19] = 0xCD;
  ASSERT_EQ(RunNew(dev, SendBlock(0xE0, 20, kCtrl), 0, page).StatusByte(), 0);
  e0 = read(0xE0, 20);
  EXPECT_EQ(e0.data[4], 0xAB);
  EXPECT_EQ(e0.data[19], 0xCD);

  // A 6-byte send fills only the front of the 265-byte E1 page; the read still returns the full
  // 265 bytes, with the sent bytes at offsets 4 and 5.
  Bytes e1 = {0, 0, 1, 6, 0x12, 0x34};
  ASSERT_EQ(RunNew(dev, SendBlock(0xE1, 6, kCtrl), 0, e1).StatusByte(), 0);
  auto e1back = read(0xE1, 265);
  ASSERT_EQ(e1back.data.size(), 265u);
  EXPECT_EQ(e1back.data[4], 0x12);
  EXPECT_EQ(e1back.data[5], 0x34);

  Bytes e2(265, 0);
  // Bytes 3 and 4 give the length 0x0109 = 265. The E2 page reads back two bytes longer than it
  // was sent, so sent byte 5 comes back at 7 and sent byte 264 at 266.
  e2[2] = 1, e2[3] = 0x01, e2[4] = 0x09, e2[5] = 0x77, e2[264] = 0x88;
  ASSERT_EQ(RunNew(dev, SendBlock(0xE2, 265, kCtrl), 0, e2).StatusByte(), 0);
  auto e2back = read(0xE2, 267);
  ASSERT_EQ(e2back.data.size(), 267u);
  EXPECT_EQ(e2back.data[7], 0x77);
  EXPECT_EQ(e2back.data[266], 0x88);

  Bytes endorser(17, 0);
  // The length is 8n + 9 with n = 1, giving 17, and byte 6 repeats it; a page of that size is kept
  // and reads back byte for byte.
  endorser[2] = 1, endorser[6] = 17, endorser[8] = 1, endorser[16] = 0x5E;
  ASSERT_EQ(RunNew(dev, SendBlock(0x8C, 17, kCtrl), 0, endorser).StatusByte(), 0);
  auto back = read(0x8C, 17);
  ASSERT_EQ(back.data.size(), 17u);
  EXPECT_EQ(back.data[16], 0x5E);

  Bytes wrong(19, 0);  // not 8n + 9
  EXPECT_EQ(RunNew(dev, SendBlock(0x8C, 19, kCtrl), 0, wrong).StatusByte(), 2);
}

TEST(ClassicPagesTest, InquiryBitsAreOffUntilSwitchedOn) {
  Px480nDevice dev;
  Bytes plain = dev.InquiryPage();
  // Defaults: every bit that the rows below switch is clear in a fresh device's inquiry page.
  EXPECT_EQ(plain[96] & 0x70, 0);
  EXPECT_EQ(plain[97] & 0x80, 0);
  EXPECT_EQ(plain[120] & 0xF0, 0);
  EXPECT_EQ(plain[93] & 0x80, 0);
  std::string out;
  struct Row {
    const char* name;
    size_t byte;
    uint8_t mask, value;
  } rows[] = {{"value", 96, 0x40, 0x40},    {"byte", 96, 0x20, 0x20},   {"pages", 96, 0x10, 0x10},
              {"endorser", 97, 0x80, 0x80}, {"88bit5", 88, 0x20, 0x20}, {"89bit0", 89, 0x01, 0x01},
              {"gamma16", 120, 0xF0, 0x10}, {"ycc420", 93, 0x80, 0x80}};
  // Each row is switched on and then off through the device's text control; on sets the masked
  // bits to `value`, for example gamma16 sets the high nibble of byte 120 to 1, and off restores
  // the whole byte to its default.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(dev.Control("inquiry", {r.name, "on"}, &out));
    EXPECT_EQ(dev.InquiryPage()[r.byte] & r.mask, r.value);
    ASSERT_TRUE(dev.Control("inquiry", {r.name, "off"}, &out));
    EXPECT_EQ(dev.InquiryPage()[r.byte], plain[r.byte]);
  }
}

TEST(ClassicPagesTest, APlugOptionConnectsAtFullSpeed) {
  BusServer bus;
  ASSERT_TRUE(bus.Start());
  std::string out;
  // The "full" plug option gives speed 1; the "speed high" line switches the one present device to
  // speed 2 without replugging it.
  ASSERT_TRUE(bus.RunControl("plug SLOW1 full", &out));
  auto present = bus.Present();
  ASSERT_EQ(present.size(), 1u);
  EXPECT_EQ(present[0].speed, 1);
  ASSERT_TRUE(bus.RunControl("speed high", &out));
  EXPECT_EQ(bus.Present()[0].speed, 2);
  bus.Stop();
}

}  // namespace
}  // namespace px::emu
