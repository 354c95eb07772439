// A broken or hostile scanner against the command transport: short and
// over-long data phases with good status, stray data, damaged sense pages,
// unknown sense codes, a stalled or silent pipe, a device that goes away in
// the middle of a command, and pages whose own lengths point past their end.
// Every answer ends in a clear result, and the next command finds the
// transport clean.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "EmulatedScanner.h"
#include "common/ByteOrder.h"

namespace transport_test {
namespace {

using px::emu::Fault;

enum : int { kOpRead = 0xA8, kOpInquiry = 0xE2, kOpSense = 0xE3, kOpReserve = 0xE6 };
enum : int { kTypeNvram = 0x69, kTypeLamp = 0xA0, kTypeButtons = 0xA1, kTypeDuplex = 0xB2, kTypeImage = 0x00 };

Fault Shape(Fault::Kind kind, int opcode, int dataType, uint32_t bytes, uint32_t nth = 1) {
  Fault f = Fault::On(kind, opcode, dataType, nth);
  f.bytes = bytes;
  return f;
}

Fault Patch(int opcode, int dataType, uint32_t at, std::vector<uint8_t> bytes, uint32_t nth = 1) {
  Fault f = Shape(Fault::Kind::kPatch, opcode, dataType, 0, nth);
  f.patchAt = at;
  f.patch = std::move(bytes);
  return f;
}

Fault Check(int opcode, uint8_t key, uint8_t asc, uint8_t ascq) {
  Fault f = Shape(Fault::Kind::kCheckCondition, opcode, -1, 0);
  f.sense.key = key;
  f.sense.asc = asc;
  f.sense.ascq = ascq;
  return f;
}

using Command = std::function<bool(CHexlorInterface&)>;

bool ReadLamp(CHexlorInterface& hx) {
  BYTE status = 0xEE;
  return hx.ReadLampStatusNew(&status);
}
bool Reserve(CHexlorInterface& hx) { return hx.ReserveUnitNew(0); }
bool UnitReady(CHexlorInterface& hx) { return hx.TestUnitReadyNew(); }
bool ReadButtons(CHexlorInterface& hx) {
  HexlorButtonStatus b;
  return hx.ReadButtonStatusNew(b);
}
bool ReadDuplex(CHexlorInterface& hx) {
  HexlorDuplexTransferMode m;
  return hx.ReadDuplexTransferMode(m);
}
bool ReadMedia(CHexlorInterface& hx) {
  BYTE status = 0;
  return hx.MediaCheckNew(&status);
}
bool ReadImage(CHexlorInterface& hx) {
  std::vector<BYTE> buffer(4096);
  DWORD count = 0;
  bool end = false;
  return hx.ReadImageData(buffer.data(), DWORD(buffer.size()), &count, &end, nullptr, nullptr, nullptr, nullptr);
}

class DeviceFaultTest : public TransportTest {
 protected:
  // After a fault the scanner comes back (re-plugged when it went away) and
  // the driver's next command must see its own answer, not a leftover.
  void ExpectRecovered(bool replug) {
    scanner.device->ClearFaults();
    if (replug) {
      const std::string path(scanner.path.begin(), scanner.path.end());
      scanner.bus.Unplug(path);
      ASSERT_TRUE(scanner.bus.Replug(path));
      usb.Close();
      ASSERT_TRUE(usb.OpenAndFlush(true));
    }
    hx.m_ulCommandTimeout = CHexlorInterface::kDefaultCommandTimeout;
    BYTE lamp = 0;
    EXPECT_TRUE(hx.ReadLampStatusNew(&lamp));
    EXPECT_EQ(lamp, 1) << "the lamp page of this command, not a stray byte";
    EXPECT_TRUE(hx.TestUnitReadyNew()) << "no sense left pending by the fault";
  }
};

TEST_F(DeviceFaultTest, EveryMalformedAnswerEndsInAClearCode) {
  struct Row {
    const char* what;
    std::vector<Fault> faults;
    Command command;
    DWORD code;  // 0: the command succeeds
    bool replug = false;
  };
  const Row rows[] = {
      // Data phases that do not match what the block asked, with good status.
      {"short lamp page", {Shape(Fault::Kind::kShortData, kOpRead, kTypeLamp, 3)}, ReadLamp, kHexlorUnknownError},
      {"empty lamp page", {Shape(Fault::Kind::kShortData, kOpRead, kTypeLamp, 0)}, ReadLamp, kHexlorUnknownError},
      {"short button page", {Shape(Fault::Kind::kShortData, kOpRead, kTypeButtons, 11)}, ReadButtons,
       kHexlorUnknownError},
      {"short duplex mode page", {Shape(Fault::Kind::kShortData, kOpRead, kTypeDuplex, 5)}, ReadDuplex,
       kHexlorUnknownError},
      {"short media page", {Shape(Fault::Kind::kShortData, 0xE8, -1, 4)}, ReadMedia, kHexlorUnknownError},
      {"over-long lamp page", {Shape(Fault::Kind::kLongData, kOpRead, kTypeLamp, 16)}, ReadLamp,
       kHexlorUnknownError},
      {"over-long by a status's length", {Shape(Fault::Kind::kLongData, kOpRead, kTypeLamp, 3)}, ReadLamp,
       kHexlorUnknownError},
      {"over-long image data", {Shape(Fault::Kind::kLongData, kOpRead, kTypeImage, 100)}, ReadImage,
       kHexlorUnknownError},
      {"stray data before the answer", {Shape(Fault::Kind::kStaleData, -1, -1, 0)}, ReadLamp, kHexlorUnknownError},
      // Sense pages and codes.
      {"sense page without its codes",
       {Check(kOpReserve, 0x2, 0x80, 0x00), Shape(Fault::Kind::kShortData, kOpSense, -1, 6)}, Reserve,
       kHexlorUnknownError},
      {"over-long sense page",
       {Check(kOpReserve, 0x2, 0x80, 0x00), Shape(Fault::Kind::kLongData, kOpSense, -1, 20)}, Reserve,
       kHexlorUnknownError},
      {"sense page whose length byte lies",
       {Check(kOpReserve, 0x2, 0x80, 0x00), Patch(kOpSense, -1, 3, {0xFF})}, Reserve, 54},
      {"unit-ready sense cut short", {Shape(Fault::Kind::kShortData, kOpSense, -1, 4)}, UnitReady,
       kHexlorUnknownError},
      {"unknown sense key", {Check(kOpReserve, 0xF, 0x77, 0x77)}, Reserve, kHexlorUnknownError},
      {"key byte with stray high bits", {Check(kOpReserve, 0xD5, 0x99, 0x42)}, Reserve, 21},
      {"known code, unknown qualifier", {Check(kOpReserve, 0x4, 0x44, 0x04)}, Reserve, 19},
      {"check condition without sense", {Check(kOpReserve, 0x0, 0x00, 0x00)}, Reserve, kHexlorNoSense},
      {"unit attention", {Check(kOpReserve, 0x6, 0x29, 0x00)}, Reserve, 32},
      // Pipes that stop answering.
      {"stalled pipe", {Shape(Fault::Kind::kStall, kOpRead, kTypeLamp, 0)}, ReadLamp, kHexlorCannotConnect},
      {"no answer", {Shape(Fault::Kind::kNoAnswer, kOpRead, kTypeLamp, 0)}, ReadLamp, kHexlorTimeoutExpired},
      {"gone inside the data phase", {Shape(Fault::Kind::kVanish, kOpRead, kTypeLamp, 2)}, ReadLamp,
       kHexlorCannotConnect, true},
      {"gone with the command block", {Shape(Fault::Kind::kVanish, kOpReserve, -1, 0)}, Reserve,
       kHexlorCannotConnect, true},
      // Pages whose own lengths say more than they hold.
      {"NVRAM page length beyond the page", {Patch(kOpRead, kTypeNvram, 2, {2, 0xFF, 0xFF})},
       [](CHexlorInterface& device) {
         HexlorNVMData n;
         return device.ReadNVRAMNew(n);
       },
       kHexlorNoSense},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    for (const Fault& f : r.faults) scanner.device->ArmFault(f);
    hx.m_ulCommandTimeout = 200;  // the silent scanner's wait, shortened by the time scale
    const bool ok = r.command(hx);
    EXPECT_EQ(ok, r.code == 0);
    EXPECT_EQ(hx.m_ulLastError, r.code);
    ExpectRecovered(r.replug);
  }
}

TEST_F(DeviceFaultTest, InquiryOffsetsPastThePageStayInsideTheRecord) {
  // The scanner's own page with its offsets bent to its last bytes and
  // beyond, and its revision text made of control and 8-bit bytes.  The
  // second inquiry command carries the page.
  std::vector<uint8_t> page = scanner.device->InquiryPage();
  ASSERT_EQ(page.size(), 0xA0u);
  auto put16 = [&](size_t at, uint16_t v) { WriteBE16(&page[at], v); };
  put16(0x08, 0x00A0);  // vendor text at the page's end
  put16(0x0A, 0x009E);  // product text with two bytes left
  put16(0x0C, 0x009A);  // revision text: damaged below
  put16(0x42, 0x009F);  // halftone table: its count is the last byte
  put16(0x44, 0xFFFF);  // diffusion count far outside
  const uint8_t damaged[6] = {0x07, 0x1B, 0x80, 0xFE, 0x01, 0xFF};
  std::memcpy(&page[0x9A], damaged, sizeof damaged);
  scanner.device->ArmFault(Patch(kOpInquiry, -1, 0, page, 2));

  HexlorInq inq{};
  ASSERT_TRUE(hx.InquiryNew(inq));
  EXPECT_EQ(inq.ProductQualifier, 6);
  EXPECT_EQ(std::string(inq.VendorIdent, sizeof inq.VendorIdent), std::string(sizeof inq.VendorIdent, '\0'))
      << "text at the page's end is no text";
  EXPECT_EQ(std::string(inq.ProductIdent, sizeof inq.ProductIdent),
            std::string("\x01\xFF", 2) + std::string(sizeof inq.ProductIdent - 2, '\0'))
      << "two bytes were left in the page, no more are taken";
  EXPECT_EQ(std::string(inq.ProductReversion, sizeof inq.ProductReversion), std::string("\x07\x1B\x80\xFE", 4));
  EXPECT_EQ(inq.HalftoneNum, 0xFF);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(inq.HalftoneIndex), sizeof inq.HalftoneIndex),
            std::string(sizeof inq.HalftoneIndex, '\0'));
  EXPECT_EQ(inq.ErrorDiffusionNum, 0);

  // A probe that announces a page the scanner then does not deliver in full.
  scanner.device->ArmFault(Patch(kOpInquiry, -1, 3, {0xFF, 0xFF}, 1));
  std::memset(&inq, 0, sizeof inq);
  EXPECT_FALSE(hx.InquiryNew(inq));
  EXPECT_NE(hx.m_ulLastError, 0u);
  ExpectRecovered(false);
}

}  // namespace
}  // namespace transport_test
