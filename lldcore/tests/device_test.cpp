// The device operations through Control against the emulated scanner: the
// scanner information document, settings changes that carry power times,
// sensors, the segment indicator, controls and counters.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <memory>

#include "CScannerLLD.h"
#include "LLDNames.h"
#include "lldcore/LLDControlCodes.h"
#include "LLDScannerFixture.h"
#include "LLDSupport.h"
#include "LLDTestSupport.h"
#include "LogCaptureSink.h"
#include "SettingsTestSupport.h"
#include "common/ByteOrder.h"
#include "common/DeviceEventNames.h"
#include "emulator/Px480nDevice.h"
#include "emulator/Px480nPages.h"
#include "platform/clock.h"
#include "platform/root.h"
#include "model/px480n.h"

namespace {

using lldtest::CallControl;
using lldtest::ControlCall;
using settings_test::TextAt;
namespace nvram = px::emu::nvram;

// The tests put these values into a fault's opcode and data type so that the scanner refuses one
// particular send: power saving, power off or NVRAM write.
constexpr uint16_t kSendOpcode = 0xAA;
constexpr int kTypePowerSaving = 0x105;
constexpr int kTypePowerOff = 0x106;
constexpr int kTypeNvramWrite = 0x85;

// The scanner's NVRAM as the emulator keeps it on disk (format-2 body, wire
// order), with values that show every field of the information document.
class NvramImage {
 public:
  // Each value can be traced to the expected document. Born month 3, day 7 and year 2011 come out
  // as "2011 03 07". The three 16-bit words at kFirstScan (12, 31, 2012) come out as "2012 12 31",
  // so that field is laid out as month, day, year.
  NvramImage() {
    Put16(nvram::kBornMonth, 3);
    Put16(nvram::kBornDay, 7);
    Put16(nvram::kBornYear, 2011);
    Put16(nvram::kFirstScan, 12);
    Put16(nvram::kFirstScan + 2, 31);
    Put16(nvram::kFirstScan + 4, 2012);
    Put16(nvram::kVerticalMagnification, 1000);
    Put16(nvram::kHorizontalMagnification, 1000);
    m_body[nvram::kCcdType] = 1;
    m_body[nvram::kScanSpeed] = 1;
    Put16(nvram::kPowerSavingTime, 15);
    Put16(nvram::kPowerOffTime, 240);
    Put32(nvram::kPadScanCount, 11);
    Put32(nvram::kAdfSimplexCount, 22);
    Put32(nvram::kAdfDuplexCount, 33);
    Put32(nvram::kFlatbedCount, 0);
    Put32(nvram::kRollerCount, 44);
    Put32(nvram::kMultifeedCount, 0x80000001u);  // above 2^31
    // This is the largest 32-bit value, and the document must print it as 4294967295, so counts
    // are written as unsigned numbers.
    Put32(nvram::kJamCount, 4294967295u);
    // A serial number the scanner reports with a control character and a
    // CDATA end in it.
    const char serial[] = "QP]]>48\x01N7";
    // The copy leaves out the terminator, and the rest of the serial field stays zero. In the
    // expected document the 0x01 byte is gone and the "]]>" is split across two CDATA sections.
    std::memcpy(&m_body[nvram::kSerial], serial, sizeof(serial) - 1);
  }
  // Both helpers store big-endian, the order the emulator reads back. at is a byte offset into the
  // body and must leave room for 2 or 4 bytes.
  void Put16(size_t at, uint16_t v) { WriteBE16(&m_body[at], v); }
  void Put32(size_t at, uint32_t v) { WriteBE32(&m_body[at], v); }
  // Truncating drops any file left by an earlier run, so every device made from it starts from the
  // constructor's values.
  std::filesystem::path Write() const {
    const std::filesystem::path file = px::RootSubfolder("emulator") / "device_test.nvram";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(m_body.data()), m_body.size());
    return file;
  }

 private:
  // The body is value-initialised, so any field not set above reads as zero.
  std::array<uint8_t, 257> m_body{};
};

// White pages, with the feeder's media status chosen by the test.
class MediaStatusEngine : public px::emu::ScanEngine {
 public:
  // The engine keeps a pointer and not a copy. The fixture changes m_media between calls and each
  // MediaCheck reads the current byte, so that byte must outlive the engine.
  explicit MediaStatusEngine(const uint8_t* status) : m_status(status) {}
  void Attach(px::emu::ScanHost* host) override { m_inner->Attach(host); }
  px::emu::Outcome SetWindow(std::span<const uint8_t> w, const px::emu::CommandOrigin& o) override {
    return m_inner->SetWindow(w, o);
  }
  px::emu::Outcome Reserve(uint8_t c, const px::emu::CommandOrigin& o) override { return m_inner->Reserve(c, o); }
  px::emu::Outcome Release(uint8_t c, const px::emu::CommandOrigin& o) override { return m_inner->Release(c, o); }
  px::emu::Outcome StartScan(const px::emu::CommandOrigin& o) override { return m_inner->StartScan(o); }
  // This is the one call not forwarded. It answers with the test's status byte and an empty
  // optional, so the feeder state follows m_media.
  px::emu::MediaAnswer MediaCheck(const px::emu::CommandOrigin&) override { return {*m_status, std::nullopt}; }
  px::emu::ReadAnswer Read(uint16_t t, std::span<uint8_t> b, const px::emu::CommandOrigin& o) override {
    return m_inner->Read(t, b, o);
  }
  bool ServesRead(uint16_t t) const override { return m_inner->ServesRead(t); }
  px::emu::Outcome SendTable(uint16_t t, uint16_t q, std::span<const uint8_t> p,
                             const px::emu::CommandOrigin& o) override {
    return m_inner->SendTable(t, q, p, o);
  }
  px::emu::DuplexTransferMode GetDuplexTransferMode() const override { return m_inner->GetDuplexTransferMode(); }
  void SetDuplexTransferMode(const px::emu::DuplexTransferMode& m) override { m_inner->SetDuplexTransferMode(m); }
  void Cancel() override { m_inner->Cancel(); }
  void Reset() override { m_inner->Reset(); }
  bool Control(const std::string& v, const std::vector<std::string>& a, std::string* out) override {
    return m_inner->Control(v, a, out);
  }

