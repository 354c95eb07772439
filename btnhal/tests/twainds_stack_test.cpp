// The scanner's TWAIN data source through the whole stack: btnhal's own
// source manager (TwainSession) loads the data source module, which opens
// the in-process scanner object, which opens the host daemon, which reads
// the emulated scanner served from this test process with the real lldcore.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <signal.h>

#include "ScanTestSupport.h"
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
#include "px_test.h"

namespace {

namespace fs = std::filesystem;

constexpr wchar_t kClassKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\0000";
const std::wstring kSource = L"" TWAINDS_MODULE;
constexpr int64_t kOne = 65536;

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

class TwainStack : public ::testing::Test {
 protected:
  void SetUp() override {
    px::SetTimeScale(10);
    px::SetActiveConsoleSessionId(px::CurrentSessionId());
    const std::string bin = fs::path(HALHOST_PROGRAM).parent_path().string();
    setenv("LD_LIBRARY_PATH", bin.c_str(), 1);
    setenv("PX480N_MODULE_PATH", bin.c_str(), 1);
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
    const fs::path folder = px::test::Root() / "Program Files" / "Tolvane" / "PX480n";
    fs::create_directories(folder);
    const fs::path copy = folder / "JW_PX480n_0000_2";
    fs::copy_file(HALHOST_PROGRAM, copy, fs::copy_options::overwrite_existing);
    const std::wstring key = L"CLSID\\" + px::GuidToString(pxids::kHostClasses[2]) + L"\\LocalServer32";
    const std::wstring command = L"\"" + px::Utf8ToWide(copy.string()) + L"\"";
    ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, command.c_str(),
                              static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    const std::wstring appId = L"AppID\\" + px::GuidToString(pxids::kHostAppIds[2]);
    HKEY appKey = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, appId.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &appKey, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(appKey);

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
    EXPECT_EQ(r.rows.size(), size_t{r.rowBytes} * r.info.ImageLength);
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

// The host copy this test started (its path lies in this test's root).
pid_t HostProcess() {
  const std::string copy = (px::test::Root() / "Program Files" / "Tolvane" / "PX480n" / "JW_PX480n_0000_2").string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec).string() == copy) return std::stoi(entry.path().filename().string());
  }
  return 0;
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

}  // namespace
