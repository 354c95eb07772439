// A damaged or hostile scanner against the open, the information document
// and the button thread: NVRAM with absurd dates, power times and text,
// inquiry pages that point past their end, records cut short, sense where
// an answer was due, a scanner that goes away, and button event records of
// random bits.  Every case opens with sound documents or fails with a
// clear code, and never wipes what the scanner holds.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "CButtonThread.h"
#include "HexlorErrors.h"
#include "lldcore/LLDControlCodes.h"
#include "lldcore/LLDError.h"
#include "LLDScannerFixture.h"
#include "SettingsTestSupport.h"
#include "emulator/Px480nPages.h"

namespace {

using lldtest::CallControl;
using lldtest::ControlCall;
using lldtest::WaitUntil;
using px::emu::Fault;
using settings_test::TextAt;
namespace nvram = px::emu::nvram;

constexpr int kOpRead = 0xA8;
constexpr int kOpInquiry = 0xE2;
constexpr int kTypeNvram = 0x69;

std::vector<uint8_t> Be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }

Fault OnCommand(Fault::Kind kind, int opcode, int dataType, uint32_t nth = 1, uint32_t times = 1) {
  Fault f = Fault::On(kind, opcode, dataType, nth);
  f.times = times;
  return f;
}

class DeviceFaultsTest : public lldtest::ScannerFixture {
 protected:
  // Opens through Control; the handle, or 0 with the code of the failure.
  uint64_t TryOpen(LLDError* error) {
    uint64_t handle = 0;
    SIZE_T size = sizeof(handle);
    ControlCall call = CallControl(0, LLD_CC_OPEN, m_path.c_str(), false, nullptr, 0, &handle, &size);
    *error = call.ok ? 0 : call.error;
    return call.ok ? handle : 0;
  }
};

// The inquiry page with its revision text made of control and 8-bit bytes.
std::vector<uint8_t> InquiryWithADamagedRevision() {
  std::vector<uint8_t> page = px::emu::pages::InquiryPage({});
  const uint8_t damagedRevision[4] = {0x07, 0x1B, 0x80, 0xFE};
  std::copy(std::begin(damagedRevision), std::end(damagedRevision), page.begin() + 0x9A);
  return page;
}

// A damaged record or answer of the scanner: the open's code (0: it opens),
// and what the information and current settings documents then show.
struct DamageRow {
  const char* name;
  std::function<void(px::emu::Px480nDevice& device)> damage;
  LLDError open;
  std::function<void(px::emu::Px480nDevice& device, const std::wstring& info, const std::wstring& current)> check =
      nullptr;
  bool replug = false;  // the damage takes the scanner off the bus
};

// Rows print as their names in test listings.
void PrintTo(const DamageRow& row, std::ostream* os) { *os << row.name; }

class DamagedRecords : public DeviceFaultsTest, public ::testing::WithParamInterface<DamageRow> {};

// Each damage opens with documents that parse, or fails with its code; with
// the damage mended, the scanner opens as it always did.
TEST_P(DamagedRecords, OpenWithSoundDocumentsOrFailClearly) {
  const DamageRow& r = GetParam();
  const std::array<uint8_t, 128> factory = m_device->NvramRecord();
  r.damage(*m_device);
  LLDError error = 0xFFFFFFFF;
  const uint64_t handle = TryOpen(&error);
  EXPECT_EQ(error, r.open);
  if (handle != 0) {
    ASSERT_TRUE(Lock(handle).ok);
    ControlCall info = CallControl(handle, LLD_CC_INFO);
    ControlCall current = CallControl(handle, LLD_CC_GET_CURRENT);
    ASSERT_TRUE(info.ok) << info.error;
    ASSERT_TRUE(current.ok) << current.error;
    EXPECT_NE(TextAt(info.out, L"/ZYNScanner/ProductName"), L"<none>") << "the document parses";
    EXPECT_NE(TextAt(current.out, L"//SerialNumber"), L"<none>") << "the document parses";
    if (r.check) r.check(*m_device, info.out, current.out);
    EXPECT_TRUE(CallControl(handle, LLD_CC_CLOSE).ok);
  }
  m_device->ClearFaults();
  if (r.replug) {
    const std::string path = px::WideToUtf8(m_path);
    m_bus.Unplug(path);
    ASSERT_TRUE(m_bus.Replug(path));
  }
  m_device->PatchNvram(0, factory);
  error = 0xFFFFFFFF;
  const uint64_t mended = TryOpen(&error);
  EXPECT_EQ(error, 0u);
  EXPECT_TRUE(CallControl(mended, LLD_CC_CLOSE).ok);
}