 private:
  // Every other call goes to the white-page engine, so setting windows, scanning and reading
  // behave as they do with that engine.
  std::unique_ptr<px::emu::ScanEngine> m_inner = px::emu::MakeWhitePageEngine();
  const uint8_t* m_status;
};

// The fixture builds the emulated scanner from NvramImage and MediaStatusEngine and watches
// lldcore's named wake-up event.
class DeviceTest : public lldtest::ScannerFixture {
 protected:
  void SetUp() override {
    lldtest::ScannerFixture::SetUp();
    // The event name comes from the model's friendly name, so this handle and lldcore's refer to
    // the same named event.
    m_wakeup = OpenOrCreateNamedEvent(WakeupEventName(px::model::kFriendlyName), false, false);
  }
  void TearDown() override {
    // The handle stays null if opening failed, so it is closed only when it was opened, and before
    // the base fixture tears the scanner down.
    if (m_wakeup != nullptr) CloseHandle(m_wakeup);
    lldtest::ScannerFixture::TearDown();
  }
  std::shared_ptr<px::emu::Px480nDevice> MakeDevice() override {
    // Each device gets a freshly written NVRAM file, so counters and power times start at the
    // NvramImage values in every test.
    m_options.nvramFile = NvramImage().Write();
    return std::make_shared<px::emu::Px480nDevice>(m_options,
                                                   std::make_unique<MediaStatusEngine>(&m_media));
  }

  // Whether lldcore set its wake-up event since the last look.
  bool WokeUp() { return WaitForSingleObject(m_wakeup, 0) == WAIT_OBJECT_0; }
  // Reads a 32-bit big-endian counter straight from the emulator's NVRAM record, not from
  // lldcore's copy. offset is one of the nvram offsets.
  uint32_t DeviceCount(size_t offset) const { return ReadBE32(&m_device->NvramRecord()[offset]); }

  // This must be set before MakeDevice runs. DeviceWithoutPowerOffTimerTest sets it in its
  // constructor, which gtest runs before SetUp.
  px::emu::Px480nOptions m_options;
  HANDLE m_wakeup = nullptr;
  // MediaStatusEngine reads this byte through its pointer, and SensorsIndicatorAndControls
  // overwrites it for each row.
  uint8_t m_media = 0x01;  // a sheet in the feeder
};

// Same fixture, but the scanner has no power-off ability, which changes what the information
// document contains.
class DeviceWithoutPowerOffTimerTest : public DeviceTest {
 protected:
  DeviceWithoutPowerOffTimerTest() { m_options.powerOffAbility = false; }
};

// ---- Scanner information document ------------------------------------------

TEST_F(DeviceTest, InformationDocumentFromTheScanner) {
  const uint64_t handle = Open();
  // The exact text is compared, including the CRLF line ends and tab indentation, so any change to
  // the document's layout shows up here.
  ControlCall info = CallControl(handle, LLD_CC_INFO);
  ASSERT_TRUE(info.ok) << info.error;
  const std::wstring expected =
      L"<ZYNScanner>\r\n"
      L"\t<ProductName><![CDATA[Quenby Pellix 480n]]></ProductName>\r\n"
      L"\t<VendorName><![CDATA[Quenby Incorporated]]></VendorName>\r\n"
      L"\t<ModelID><![CDATA[480E]]></ModelID>\r\n"
      L"\t<VendorID><![CDATA[2CA7]]></VendorID>\r\n"
      L"\t<ScannerModel><![CDATA[PX480n]]></ScannerModel>\r\n"
      L"\t<SerialNumber><![CDATA[QP]]]]><![CDATA[>48N7]]></SerialNumber>\r\n"
      L"\t<FirmwareVersion><![CDATA[1.00]]></FirmwareVersion>\r\n"
      L"\t<DriverVersion><![CDATA[X, X, X, X]]></DriverVersion>\r\n"
      L"\t<TWAINDSVersion><![CDATA[X, X, X, X]]></TWAINDSVersion>\r\n"
      L"\t<DateOfManufacture><![CDATA[2011 03 07]]></DateOfManufacture>\r\n"
      L"\t<DateOfFirstScan><![CDATA[2012 12 31]]></DateOfFirstScan>\r\n"
      L"\t<PowerSaveTimeout>15</PowerSaveTimeout>\r\n"
      L"\t<PowerOffTimeout>240</PowerOffTimeout>\r\n"
      L"\t<PadScanCount>11</PadScanCount>\r\n"
      L"\t<RollerScanCount>44</RollerScanCount>\r\n"
      L"\t<ADFSimplexCount>22</ADFSimplexCount>\r\n"
      L"\t<ADFDuplexCount>33</ADFDuplexCount>\r\n"
      L"\t<ADFMultifeedCount>2147483649</ADFMultifeedCount>\r\n"
      L"\t<ADFJamCount>4294967295</ADFJamCount>\r\n"
      L"\t<FlatbedScanCount>0</FlatbedScanCount>\r\n"
      L"\t<CanUpdateFirmware>0</CanUpdateFirmware>\r\n"
      L"\t<DefaultFirmwareVersion>0.12</DefaultFirmwareVersion>\r\n"
      L"</ZYNScanner>\r\n";
  EXPECT_EQ(info.out, expected);
  // The serial number survives a parser whole.
  EXPECT_EQ(TextAt(info.out, L"/ZYNScanner/SerialNumber"), L"QP]]>48N7");
  // Building the information document sets lldcore's wake-up event.
  EXPECT_TRUE(WokeUp());
  // The temporary lock of the open handle is given back.
  EXPECT_TRUE(Lock(handle).ok);
}

