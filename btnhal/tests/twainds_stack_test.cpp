// The scanner's TWAIN data source through the whole stack: btnhal's own
// source manager (TwainSession) loads the data source module, which opens
// the in-process scanner object, which opens the host daemon, which reads
// the emulated scanner served from this test process with the real lldcore.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <signal.h>

#include "CTWAINwrap.h"
#include "ScannerHolder.h"
#include "PX480nScanner.h"
#include "ScanTestSupport.h"
#include "emulator/scan/TestPageSide.h"
#include "TwainSession.h"
#include "comtest_support.h"
#include "common/StackIdentifiers.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/guid.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "HostProgram.h"
#include "px_test.h"

namespace {

constexpr wchar_t kClassKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\0000";
const std::wstring kSource = px::Utf8ToWide(TWAINDS_MODULE);
constexpr int64_t kOne = 65536;

// The lines of a side read whole, and whether the length the side was
// described with at its start is true of them: the source hands a side
// on as the scanner sends it, so its length is unknown (-1) while it
// arrives; a side already whole is described with its own.
size_t LinesRead(size_t bytes, size_t rowBytes) {
  EXPECT_EQ(bytes % rowBytes, 0u) << "whole rows only";
  return bytes / rowBytes;
}
::testing::AssertionResult LengthTrueOf(long length, size_t lines) {
  if (length == -1 || length == static_cast<long>(lines)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "described with " << length << " lines, read " << lines;
}

void SetValue(const wchar_t* name, const std::wstring& value) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kClassKey, name, REG_SZ, value.c_str(),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

// One side as the application received it.
struct Received {
  TW_IMAGEINFO info{};
  uint32_t rowBytes = 0;
  std::vector<uint8_t> rows;
  TW_UINT32 pageNumber = 0, pageSide = 0;
  TW_UINT32 result = 0;  // of the first failing triplet
};

// The host copy this test started (its path lies in this test's root).
pid_t HostProcess() {
  const std::vector<DWORD> copies = hosttest::HostCopyProcesses("JW_PX480n_0000_2");
  return copies.empty() ? 0 : static_cast<pid_t>(copies.front());
}

class TwainStack : public ::testing::Test {
 protected:
  void SetUp() override {
    hosttest::PrepareHostProcesses();
    // The host and the emulator run on the real clock, as in use: scaled
    // tenfold, the host's 500 ms device commands left the emulator this
    // process serves 50 ms to answer, which a loaded machine does not always
    // give its thread (the open or the job's first read failed with 0x8001).
    // Nothing here waits out a long time-out.
    px::SetTimeScale(1);
    m_scanner = std::make_unique<scantest::EmulatedScanner>();
    SetValue(L"SymbolicName", m_scanner->Path());
    SetValue(L"HAL_CLSID", px::GuidToString(pxids::kHostClasses[2]));
    SetValue(L"INPROC_CLSID", px::GuidToString(pxids::kInProcClass));
    SetValue(L"TWAIN_DS_PATH", kSource);
    ASSERT_EQ(px::test::RunRegsvr(L"\"" + px::Utf8ToWide(ZYNFRAMEWORK_MODULE) + L"\""), 0u);
    // halinproc registers in this process: its libraries stay loaded with
    // the test's own (the sanitizer build counts what a library that comes
    // and goes allocated at its start as lost).
    HMODULE inproc = LoadLibraryW(px::Utf8ToWide(HALINPROC_MODULE).c_str());
    ASSERT_NE(inproc, nullptr);
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(inproc, "DllRegisterServer"));
    ASSERT_TRUE(reg != nullptr);
    ASSERT_EQ(reg(), S_OK);
    ASSERT_TRUE(hosttest::InstallHostCopy(2));

    TW_IDENTITY app{};
    app.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_APP2;
    std::strcpy(app.ProductName, "KF4onTWAIN1");
    auto session = std::make_unique<TwainSession>();
    m_session = session.get();
    ASSERT_EQ(m_session->SetAppIdentity(app, 1), 0u);
    ASSERT_TRUE(TwainSessionTable::Instance().Insert(1, std::move(session)));
  }
  void TearDown() override {
    if (m_session && m_session->State() >= 4) {
      bool more = false;
      TW_UINT32 eoj = 0;
      m_session->EndTransfer(&more, &eoj);
      m_session->ResetTransfers();
      m_session->DisableDataSource();
      m_session->CloseDataSource();
    }
    TwainSessionTable::Instance().Remove(1);
    m_scanner.reset();
    hosttest::EndHostCopies();
    px::SetTimeScale(1);
  }

  // Opens the source and asks for a small colour frame at 200 dpi.
  void OpenAndSet(bool duplex) {
    ASSERT_EQ(m_session->OpenDataSource(kSource.c_str()), 0u);
    ASSERT_EQ(m_session->SetCapability(ICAP_XFERMECH, TWTY_UINT16, TWON_ONEVALUE, false, TwainValue(TWSX_MEMORY)), 0u);
    ASSERT_EQ(m_session->SetCapability(ICAP_PIXELTYPE, TWTY_UINT16, TWON_ONEVALUE, false, TwainValue(TWPT_RGB)), 0u);
    ASSERT_EQ(m_session->SetCapability(ICAP_XRESOLUTION, TWTY_FIX32, TWON_ONEVALUE, false, TwainValue(200)), 0u);
    ASSERT_EQ(m_session->SetCapability(CAP_DUPLEXENABLED, TWTY_BOOL, TWON_ONEVALUE, false, TwainValue(duplex)), 0u);
    TW_IMAGELAYOUT layout{{{0, 0}, {0, 0}, TwainValue::Fixed(kOne * 5 / 2).ToFix32(), {2, 0}}, 1, 1, 1};
    ASSERT_EQ(m_session->SetImageLayout(layout), 0u);
  }
  // Enables the source and waits for its transfer-ready report.
  TW_UINT32 Enable() {
    HANDLE event = nullptr;
    TW_UINT32 result = m_session->EnableDataSource(&event);
    if (result != 0) return result;
    EXPECT_EQ(WaitForSingleObject(event, 600000), WAIT_OBJECT_0);
    EXPECT_EQ(m_session->PendingMessage(), MSG_XFERREADY);
    return 0;
  }
  Received Transfer() {
    Received r;
    if ((r.result = m_session->GetImageInfo(&r.info)) != 0) return r;
    r.rowBytes = ((r.info.BitsPerPixel * r.info.ImageWidth + 7) / 8 + 3) / 4 * 4;
    std::vector<uint8_t> buffer(64000);
    for (;;) {
      TW_IMAGEMEMXFER xfer{};
      xfer.Memory = {TWMF_APPOWNS | TWMF_POINTER, static_cast<TW_UINT32>(buffer.size() / r.rowBytes * r.rowBytes),
                     buffer.data()};
      TW_UINT32 result = m_session->TransferMemoryBlock(&xfer);
      if (result != 0 && result != TWRC_XFERDONE) {
        r.result = result;
        return r;
      }
      r.rows.insert(r.rows.end(), buffer.begin(), buffer.begin() + xfer.BytesWritten);
      if (result == TWRC_XFERDONE) break;
    }
    struct {
      TW_UINT32 NumInfos;
      PXDS_PAGEINFO_ENTRY Info[2];
    } block{2, {{TWEI_PAGENUMBER, 0, 0, 0, 0}, {TWEI_PAGESIDE, 0, 0, 0, 0}}};
    r.result = m_session->GetPageInfo(reinterpret_cast<PXDS_PAGEINFO*>(&block));
    r.pageNumber = block.Info[0].Item;
    r.pageSide = block.Info[1].Item;
    return r;
  }
  int Mark(const Received& r) {
    const auto window = m_scanner->Engine().Window();
    const double left = window ? double(window->raw.XStart) / window->unit : 0;
    return scantest::FindMark(r.rows.data(), r.rowBytes, static_cast<uint32_t>(r.rows.size() / r.rowBytes), 24, 200,
                              left);
  }

  std::unique_ptr<scantest::EmulatedScanner> m_scanner;
  TwainSession* m_session = nullptr;
};

TEST_F(TwainStack, BothSidesOfADuplexSheetThenTheEmptyFeeder) {
  m_scanner->Engine().ClearFeeder();
  m_scanner->Engine().StackTestSheets(1);
  OpenAndSet(true);
  ASSERT_EQ(Enable(), 0u);
  for (int side = 0; side < 2; ++side) {
    SCOPED_TRACE(side == 0 ? "front" : "back");
    Received r = Transfer();
    ASSERT_EQ(r.result, 0u);
    EXPECT_EQ(r.info.PixelType, TWPT_RGB);
    EXPECT_EQ(r.info.BitsPerPixel, 24);
    EXPECT_EQ(TwainValue(r.info.XResolution).ToInt64(), 200);
    EXPECT_TRUE(LengthTrueOf(r.info.ImageLength, LinesRead(r.rows.size(), r.rowBytes)));
    EXPECT_EQ(r.pageNumber, 1u);
    EXPECT_EQ(r.pageSide, side == 0 ? TWCS_TOP : TWCS_BOTTOM);
    EXPECT_EQ(Mark(r), 2 + side) << "the emulator's sheet 1, this side";
    bool more = false;
    TW_UINT32 eoj = 0;
    ASSERT_EQ(m_session->EndTransfer(&more, &eoj), 0u);
    EXPECT_EQ(more, side == 0);
  }
  EXPECT_EQ(m_session->DisableDataSource(), 0u);
  EXPECT_EQ(m_session->CloseDataSource(), 0u);
}

TEST_F(TwainStack, FeederConditionsCarryTheirCodes) {
  // An empty feeder.
  m_scanner->Engine().ClearFeeder();
  OpenAndSet(false);
  TW_UINT32 result = Enable();
  if (result == 0) result = Transfer().result;
  EXPECT_EQ(result >> 16, TW_UINT32{TWCC_NOMEDIA}) << std::hex << result;
  m_session->DisableDataSource();

  // A jam in the first sheet.
  px::emu::scan::Sheet sheet = px::emu::scan::MakeTestSheet(1);
  sheet.faults.jamAfterLines = 100;
  m_scanner->Engine().LoadSheet(sheet);
  result = Enable();
  if (result == 0) result = Transfer().result;
  EXPECT_EQ(result >> 16, TW_UINT32{TWCC_PAPERJAM}) << std::hex << result;
}

TEST_F(TwainStack, AJpegSideComesAsItsStream) {
  m_scanner->Engine().ClearFeeder();
  m_scanner->Engine().StackTestSheets(1);
  OpenAndSet(false);
  ASSERT_EQ(m_session->SetCapability(ICAP_COMPRESSION, TWTY_UINT16, TWON_ONEVALUE, false, TwainValue(TWCP_JPEG)), 0u);
  ASSERT_EQ(Enable(), 0u);
  Received r = Transfer();
  ASSERT_EQ(r.result, 0u);
  EXPECT_EQ(r.info.Compression, TWCP_JPEG);
  const scantest::Decoded image = scantest::DecodeJpeg(r.rows);
  ASSERT_TRUE(image.ok) << image.error;
  const auto window = m_scanner->Engine().Window();
  const double left = window ? double(window->raw.XStart) / window->unit : 0;
  EXPECT_EQ(scantest::FindMark(image.pixels.data(), image.width * image.components, image.height,
                               8 * int(image.components), 200, left),
            2);
}

TEST_F(TwainStack, ASourceThatNoScannerNamesFindsNoScanner) {
  SetValue(L"TWAIN_DS_PATH", L"twain_32\\PX480n\\Other.ds");
  EXPECT_EQ(m_session->OpenDataSource(kSource.c_str()), (TW_UINT32{TWCC_CHECKDEVICEONLINE} << 16) | TWRC_FAILURE);
  EXPECT_EQ(m_session->State(), 3);
}

TEST_F(TwainStack, TheHostStoppedMidJobAnswersCheckDeviceOnlineWithoutHanging) {
  m_scanner->Engine().ClearFeeder();
  m_scanner->Engine().StackTestSheets(3);
  OpenAndSet(true);
  ASSERT_EQ(Enable(), 0u);
  Received first = Transfer();
  ASSERT_EQ(first.result, 0u);
  const pid_t host = HostProcess();
  ASSERT_GT(host, 0);
  ASSERT_EQ(kill(host, SIGKILL), 0);
  // Sides the host delivered before it went may still come; then the loss.
  TW_UINT32 result = 0;
  for (int side = 0; side < 6 && result == 0; ++side) {
    bool more = false;
    TW_UINT32 eoj = 0;
    result = m_session->EndTransfer(&more, &eoj);
    if (result == 0 && !more) break;
    if (result == 0) result = Transfer().result;
  }
  EXPECT_EQ(result >> 16, TW_UINT32{TWCC_CHECKDEVICEONLINE}) << std::hex << result;
  EXPECT_EQ(m_session->DisableDataSource(), 0u);
  EXPECT_EQ(m_session->CloseDataSource(), 0u);
}

// The launcher's wrapper alone over the same stack: it opens its own session,
// negotiates the scan record, waits for the transfer-ready the source
// reports from its own thread, and reads the sides into the launcher's BGR.
class TwainWrapStack : public TwainStack {
 protected:
  void SetUp() override {
    TwainStack::SetUp();
    if (HasFatalFailure()) return;
    // The wrapper numbers its own session.
    TwainSessionTable::Instance().Remove(1);
    m_session = nullptr;
  }
  static KFSCANINFO Record(KFSCANMODE kind, LONG duplex) {
    KFSCANINFO r{};
    r.ADF = 2;
    r.ScanHardware = KFSCANHRDW_ADF;
    r.DataType = kind;
    r.PixelBits = kind == KFSCANMODE_COLOR ? 24 : 8;
    r.Xresolution = r.Yresolution = 200;
    r.Window = {0, 0, 800, 400};  // 4 x 2 inches
    r.WidthPixels = 800;
    r.WidthBytes = 800 * r.PixelBits / 8;
    r.Lines = 400;
    r.Intensity = r.Contrast = r.Threshold = 50;
    r.Duplex = duplex;
    return r;
  }
  // One side through Start, ReadBuffer in 64,000-byte blocks and FinishPage.
  struct Side {
    ULONG start = 0, finish = 0;
    LONG status = 0;
    KFSCANINFO record{};
    std::vector<uint8_t> rows;
  };
  Side ReadSide(CTWAINwrap& wrap, KFSCANINFO& record) {
    Side side;
    side.start = wrap.Start(&record);
    if (side.start != 0) return side;
    std::vector<uint8_t> buffer(64000);
    for (int guard = 0; guard < 10000; ++guard) {
      bool end = false;
      ULONG n = wrap.ReadBuffer(&record, buffer.data(), static_cast<ULONG>(buffer.size()), &side.status, &end);
      side.rows.insert(side.rows.end(), buffer.begin(), buffer.begin() + n);
      if (end || side.status != 0) break;
    }
    side.record = record;
    side.finish = wrap.FinishPage(&record);
    return side;
  }
  double Left() {
    const auto window = m_scanner->Engine().Window();
    return window ? double(window->raw.XStart) / window->unit : 0;
  }
  // One side through the plug-in as the launcher reads it: KFSCAN_START,
  // then KFSCAN_SCAN to the empty read that ends the page.
  struct PluginSide {
    HRESULT hr = S_OK;
    long written = -1;  // of the last read
    std::vector<BYTE> rows;
  };
  static PluginSide ScanPluginSide(IHardwareInterface* hw, KFSCANINFO& record) {
    PluginSide side;
    std::vector<BYTE> buffer(64000);
    side.hr = hw->Scan(KFSCAN_START, &record, static_cast<long>(buffer.size()), buffer.data(), &side.written);
    for (int guard = 0; side.hr == S_OK && side.written > 0 && guard < 10000; ++guard) {
      side.rows.insert(side.rows.end(), buffer.begin(), buffer.begin() + side.written);
      side.hr = hw->Scan(KFSCAN_SCAN, &record, static_cast<long>(buffer.size()), buffer.data(), &side.written);
    }
    return side;
  }
  int MarkOf(const Side& s) {
    return scantest::FindMark(s.rows.data(), static_cast<uint32_t>(s.record.WidthBytes),
                              static_cast<uint32_t>(s.rows.size() / s.record.WidthBytes), s.record.PixelBits, 200,
                              Left());
  }
};

TEST_F(TwainWrapStack, SimplexGrey) {
  m_scanner->Engine().ClearFeeder();
  m_scanner->Engine().StackTestSheets(1);
  CTWAINwrapOver wrap;
  KFSCANINFO record = Record(KFSCANMODE_GREY, 0);
  ASSERT_EQ(wrap.Open(&record, kSource.c_str()), KFHARDWARE_STATUS_OK);
  EXPECT_EQ(wrap.SessionNumber(), 1u);
  ASSERT_EQ(wrap.ConfigureFromScanInfo(&record), KFHARDWARE_STATUS_OK);
  Side side = ReadSide(wrap, record);
  ASSERT_EQ(side.start, KFHARDWARE_STATUS_OK);
  EXPECT_EQ(side.status, 0);
  EXPECT_EQ(side.record.DataType, KFSCANMODE_GREY);
  EXPECT_EQ(side.record.PixelBits, 8);
  EXPECT_EQ(side.record.WidthBytes, 800);
  // Two inches, as the scanner rounds its lines up.
  const size_t lines = LinesRead(side.rows.size(), 800);
  EXPECT_GE(lines, 400u);
  EXPECT_LE(lines, 432u);
  EXPECT_TRUE(LengthTrueOf(side.record.Lines, lines));
  EXPECT_EQ(side.record.PagesScanned, 1);
  EXPECT_EQ(side.record.ActiveSide, 0);
  EXPECT_EQ(MarkOf(side), 2) << "the emulator's sheet 1, front";
  EXPECT_EQ(side.finish, KFHARDWARE_STATUS_OK);
  EXPECT_EQ(record.Value, 1) << "the end of the batch";
  EXPECT_EQ(wrap.GetADFStatus(), KFHARDWARE_STATUS_ADF_EMPTY);
  EXPECT_EQ(wrap.Close(&record), 0u);
}

TEST_F(TwainWrapStack, DuplexColourInTheLaunchersOrder) {
  m_scanner->Engine().ClearFeeder();
  m_scanner->Engine().StackTestSheets(1);
  CTWAINwrap wrap;
  KFSCANINFO record = Record(KFSCANMODE_COLOR, 1);
  ASSERT_EQ(wrap.Open(&record, kSource.c_str()), KFHARDWARE_STATUS_OK);
  ASSERT_EQ(wrap.ConfigureFromScanInfo(&record), KFHARDWARE_STATUS_OK);
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s == 0 ? "front" : "back");
    Side side = ReadSide(wrap, record);
    ASSERT_EQ(side.start, KFHARDWARE_STATUS_OK);
    EXPECT_EQ(side.status, 0);
    EXPECT_EQ(side.record.DataType, KFSCANMODE_COLOR);
    EXPECT_EQ(side.record.WidthBytes, 2400);
    ASSERT_GE(LinesRead(side.rows.size(), 2400), 400u);
    EXPECT_TRUE(LengthTrueOf(side.record.Lines, LinesRead(side.rows.size(), 2400)));
    EXPECT_EQ(side.record.ActiveSide, s);
    EXPECT_EQ(MarkOf(side), 2 + s);
    // The title bar beside the mark: dark blue on the front, dark red on the
    // back, so blue comes first in the launcher's order on the front and
    // last on the back.
    const size_t line = static_cast<size_t>(px::emu::scan::TestPageSide::kMarkRow * 200);
    const size_t x = static_cast<size_t>((3.0 - Left()) * 200);
    const uint8_t* p = side.rows.data() + line * 2400 + x * 3;
    uint8_t paper[3];
    px::emu::scan::TestPageSide(1, s == 1).ColourAt(3.0, px::emu::scan::TestPageSide::kMarkRow, paper);
    if (s == 0) {
      ASSERT_GT(paper[2], paper[0] + 60);
      EXPECT_GT(p[0], p[2] + 40) << int(p[0]) << " " << int(p[1]) << " " << int(p[2]);
    } else {
      ASSERT_GT(paper[0], paper[2] + 60);
      EXPECT_GT(p[2], p[0] + 40) << int(p[0]) << " " << int(p[1]) << " " << int(p[2]);
    }
    EXPECT_EQ(side.finish, KFHARDWARE_STATUS_OK);
    EXPECT_EQ(record.Value, s == 0 ? 0 : 1);
    EXPECT_EQ(wrap.GetADFStatus(), s == 0 ? KFHARDWARE_STATUS_ADF_PAGE : KFHARDWARE_STATUS_ADF_EMPTY);
  }
  EXPECT_EQ(wrap.Close(&record), 0u);
}

}  // namespace