const DamageRow kDamages[] = {
    {"AbsurdDates",
     [](px::emu::Px480nDevice& device) {
       device.PatchNvram(nvram::kBornMonth, std::vector<uint8_t>{0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF});
       device.PatchNvram(nvram::kFirstScan, std::vector<uint8_t>(6, 0));
     },
     0,
     [](px::emu::Px480nDevice&, const std::wstring& info, const std::wstring&) {
       EXPECT_EQ(TextAt(info, L"/ZYNScanner/DateOfManufacture"), L"65535 65535 255");
       EXPECT_EQ(TextAt(info, L"/ZYNScanner/DateOfFirstScan"), L"0000 00 00");
     }},
    {"AbsurdPowerTimes",
     [](px::emu::Px480nDevice& device) {
       device.PatchNvram(nvram::kPowerSavingTime, Be16(0xFFFF));
       device.PatchNvram(nvram::kPowerOffTime, Be16(0xFFFF));
     },
     0,
     [](px::emu::Px480nDevice& device, const std::wstring& info, const std::wstring&) {
       // Brought into this installation's ranges, on the scanner too.
       EXPECT_LT(device.PowerSavingMinutes(), 0xFFFF);
       EXPECT_LT(device.PowerOffMinutes(), 0xFFFF);
       EXPECT_EQ(TextAt(info, L"/ZYNScanner/PowerSaveTimeout"), std::to_wstring(device.PowerSavingMinutes()));
       EXPECT_EQ(TextAt(info, L"/ZYNScanner/PowerOffTimeout"), std::to_wstring(device.PowerOffMinutes()));
     }},
    {"SerialOfControlAnd8BitBytes",
     [](px::emu::Px480nDevice& device) {
       std::vector<uint8_t> serial = {0x01, 0xC3, 0x28, ']', ']', '>', 0x7F, 0x1F};
       serial.resize(24, 0);
       device.PatchNvram(nvram::kSerial, serial);
     },
     0,
     [](px::emu::Px480nDevice&, const std::wstring& info, const std::wstring& current) {
       EXPECT_EQ(TextAt(info, L"/ZYNScanner/SerialNumber"), L"\x00C3(]]>\x007F");
       EXPECT_EQ(TextAt(current, L"//SerialNumber"), L"??" L"(]]>??");
     }},
    {"RevisionTextOfControlAnd8BitBytes",
     [](px::emu::Px480nDevice& device) {
       Fault f = OnCommand(Fault::Kind::kPatch, kOpInquiry, -1, 1, 8);
       f.patch = InquiryWithADamagedRevision();
       device.ArmFault(f);
     },
     0,
     [](px::emu::Px480nDevice&, const std::wstring& info, const std::wstring& current) {
       EXPECT_EQ(TextAt(info, L"/ZYNScanner/FirmwareVersion"), (std::wstring{L'\x0080', L'\x00FE'}));
       EXPECT_EQ(TextAt(current, L"//FirmwareVersion"), L"????");
     }},
    {"TextOffsetsPastTheInquiryPage",
     [](px::emu::Px480nDevice& device) {
       Fault f = OnCommand(Fault::Kind::kPatch, kOpInquiry, -1, 1, 8);
       f.patchAt = 0x08;
       f.patch = {0x00, 0xA0, 0xFF, 0xFF, 0x00, 0x9F};
       device.ArmFault(f);
     },
     0,
     [](px::emu::Px480nDevice&, const std::wstring& info, const std::wstring&) {
       EXPECT_EQ(TextAt(info, L"/ZYNScanner/FirmwareVersion"), L"");
     }},
    {"NotAScanner",
     [](px::emu::Px480nDevice& device) {
       Fault f = OnCommand(Fault::Kind::kPatch, kOpInquiry, -1, 1, 8);
       f.patchAt = 0x05;
       f.patch = {0x03};
       device.ArmFault(f);
     },
     LLDERR_CANNOT_CONNECT},
    {"NoBornDay", [](px::emu::Px480nDevice& device) { device.PatchNvram(nvram::kBornDay, Be16(0)); },
     LLDERR_LLD_FAILURE},
    {"NvramCutShort",
     [](px::emu::Px480nDevice& device) {
       Fault f = OnCommand(Fault::Kind::kShortData, kOpRead, kTypeNvram, 2);
       f.bytes = 40;
       device.ArmFault(f);
     },
     kHexlorUnknownError},
    {"NvramReadEndsInAJam",
     [](px::emu::Px480nDevice& device) {
       Fault f = OnCommand(Fault::Kind::kCheckCondition, kOpRead, kTypeNvram);
       f.sense = *px::emu::SenseByName("jam");
       device.ArmFault(f);
     },
     8},
    {"GoneWhileTheNvramIsRead",
     [](px::emu::Px480nDevice& device) {
       Fault f = OnCommand(Fault::Kind::kVanish, kOpRead, kTypeNvram, 2);
       f.bytes = 20;
       device.ArmFault(f);
     },
     LLDERR_CANNOT_CONNECT, nullptr, true},
};

INSTANTIATE_TEST_SUITE_P(Records, DamagedRecords, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<DamageRow>& row) { return std::string(row.param.name); });