// While another handle drives the scanner the document comes from the
// process's copy of the records, without waiting and without a command.
TEST_F(DeviceTest, InformationDocumentWhileAnotherHandleHoldsTheScanner) {
  const uint64_t handle = Open();
  // Read before the holder locks, as the reference that the answer given under the lock must match
  // character for character.
  const std::wstring fresh = CallControl(handle, LLD_CC_INFO).out;
  const uint64_t holder = Open();
  ASSERT_TRUE(Lock(holder).ok);
  // The command log is counted after the lock, so the comparison below sees only what the second
  // information call sends.
  const size_t commands = m_device->CommandLog().size();

  ControlCall info = CallControl(handle, LLD_CC_INFO);
  ASSERT_TRUE(info.ok) << info.error;
  EXPECT_EQ(info.out, fresh);
  EXPECT_EQ(m_device->CommandLog().size(), commands);
}

TEST_F(DeviceWithoutPowerOffTimerTest, InformationDocument) {
  const uint64_t handle = Open();
  ControlCall info = CallControl(handle, LLD_CC_INFO);
  ASSERT_TRUE(info.ok) << info.error;
  // Without the ability the element is left out entirely: PadScanCount follows PowerSaveTimeout
  // directly, with no empty element between them.
  EXPECT_EQ(info.out.find(L"PowerOffTimeout"), std::wstring::npos);
  EXPECT_NE(info.out.find(L"<PowerSaveTimeout>15</PowerSaveTimeout>\r\n\t<PadScanCount>"),
            std::wstring::npos);
}

// ---- Settings changes with power times --------------------------------------

const std::wstring kResolution600 =
    L"<Scanner><DocumentSources><List><Item Name=\"DocumentSource\" ID=\"ADF\" IsSet=\"true\">"
    L"<ImageSources><List><Item Name=\"ImageSource\" ID=\"Front1\" IsSet=\"true\"><Streams><List>"
    L"<Item Name=\"Stream\" ID=\"Mono1\" IsSet=\"true\">"
    L"<Resolutions><Enum><Value IsCurrent=\"true\">600</Value></Enum></Resolutions>"
    L"</Item></List></Streams></Item></List></ImageSources></Item></List></DocumentSources></Scanner>";

// These helpers wrap one or both timeout elements in the HardwareSettings path. minutes goes in as
// text, so values out of range and 0 reach the parser as written.
std::wstring Timeouts(const std::wstring& inner) {
  return L"<Scanner><HardwareSettings>" + inner + L"</HardwareSettings></Scanner>";
}
std::wstring Sleep(const wchar_t* minutes) {
  return std::wstring(L"<SleepTimeout><Range><Value>") + minutes + L"</Value></Range></SleepTimeout>";
}
std::wstring Off(const wchar_t* minutes) {
  return std::wstring(L"<OffTimeout><Range><Value>") + minutes + L"</Value></Range></OffTimeout>";
}