namespace {

// The plug-in object as the launcher drives it: it finds its own instance by
// friendly name, then one side through ScanCommand and Scan.
TEST_F(TwainWrapStack, ThePluginFindsItsScannerAndScansASide) {
  SetValue(L"FriendlyName", CPX480n_Scanner::kBaseFriendlyName);
  m_scanner->Engine().ClearFeeder();
  m_scanner->Engine().StackTestSheets(1);
  auto* object = new CComObject<CPX480n_Scanner>();
  object->AddRef();
  IHardwareInterface* hw = object;
  KFSCANINFO record = Record(KFSCANMODE_GREY, 0);
  KFSTATUS status = KFHARDWARE_STATUS_SYSTEMSTART;
  long found = -1;
  record.Value = 2;
  ASSERT_EQ(hw->ScanCommand(KFSCAN_SET_FRIENDLY_NUMBER, &record, &status), S_OK);
  EXPECT_EQ(hw->IsInstalled(&found), S_OK);
  EXPECT_EQ(found, 0) << "no instance is named \"#2\"";
  record.Value = 0;
  ASSERT_EQ(hw->ScanCommand(KFSCAN_SET_FRIENDLY_NUMBER, &record, &status), S_OK);
  EXPECT_EQ(hw->IsInstalled(&found), S_OK);
  ASSERT_EQ(found, 1);
  EXPECT_EQ(object->TwainDsPath(), kSource);
  EXPECT_FALSE(object->DevicePath().empty());

  ASSERT_EQ(hw->ScanCommand(KFSCAN_INITIALIZE, &record, &status), S_OK);
  ASSERT_EQ(status, KFHARDWARE_STATUS_OK);
  long written = -1;
  ASSERT_EQ(hw->Scan(KFSCAN_CONFIG, &record, 0, nullptr, &written), S_OK);
  const PluginSide side = ScanPluginSide(hw, record);
  EXPECT_EQ(side.hr, S_OK);
  EXPECT_EQ(side.written, 0) << "the empty read ends the page";
  EXPECT_TRUE(LengthTrueOf(record.Lines, LinesRead(side.rows.size(), record.WidthBytes)));
  EXPECT_EQ(hw->Scan(KFSCAN_FINISH, &record, 0, nullptr, &written), S_OK);
  EXPECT_EQ(hw->ScanCommand(KFSCAN_UNINITIALIZE, &record, &status), S_OK);
  hw->Release();
}

}  // namespace