TEST_F(DeviceFaultsTest, AnUnusableNvramReadNeverReplacesTheKeptRecord) {
  const uint64_t handle = OpenLocked();
  const std::array<uint8_t, 128> before = m_device->NvramRecord();
  const std::wstring fresh = CallControl(handle, LLD_CC_INFO).out;

  // The scanner answers its NVRAM probe with a page of no record at all, and
  // then with half a record.
  Fault empty = OnCommand(Fault::Kind::kPatch, kOpRead, kTypeNvram);
  empty.patchAt = 2;
  empty.patch = {1, 5};
  Fault half = OnCommand(Fault::Kind::kShortData, kOpRead, kTypeNvram, 2);
  half.bytes = 60;
  for (const Fault& f : {empty, half}) {
    m_device->ArmFault(f);
    ControlCall info = CallControl(handle, LLD_CC_INFO);
    EXPECT_FALSE(info.ok);
    EXPECT_NE(info.error, 0u);
    m_device->ClearFaults();
  }
  // What the driver keeps is still the scanner's record: the document is the
  // same, and a counter reset writes back only the counter.
  EXPECT_EQ(CallControl(handle, LLD_CC_INFO).out, fresh);
  const DWORD zero = 0;
  ControlCall reset = CallControl(handle, LLD_CC_RESET_SCANNER_COUNTER, L"/ZYNScanner/ADFJamCount", false, &zero,
                                  sizeof zero);
  ASSERT_TRUE(reset.ok) << reset.error;
  std::array<uint8_t, 128> after = m_device->NvramRecord();
  std::fill(after.begin() + nvram::kJamCount, after.begin() + nvram::kJamCount + 4, 0);
  std::array<uint8_t, 128> expected = before;
  std::fill(expected.begin() + nvram::kJamCount, expected.begin() + nvram::kJamCount + 4, 0);
  EXPECT_EQ(after, expected);
  EXPECT_TRUE(CallControl(handle, LLD_CC_CLOSE).ok);
}

std::wstring ButtonElement(int index, int function, const wchar_t* event) {
  const std::wstring n = std::to_wstring(index);
  return L"<Button ID=\"" + n + L"\">\r\n<Event Function=\"" + std::to_wstring(function) + L"\">" + event +
         L"</Event>\r\n<XPath><![CDATA[/Scanner/Buttons/List/Item[@ID=\"Button" + n +
         L"\"]]]></XPath>\r\n</Button>\r\n";
}

TEST_F(DeviceFaultsTest, ButtonRecordsOfAnyBitsGiveOnlyRealButtons) {
  const uint64_t handle = OpenLocked();
  ASSERT_TRUE(CButtonThread::IsRunning(m_path));
  constexpr wchar_t kEmpty[] = L"<Buttons>\r\n</Buttons>";
  // After each record a plain press of button 3 with function 7 follows, so
  // the thread has surely taken the record when its document shows.
  const std::wstring sentinel = ButtonElement(3, 7, L"Short");
  const std::wstring sentinelDocument = L"<Buttons>\r\n" + sentinel + L"</Buttons>";
  struct Row {
    const char* what;
    std::vector<uint8_t> record;
    std::wstring buttons;
  };
  const Row rows[] = {
      {"count beyond the indices", {0x8F, 2, 3, 15, 16, 0xFF, 9, 4, 4, 4}, ButtonElement(2, 9, L"Short") +
                                                                                 ButtonElement(3, 9, L"Short") +
                                                                                 ButtonElement(15, 9, L"Short")},
      {"long press of indices out of range", {0xC2, 3, 20, 0, 0, 0, 5}, ButtonElement(3, 5, L"Long")},
      {"record cut after one index", {0x83, 2}, ButtonElement(2, 0, L"Short")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::wstring doc;
    // The record's own document: taken before the sentinel follows.
    m_device->QueueEventRecord(r.record);
    WaitUntil([&] {
      doc = CallControl(handle, LLD_CC_POLL_BUTTONS).out;
      return doc != kEmpty;
    });
    EXPECT_EQ(doc, L"<Buttons>\r\n" + r.buttons + L"</Buttons>");
  }

  // Records of random bits: whatever they hold, the document names only
  // buttons 0 to 15, and the thread goes on to the next press.
  std::mt19937 random(480);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> record(1 + random() % 16);
    for (uint8_t& b : record) b = uint8_t(random());
    m_device->QueueEventRecord(record);
    m_device->PressButton(3, false, 7);
    EXPECT_TRUE(WaitUntil([&] {
      const std::wstring doc = CallControl(handle, LLD_CC_POLL_BUTTONS).out;
      const std::wstring tag = L"<Button ID=\"";
      for (size_t at = doc.find(tag); at != std::wstring::npos; at = doc.find(tag, at + 1)) {
        EXPECT_LT(std::stoi(doc.substr(at + tag.size())), 16);
      }
      return doc == sentinelDocument;
    }));
  }
  EXPECT_TRUE(CButtonThread::IsRunning(m_path));
  EXPECT_TRUE(CallControl(handle, LLD_CC_CLOSE).ok);
}

}  // namespace