// One handle, one change after the other: what the call answers, what the
// scanner then runs, and what the documents show.
TEST_F(DeviceTest, SetCurrentSendsChangedPowerTimes) {
  const uint64_t handle = Open();
  // Clears any wake-up left by Open, so the first row's wake column measures that row alone.
  WokeUp();
  struct Row {
    const char* what;
    std::wstring doc;
    LLDError result;
    uint16_t sleep, off;  // on the scanner afterwards
    bool commands;        // whether anything went to the scanner
    bool wake;
  };
  // Each row starts from the scanner state the previous row left. A resolution-only change neither
  // sends nor wakes. An unchanged sleep time sends nothing but still wakes. 500 is above the
  // range, so the call answers 0x800C and yet sends the adjusted 240. The broken document changes
  // nothing and keeps 20 and 60.
  const Row rows[] = {
      {"resolution only", kResolution600, 0, 15, 240, false, false},
      {"sleep 15 to 30", Timeouts(Sleep(L"30")), 0, 30, 240, true, true},
      {"sleep unchanged", Timeouts(Sleep(L"30")), 0, 30, 240, false, true},
      {"sleep above the range is adjusted and sent", Timeouts(Sleep(L"500")), 0x800C, 240, 240,
       true, true},
      {"power-off only", Timeouts(Off(L"300")), 0, 240, 300, true, true},
      {"both", Timeouts(Sleep(L"20") + Off(L"60")), 0, 20, 60, true, true},
      {"refused document", L"<Scanner><HardwareSettings>", 0x8004, 20, 60, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Taken before the call, so the commands column tests whether the log grew, not its total
    // length.
    const size_t commands = m_device->CommandLog().size();
    ControlCall call = CallControl(handle, LLD_CC_SET_CURRENT, row.doc.c_str(), false);
    EXPECT_EQ(call.error, row.result);
    EXPECT_EQ(m_device->PowerSavingMinutes(), row.sleep);
    EXPECT_EQ(m_device->PowerOffMinutes(), row.off);
    EXPECT_EQ(m_device->CommandLog().size() != commands, row.commands);
    EXPECT_EQ(WokeUp(), row.wake);

    // Both documents are read back on every row, so the current settings, the information document
    // and the emulator must all agree.
    const std::wstring current = CallControl(handle, LLD_CC_GET_CURRENT).out;
    EXPECT_EQ(TextAt(current, L"//SleepTimeout/Range/Value"), std::to_wstring(row.sleep));
    EXPECT_EQ(TextAt(current, L"//OffTimeout/Range/Value"), std::to_wstring(row.off));
    const std::wstring info = CallControl(handle, LLD_CC_INFO).out;
    EXPECT_EQ(TextAt(info, L"//PowerSaveTimeout"), std::to_wstring(row.sleep));
    EXPECT_EQ(TextAt(info, L"//PowerOffTimeout"), std::to_wstring(row.off));
    // Clears the event set by the reads above, so the next row measures only its own settings
    // call.
    WokeUp();
  }
  // Each send took the scanner only for itself.
  EXPECT_TRUE(Lock(handle).ok);
}

// The scanner cannot switch off before it sleeps: a power-off time below the
// sleep time is raised to it and sent, and the call succeeds; "never" (0)
// stays.
TEST_F(DeviceTest, PowerOffBelowTheSleepTimeIsRaisedToIt) {
  const uint64_t handle = Open();
  struct Row {
    const char* what;
    std::wstring doc;
    uint16_t sleep, off;  // on the scanner afterwards
  };
  // The rows run in order on one handle. After sleep 60 and off 30 both are 60. Off 20 alone is
  // compared with the kept sleep time 60 and raised to it. 0 is exempt from the raise. Sleep 120
  // with off 90 raises off to 120.
  const Row rows[] = {
      {"both in one document", Timeouts(Sleep(L"60") + Off(L"30")), 60, 60},
      {"power-off alone, below the sleep time kept", Timeouts(Off(L"20")), 60, 60},
      {"equal to the sleep time", Timeouts(Off(L"60")), 60, 60},
      {"above it", Timeouts(Off(L"90")), 60, 90},
      {"never", Timeouts(Off(L"0")), 60, 0},
      {"sleep raised above the power-off time", Timeouts(Sleep(L"120") + Off(L"90")), 120, 120},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ControlCall call = CallControl(handle, LLD_CC_SET_CURRENT, row.doc.c_str(), false);
    // Raising the power-off time counts as success, unlike the adjusted sleep time in
    // SetCurrentSendsChangedPowerTimes, which answers 0x800C.
    EXPECT_EQ(call.error, 0u);
    EXPECT_EQ(m_device->PowerSavingMinutes(), row.sleep);
    EXPECT_EQ(m_device->PowerOffMinutes(), row.off);
    const std::wstring current = CallControl(handle, LLD_CC_GET_CURRENT).out;
    EXPECT_EQ(TextAt(current, L"//OffTimeout/Range/Value"), std::to_wstring(row.off));
    const std::wstring info = CallControl(handle, LLD_CC_INFO).out;
    EXPECT_EQ(TextAt(info, L"//PowerOffTimeout"), std::to_wstring(row.off));
  }
}

// A send the scanner refuses leaves the settings, the process's copy of the
// NVRAM and the scanner as they were.
TEST_F(DeviceTest, SetCurrentRestoresEverythingWhenASendFails) {
  const uint64_t handle = Open();
  struct Row {
    const char* what;
    std::wstring doc;
    int failingType;
  };
  const Row rows[] = {
      {"sleep refused", Timeouts(Sleep(L"30")), kTypePowerSaving},
      {"power-off refused after the sleep time went", Timeouts(Sleep(L"30") + Off(L"60")),
       kTypePowerOff},
      {"adjusted sleep refused", Timeouts(Sleep(L"500")), kTypePowerSaving},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A fault is armed for each row because ClearFaults at the end of the row removes it. In the
    // second row the sleep send goes through and the power-off send is refused.
    px::emu::Fault fault;
    fault.opcode = kSendOpcode;
    fault.dataType = row.failingType;
    fault.sense = *px::emu::SenseByName("invalid");
    m_device->ArmFault(fault);

    ControlCall call = CallControl(handle, LLD_CC_SET_CURRENT, row.doc.c_str(), false);
    EXPECT_FALSE(call.ok);
    EXPECT_NE(call.error, 0u);
    EXPECT_LT(call.error, 0x8000u);  // the device's error code
    // The scanner itself shows 15 and 240 again, even in the row where the sleep send had been
    // accepted, so that send was undone on the device as well.
    EXPECT_EQ(m_device->PowerSavingMinutes(), 15);
    EXPECT_EQ(m_device->PowerOffMinutes(), 240);
    const std::wstring current = CallControl(handle, LLD_CC_GET_CURRENT).out;
    EXPECT_EQ(TextAt(current, L"//SleepTimeout/Range/Value"), L"15");
    EXPECT_EQ(TextAt(current, L"//OffTimeout/Range/Value"), L"240");
    m_device->ClearFaults();
  }
  // The copy still matches the scanner: the same change goes through now.
  EXPECT_EQ(CallControl(handle, LLD_CC_SET_CURRENT, Timeouts(Sleep(L"30")).c_str(), false).error, 0u);
  // Had the copy kept 30 from a refused row, this change would look unchanged and send nothing,
  // and the scanner would stay at 15.
  EXPECT_EQ(m_device->PowerSavingMinutes(), 30);
}

// Another handle holds the scanner: the change cannot be sent and is undone.
TEST_F(DeviceTest, SetCurrentWhileAnotherHandleHoldsTheScanner) {
  const uint64_t handle = Open();
  const uint64_t holder = Open();
  ASSERT_TRUE(Lock(holder).ok);
  px::SetTimeScale(20);  // the change waits its 1.5 s for the scanner

  // The holder's lock keeps the change from going out. The call answers 0x8008, and GET_CURRENT
  // still shows 240, so the settings were rolled back and not just left unsent.
  ControlCall call = CallControl(handle, LLD_CC_SET_CURRENT, Timeouts(Off(L"60")).c_str(), false);
  EXPECT_EQ(call.error, 0x8008u);
  EXPECT_EQ(m_device->PowerOffMinutes(), 240);
  const std::wstring current = CallControl(handle, LLD_CC_GET_CURRENT).out;
  EXPECT_EQ(TextAt(current, L"//OffTimeout/Range/Value"), L"240");
}

// ---- Sensors, indicator and controls --------------------------------------------

const std::wstring kAdf = L"/Scanner/DocumentSources/List/Item[@ID=\"ADF\"]";
// These are XPaths into the supported-settings document. Operations select sensors, indicators and
// controls by them, and a path to the wrong kind of item is refused.
const std::wstring kCover = kAdf + L"/Sensors/List/Item[@ID=\"Cover1\"]";
const std::wstring kPaper = kAdf + L"/Sensors/List/Item[@ID=\"PaperPresentADF\"]";
const std::wstring kSegment = L"/Scanner/Indicators/List/Item[@ID=\"Segment1\"]";
// Builds the path of a control under the ADF source from its ID.
std::wstring ControlItem(const wchar_t* id) {
  return kAdf + L"/Controls/List/Item[@ID=\"" + id + L"\"]";
}

// One operation on a locked scanner in a given state: its answer and its
// 32-bit output (sensor state, indicator value).
TEST_F(DeviceTest, SensorsIndicatorAndControls) {
  const uint64_t handle = Open();
  ASSERT_TRUE(Lock(handle).ok);
  // Setup picks the emulator state for a row: a standing cover or jam condition, or the media
  // status byte that MediaCheck reports.
  enum class Setup { kNone, kCoverOpen, kJam, kPaperInFeeder, kSheetAtFeeder };
  struct Row {
    const char* what;
    Setup setup;
    DWORD code;
    std::wstring xpath;
    DWORD in;         // pIn of the setters
    SIZE_T size;      // stSizeIn, or the room of pOut
    LLDError result;
    DWORD out;        // the 32-bit output when the call succeeds
    int led;          // the scanner's indicator afterwards
  };
  // The rows share the indicator. Setting it to 9 holds for every later row, and the refused
  // values 10 and 2^32-1 leave it at 9. The jam row answers 8, below 0x8000. A sheet at the feeder
  // position reads as no paper, and only paper in the feeder reads as 1.
  const Row rows[] = {
      {"cover closed", Setup::kNone, LLD_CC_POLL_SENSOR, kCover, 0, 4, 0, 0, 1},
      {"cover open", Setup::kCoverOpen, LLD_CC_POLL_SENSOR, kCover, 0, 4, 0, 1, 1},
      {"cover test meets a jam", Setup::kJam, LLD_CC_POLL_SENSOR, kCover, 0, 4, 8, 0, 1},
      {"feeder empty", Setup::kNone, LLD_CC_POLL_SENSOR, kPaper, 0, 4, 0, 0, 1},
      {"sheet at the feeder position", Setup::kSheetAtFeeder, LLD_CC_POLL_SENSOR, kPaper, 0, 4, 0, 0, 1},
      {"paper in the feeder", Setup::kPaperInFeeder, LLD_CC_POLL_SENSOR, kPaper, 0, 4, 0, 1, 1},
      {"indicator polled as a sensor", Setup::kNone, LLD_CC_POLL_SENSOR, kSegment, 0, 4, 0x8006, 0, 1},
      {"sensor that is not there", Setup::kNone, LLD_CC_POLL_SENSOR, kAdf + L"/Sensors/List/Item[@ID=\"X\"]",
       0, 4, 0x8006, 0, 1},
      {"XPath that does not parse", Setup::kNone, LLD_CC_POLL_SENSOR, L"/Scanner[", 0, 4, 0x8006, 0, 1},
      {"indicator shows 1", Setup::kNone, LLD_CC_GET_INDICATOR, kSegment, 0, 4, 0, 1, 1},
      {"indicator read into 3 bytes", Setup::kNone, LLD_CC_GET_INDICATOR, kSegment, 0, 3, 0x8005, 0, 1},
      {"sensor read as indicator", Setup::kNone, LLD_CC_GET_INDICATOR, kCover, 0, 4, 0x8006, 0, 1},
      {"indicator set to 9", Setup::kNone, LLD_CC_SET_INDICATOR, kSegment, 9, 4, 0, 0, 9},
      {"indicator reads 9", Setup::kNone, LLD_CC_GET_INDICATOR, kSegment, 0, 4, 0, 9, 9},
      {"indicator set to 10", Setup::kNone, LLD_CC_SET_INDICATOR, kSegment, 10, 4, 0x8006, 0, 9},
      {"indicator set to 2^32-1", Setup::kNone, LLD_CC_SET_INDICATOR, kSegment, 0xFFFFFFFF, 4, 0x8006, 0, 9},
      {"indicator set with 3 bytes", Setup::kNone, LLD_CC_SET_INDICATOR, kSegment, 2, 3, 0x8005, 0, 9},
      {"sensor set as indicator", Setup::kNone, LLD_CC_SET_INDICATOR, kCover, 2, 4, 0x8006, 0, 9},
      {"load", Setup::kPaperInFeeder, LLD_CC_CONTROL, ControlItem(L"Load1"), 0, 4, 0, 0, 9},
      {"eject", Setup::kPaperInFeeder, LLD_CC_CONTROL, ControlItem(L"Eject1"), 0, 4, 0, 0, 9},
      {"lamp on", Setup::kNone, LLD_CC_CONTROL, ControlItem(L"Lamp1"), 1, 4, 0, 0, 9},
      {"control with 3 bytes", Setup::kNone, LLD_CC_CONTROL, ControlItem(L"Lamp1"), 1, 3, 0x8005, 0, 9},
      {"sensor run as control", Setup::kNone, LLD_CC_CONTROL, kCover, 1, 4, 0x8006, 0, 9},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Cleared first, so a cover or jam condition from an earlier row does not carry over.
    m_device->SetStandingCondition(std::nullopt);
    // The status byte for each setup: 0x01 for paper in the feeder, 0x21 for a sheet at the feeder
    // position, 0x00 otherwise.
    m_media = row.setup == Setup::kPaperInFeeder ? 0x01 : row.setup == Setup::kSheetAtFeeder ? 0x21 : 0x00;
    if (row.setup == Setup::kCoverOpen) m_device->SetStandingCondition(px::emu::SenseByName("cover"));
    if (row.setup == Setup::kJam) m_device->SetStandingCondition(px::emu::SenseByName("jam"));

    DWORD in = row.in;
    // A fill pattern, so a getter that succeeds without writing its output shows as a mismatch.
    DWORD out = 0xAAAAAAAA;
    SIZE_T size = row.size;
    // Setters pass the value as input, with row.size as its length. Getters pass no input and use
    // row.size as the room of the output, which a success must rewrite to sizeof(DWORD).
    const bool setter = row.code == LLD_CC_SET_INDICATOR || row.code == LLD_CC_CONTROL;
    ControlCall call = setter ? CallControl(handle, row.code, row.xpath.c_str(), false, &in, row.size)
                              : CallControl(handle, row.code, row.xpath.c_str(), false, nullptr, 0, &out,
                                            &size);
    EXPECT_EQ(call.error, row.result);
    if (!setter && row.result == 0) {
      EXPECT_EQ(out, row.out);
      EXPECT_EQ(size, sizeof(DWORD));
    }
    // Checked on every row, so any refused call must leave the scanner's indicator as it was.
    EXPECT_EQ(m_device->LedNumber(), row.led);
  }
}

// The lamp of this scanner generation switches itself: the control answers
// without a command.
TEST_F(DeviceTest, LampControlSendsNothing) {
  const uint64_t handle = Open();
  ASSERT_TRUE(Lock(handle).ok);
  const size_t commands = m_device->CommandLog().size();
  DWORD off = 0;
  EXPECT_EQ(CallControl(handle, LLD_CC_CONTROL, ControlItem(L"Lamp1").c_str(), false, &off, sizeof(off))
                .error,
            0u);
  // Only the length of the log is compared, so any command at all, not just a lamp command, fails
  // the test.
  EXPECT_EQ(m_device->CommandLog().size(), commands);
}

// A driver object that never opened its scanner hands out no information
// and takes no settings.
TEST(DeviceOperations, ClosedScannerRefuses) {
  // Built on a device path but never opened.
  CScannerLLD lld(lldtest::DevicePath(L"closed"));
  // Starts from a live string so the test sees the call set out to null. The original pointer is
  // kept in stale so it can be freed afterwards.
  BSTR out = SysAllocString(L"stale");
  BSTR stale = out;
  EXPECT_EQ(lld.GetScannerInfoString(&out), 0x8007u);
  EXPECT_EQ(out, nullptr);
  SysFreeString(stale);
  CComBSTR settings(Timeouts(Sleep(L"30")).c_str());
  // Settings are refused with the same 0x8007 that the information call returns and that
  // ItemOperationsRefuseAnUnlockedScanner expects for an unlocked scanner.
  EXPECT_EQ(lld.SetScannerCurrentString(settings), 0x8007u);
}

// The operations that hand out documents and error texts leave their trace
// in the log, with the argument the support staff look for.
TEST(DeviceOperations, DocumentOperationsAreTraced) {
  lldtest::CaptureSink sink;
  // The sink receives the module log until it is detached below, before its lines are checked.
  GetModuleLogObjectPtr()->Set(&sink);
  for (const wchar_t* channel : {L"ZYN 48xn LLD", L"ZYN 48xn LLD.Data"}) {
    // Turns on error and info entries for both channels. The lines below come from the main
    // channel for entries and from the .Data channel for arguments, matched with the |4| field as
    // written.
    StoreFlagCell(CLogInterface::RegisterFeature(channel), LogEntryError | LogEntryInfo);
  }
  {
    // Scoped, so the driver object is destroyed while the sink is still attached.
    CScannerLLD lld(lldtest::DevicePath(L"traced"));
    CComBSTR out;
    lld.GetScannerInfoString(&out.m_str);
    lld.GetScannerSupportedString(&out.m_str);
    lld.GetScannerCurrentString(&out.m_str);
    // An error code of zero reads as OK.
    EXPECT_EQ(lld.GetLastErrorString(0), L"OK");
  }
  GetModuleLogObjectPtr()->Set(nullptr);
  for (const wchar_t* name :
       {L"GetScannerInfoString", L"GetScannerSupportedString", L"GetScannerCurrentString"}) {
    SCOPED_TRACE(px::WideToUtf8(name));
    EXPECT_TRUE(sink.Has(std::wstring(L"ZYN 48xn LLD|4|") + name + L" Entered."));
    bool argument = false;
    for (const std::wstring& line : sink.lines) {
      // rfind at position 0 is a prefix test. The pointer value after 0x differs from run to run,
      // so only the start of the line is compared.
      argument |= line.rfind(std::wstring(L"ZYN 48xn LLD.Data|4|") + name + L": pstrOut = 0x", 0) == 0;
    }
    EXPECT_TRUE(argument);
  }
  EXPECT_TRUE(sink.Has(L"ZYN 48xn LLD|4|GetLastErrorString Entered."));
  EXPECT_TRUE(sink.Has(L"ZYN 48xn LLD.Data|4|GetLastErrorString: ErrorCode = 0x0"));
}

// Every item operation needs the scanner locked by the caller.
TEST_F(DeviceTest, ItemOperationsRefuseAnUnlockedScanner) {
  const uint64_t handle = Open();
  for (DWORD code : {LLD_CC_POLL_SENSOR, LLD_CC_GET_INDICATOR, LLD_CC_SET_INDICATOR, LLD_CC_CONTROL,
                     LLD_CC_RESET_SCANNER_COUNTER}) {
    SCOPED_TRACE(code);
    DWORD value = 0;
    SIZE_T size = sizeof(value);
    // One buffer serves as both input and output, and kSegment is used for every code. kSegment is
    // no counter path, so 0x8007 for the counter reset means the lock is checked before the path.
    ControlCall call = CallControl(handle, code, kSegment.c_str(), false, &value, sizeof(value), &value, &size);
    EXPECT_EQ(call.error, 0x8007u);
  }
}

// ---- Counters ----------------------------------------------------------------------

TEST_F(DeviceTest, CounterResetReachesTheScanner) {
  const uint64_t handle = Open();
  ASSERT_TRUE(Lock(handle).ok);
  struct Row {
    const char* what;
    const wchar_t* xpath;
    DWORD value;
    LLDError result;
    size_t cleared;  // NVRAM offset set to 0, or SIZE_MAX
  };
  // Only 0 resets a counter, and each row compares the whole NVRAM record, so a reset must clear
  // exactly the counter's four bytes and nothing else. Paths may be absolute or start with //.
  const Row rows[] = {
      {"jam count", L"/ZYNScanner/ADFJamCount", 0, 0, nvram::kJamCount},
      {"multifeed count", L"//ADFMultifeedCount", 0, 0, nvram::kMultifeedCount},
      {"pad count", L"/ZYNScanner/PadScanCount", 0, 0, nvram::kPadScanCount},
      {"a value other than 0", L"/ZYNScanner/RollerScanCount", 5, 0x8006, SIZE_MAX},
      {"not a counter", L"/ZYNScanner/PowerSaveTimeout", 0, 0x8006, SIZE_MAX},
      {"nothing selected", L"/ZYNScanner/Nothing", 0, 0x8006, SIZE_MAX},
      // The counter table knows this name, but the information document
      // has no such element to select.
      {"separation roller count", L"/ZYNScanner/SeparationRollerScanCount", 0, 0x8006, SIZE_MAX},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Copied before the call, so the expected record is the old one with at most one counter
    // cleared.
    const auto before = m_device->NvramRecord();
    DWORD value = row.value;
    EXPECT_EQ(CallControl(handle, LLD_CC_RESET_SCANNER_COUNTER, row.xpath, false, &value, sizeof(value)).error,
              row.result);
    auto expected = before;
    // Four bytes, because each counter is a 32-bit field, as Put32 wrote it.
    if (row.cleared != SIZE_MAX) std::memset(&expected[row.cleared], 0, 4);
    EXPECT_EQ(m_device->NvramRecord(), expected);
  }
  // The document shows the reset jam count, while the roller count of 44 and the power-off time of
  // 240 are untouched.
  const std::wstring info = CallControl(handle, LLD_CC_INFO).out;
  EXPECT_EQ(TextAt(info, L"//ADFJamCount"), L"0");
  EXPECT_EQ(TextAt(info, L"//RollerScanCount"), L"44");
  EXPECT_EQ(TextAt(info, L"//PowerOffTimeout"), L"240");

  // A write the scanner refuses changes nothing.
  px::emu::Fault fault;
  fault.opcode = kSendOpcode;
  fault.dataType = kTypeNvramWrite;
  fault.sense = *px::emu::SenseByName("invalid");
  m_device->ArmFault(fault);
  DWORD zero = 0;
  ControlCall refused =
      CallControl(handle, LLD_CC_RESET_SCANNER_COUNTER, L"//RollerScanCount", false, &zero, sizeof(zero));
  // The refusal comes back as a device error below 0x8000, and the roller count on the scanner
  // stays at 44.
  EXPECT_NE(refused.error, 0u);
  EXPECT_LT(refused.error, 0x8000u);
  EXPECT_EQ(DeviceCount(nvram::kRollerCount), 44u);
}

}  // namespace