namespace {

PX_TEST_CHILD(twainds_holder) { return holdtest::HoldScanner(args); }

// A scanner that another application holds, as the launcher meets it
// through the plug-in: a holder that keeps it is waited for as long as the
// scanning program waits and then reported busy, which the launcher tells as
// the scanner in use; one that lets go within that time is waited for, and
// the launcher's scan then goes on as if nothing had held it.
TEST_F(TwainWrapStack, AScannerInUseIsWaitedForThenReportedBusy) {
  SetValue(L"FriendlyName", CPX480n_Scanner::kBaseFriendlyName);
  m_scanner->Engine().ClearFeeder();
  m_scanner->Engine().StackTestSheets(3);
  HANDLE held = CreateEventW(nullptr, TRUE, FALSE, holdtest::kHolderHeld);
  HANDLE letGo = CreateEventW(nullptr, TRUE, FALSE, holdtest::kHolderLetGo);
  ASSERT_TRUE(held && letGo);
  auto* object = new CComObject<CPX480n_Scanner>();
  object->AddRef();
  IHardwareInterface* hw = object;
  KFSTATUS status = KFHARDWARE_STATUS_SYSTEMSTART;
  long found = 0, written = -1;
  KFSCANINFO numbered{};
  ASSERT_EQ(hw->ScanCommand(KFSCAN_SET_FRIENDLY_NUMBER, &numbered, &status), S_OK);
  ASSERT_EQ(hw->IsInstalled(&found), S_OK);
  ASSERT_EQ(found, 1);
  const std::string classes[] = {px::WideToUtf8(px::GuidToString(pxids::kInProcClass)),
                                 px::WideToUtf8(px::GuidToString(pxids::kHostClasses[2]))};
  auto startHolder = [&](const std::string& how, const std::string& keep) {
    ResetEvent(held);
    ResetEvent(letGo);
    const pid_t holder = px::test::StartChild("twainds_holder", {classes[0], classes[1], how, keep});
    EXPECT_EQ(WaitForSingleObject(held, 120000), WAIT_OBJECT_0);
    return holder;
  };
  // The launcher's batch up to its first side's start.
  auto initialise = [&](KFSCANINFO* record) {
    EXPECT_EQ(hw->ScanCommand(KFSCAN_INITIALIZE, record, &status), S_OK);
    EXPECT_EQ(status, KFHARDWARE_STATUS_OK);
    EXPECT_EQ(hw->Scan(KFSCAN_CONFIG, record, 0, nullptr, &written), S_OK);
  };

  {
    SCOPED_TRACE("held for longer than the wait");
    // Taken after the source connected: the lock is what waits.
    KFSCANINFO record = Record(KFSCANMODE_GREY, 0);
    initialise(&record);
    const pid_t holder = startHolder("lock", "until");
    const auto start = std::chrono::steady_clock::now();
    const PluginSide side = ScanPluginSide(hw, record);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(side.hr, static_cast<HRESULT>(KFHARDWARE_STATUS_DRIVERBUSY));
    EXPECT_TRUE(side.rows.empty());
    // The scanning program's wait for a scanner in use: 10 s (the host's
    // clock runs in real time here).
    EXPECT_GE(waited, 9.5);
    EXPECT_LT(waited, 60.0);
    EXPECT_EQ(hw->ScanCommand(KFSCAN_UNINITIALIZE, &record, &status), S_OK);
    SetEvent(letGo);
    EXPECT_EQ(px::test::WaitChild(holder), 0);
  }
  {
    SCOPED_TRACE("read from, then let go");
    // Taken before: while the holder reads, the host refuses the source's
    // connect.
    const pid_t holder = startHolder("read", "1500");
    KFSCANINFO record = Record(KFSCANMODE_GREY, 0);
    initialise(&record);
    const PluginSide side = ScanPluginSide(hw, record);
    EXPECT_EQ(side.hr, S_OK);
    EXPECT_TRUE(LengthTrueOf(record.Lines, LinesRead(side.rows.size(), record.WidthBytes)));
    EXPECT_GE(LinesRead(side.rows.size(), record.WidthBytes), 400u);
    EXPECT_EQ(hw->Scan(KFSCAN_FINISH, &record, 0, nullptr, &written), S_OK);
    EXPECT_EQ(hw->ScanCommand(KFSCAN_UNINITIALIZE, &record, &status), S_OK);
    EXPECT_EQ(px::test::WaitChild(holder), 0);
  }
  hw->Release();
  CloseHandle(held);
  CloseHandle(letGo);
}

}  // namespace