namespace {

// The driver as it drives a scanner of the first command generation; the
// emulated scanner answers both.
class FirstGenerationLLD : public CZYNHexlorLLD {
 public:
  // Sets the model names and USB ids explicitly, clears the generation flag and uses
  // kSemaphorePrefix and kDeviceLockPrefix as the name prefixes.
  explicit FirstGenerationLLD(const std::wstring& path) : CZYNHexlorLLD(path) {
    Settings()->SetModelNames(L"Quenby Pellix 480n", L"Quenby Incorporated", L"PX480n");
    Settings()->SetUsbIds(px::model::kProductId, px::model::kVendorId);
    m_bNewGeneration = 0;
    m_strSemaphorePrefix = kSemaphorePrefix;
    m_strOldLockPrefix = kDeviceLockPrefix;
  }
};

// Data type of the lamp send. This generation sends the lamp state, whereas
// LampControlSendsNothing shows the newer path sending nothing.
constexpr uint16_t kTypeLamp = 0xA0;

TEST_F(DeviceTest, FirstGenerationCommands) {
  // Drives the fixture's emulated scanner through the driver class directly, without Control,
  // using the fixture's m_path.
  FirstGenerationLLD lld(m_path);
  ASSERT_EQ(lld.OpenScanner(), 0u);
  DWORD timeout = 1000;
  ASSERT_EQ(lld.LockScanner(&timeout, sizeof(timeout)), 0u);

  CComBSTR lamp(ControlItem(L"Lamp1").c_str());
  for (DWORD on : {1u, 0u}) {
    EXPECT_EQ(lld.ExecControl(&on, sizeof(on), lamp), 0u);
    // The send carries a single byte, the requested state, for both on and off.
    EXPECT_EQ(m_device->LastSent(kTypeLamp), std::vector<uint8_t>{static_cast<uint8_t>(on)});
  }
  CComBSTR segment(kSegment.c_str());
  DWORD seven = 7;
  EXPECT_EQ(lld.SetIndicator(&seven, sizeof(seven), segment), 0u);
  EXPECT_EQ(m_device->LedNumber(), 7);
  DWORD shown = 0;
  SIZE_T size = sizeof(shown);
  EXPECT_EQ(lld.GetIndicator(&shown, &size, segment), 0u);
  EXPECT_EQ(shown, 7u);

  DWORD zero = 0;
  // Same result as the newer generation: only the jam counter changes on the scanner, and the
  // roller count keeps 44.
  EXPECT_EQ(lld.ResetScannerCounter(&zero, sizeof(zero), CComBSTR(L"//ADFJamCount")), 0u);
  EXPECT_EQ(DeviceCount(nvram::kJamCount), 0u);
  EXPECT_EQ(DeviceCount(nvram::kRollerCount), 44u);

  EXPECT_EQ(lld.SetScannerCurrentString(CComBSTR(Timeouts(Sleep(L"30")).c_str())), 0u);
  EXPECT_EQ(m_device->PowerSavingMinutes(), 30);
  CComBSTR info;
  // The information document reflects both the new sleep time and the reset jam count.
  EXPECT_EQ(lld.GetScannerInfoString(&info.m_str), 0u);
  EXPECT_EQ(TextAt(info.m_str, L"//PowerSaveTimeout"), L"30");
  EXPECT_EQ(TextAt(info.m_str, L"//ADFJamCount"), L"0");
  EXPECT_EQ(lld.CloseScanner(), 0u);
}

}  // namespace
