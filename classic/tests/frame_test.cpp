// The export frame: what every device export answers for a handle it cannot
// use, the control identifier, and the calls before and after the driver.
#include <gtest/gtest.h>

#include <functional>

#include "DeviceManager.h"
#include "LogTestSupport.h"
#include "PX480n.h"
#include "platform/module.h"

namespace {

using classic_test::DebugKey;
using classic_test::ReadLines;

// Pairs a printable export name with a call that takes only the handle pointer, so one loop can
// drive every device export the same way and report which one failed.
struct DeviceExport {
  const char* name;
  std::function<int32_t(int32_t*)> call;
};

// Every export that takes a handle pointer, with harmless other arguments.
std::vector<DeviceExport> DeviceExports() {
  // Static so that the pointers the lambdas pass stay valid after this function returns; the
  // 512-byte buffer covers every length used below, the largest being 16.
  static char text[64];
  static uint8_t buffer[512];
  return {
      {"HXTerminateDevice", [](int32_t* h) { return HXTerminateDevice(0, h); }},
      {"HXResetDevice", [](int32_t* h) { return HXResetDevice(0, h, 0); }},
      {"HXGetDeviceAbility", [](int32_t* h) { DeviceAbility* a = nullptr; return HXGetDeviceAbility(0, h, &a); }},
      {"HXDeviceStatus", [](int32_t* h) { return HXDeviceStatus(0, h); }},
      {"HXReadPushButton", [](int32_t* h) { PushButtonData* b = nullptr; return HXReadPushButton(0, h, &b); }},
      {"HXSendRawDataControl", [](int32_t* h) { RawDataControl c = {}; return HXSendRawDataControl(0, h, &c); }},
      {"HXShadingCalibration", [](int32_t* h) { return HXShadingCalibration(0, h, 0); }},
      {"HXReadFlashRAMInfo", [](int32_t* h) { FlashRAMInfo i = {}; return HXReadFlashRAMInfo(0, h, &i); }},
      {"HXReadFlashRAMData", [](int32_t* h) { return HXReadFlashRAMData(0, h, buffer, 16, 0); }},
      {"HXSCSICommand", [](int32_t* h) { ScsiCommand c = {}; return HXSCSICommand(0, h, c); }},
      {"HXGeneralOperation", [](int32_t* h) { return HXGeneralOperation(0, h, 0, 0, 0xE0, 0, buffer); }},
      {"HXSendControlRawData",
       [](int32_t* h) {
         CalibrationControl c = {};
         CalibrationResult r = {};
         return HXSendControlRawData(0, h, &c, &r);
       }},
      {"HXReadRawData", [](int32_t* h) { return HXReadRawData(0, h, buffer, 16); }},
      {"HXReadNVMData", [](int32_t* h) { void* n = nullptr; return HXReadNVMData(0, h, &n, 0, 0); }},
      {"HXWriteNVMData", [](int32_t* h) { return HXWriteNVMData(0, h, 4, 3, buffer, 0); }},
      {"HXTestNVM", [](int32_t* h) { return HXTestNVM(0, h); }},
      {"HXInitializeNVM", [](int32_t* h) { NVMInitData d = {}; return HXInitializeNVM(0, h, &d); }},
      {"HXSetGamma", [](int32_t* h) { return HXSetGamma(0, h, text, 16, 8, 0, 0); }},
      {"HXSetParameter", [](int32_t* h) { ScanParameter p = {}; return HXSetParameter(0, h, &p); }},
      {"HXSetHWProcess", [](int32_t* h) { HWImageProcParam p = {}; return HXSetHWProcess(0, h, &p, 0); }},
      {"HXRequestImageInfo", [](int32_t* h) { ImageInformation* i = nullptr; return HXRequestImageInfo(0, h, &i); }},
      {"HXSensorStatus", [](int32_t* h) { int32_t id = 0; return HXSensorStatus(0, h, &id, text, 0); }},
      {"HXReleasePaper", [](int32_t* h) { return HXReleasePaper(0, h, 0, 0, 0); }},
      {"HXStartScan", [](int32_t* h) { return HXStartScan(0, h, nullptr, 4096); }},
      {"HXStopScan", [](int32_t* h) { return HXStopScan(0, h, 0); }},
      {"HXStartJob", [](int32_t* h) { return HXStartJob(0, h); }},
      {"HXStopJob", [](int32_t* h) { return HXStopJob(0, h); }},
      {"HXSendImageInfo", [](int32_t* h) { ImageInfo i = {}; return HXSendImageInfo(0, h, &i); }},
      {"HXStartSend", [](int32_t* h) { return HXStartSend(0, h); }},
      {"HXStopSend", [](int32_t* h) { return HXStopSend(0, h); }},
      {"HXSendImageData", [](int32_t* h) { return HXSendImageData(0, h, buffer, 16); }},
      {"HXStartRead", [](int32_t* h) { return HXStartRead(0, h, nullptr, 4096); }},
      {"HXStopRead", [](int32_t* h) { return HXStopRead(0, h); }},
  };
}

// Shuts the driver down after each test so no driver state carries into the next one; the test at
// 122 shows HXTerminateDriver returns 0 even when nothing was initialised.
class FrameTest : public ::testing::Test {
 protected:
  void TearDown() override { HXTerminateDriver(0); }
};

TEST_F(FrameTest, DeviceExportsRefuseHandlesTheyCannotUse) {
  // BeforeDriver calls the exports with no HXInitializeDriver at all, WithDriver after a
  // successful one, and AfterDriver after an initialise followed by a terminate.
  enum class When { BeforeDriver, WithDriver, AfterDriver };
  struct Case {
    const char* name;
    When when;
    bool nullPointer;
    // Used only when nullPointer is false; a copy of it is passed so the test can check afterwards
    // that the export left it unchanged.
    int32_t handle;
    int32_t expected;
  } cases[] = {
      {"null handle pointer", When::WithDriver, true, 0, HX_ERR_PARAMETER},
      {"null handle pointer before the driver", When::BeforeDriver, true, 0, HX_ERR_PARAMETER},
      {"handle not in the list", When::WithDriver, false, 5, HX_ERR_SCANNER_NOT_FOUND},
      {"handle out of range", When::WithDriver, false, 4000, HX_ERR_SCANNER_NOT_FOUND},
      {"before HXInitializeDriver", When::BeforeDriver, false, 1, HX_ERR_SCANNER_NOT_FOUND},
      {"after HXTerminateDriver", When::AfterDriver, false, 1, HX_ERR_SCANNER_NOT_FOUND},
  };
  auto exports = DeviceExports();
  ASSERT_EQ(exports.size(), 33u);  // with the four driver-level ones, 37
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears state left by the previous case, so the BeforeDriver cases really run with no driver.
    HXTerminateDriver(0);
    if (c.when != When::BeforeDriver) {
      ASSERT_EQ(HXInitializeDriver(1), 0);
    }
    if (c.when == When::AfterDriver) {
      ASSERT_EQ(HXTerminateDriver(0), 0);
    }
    for (const DeviceExport& e : exports) {
      SCOPED_TRACE(e.name);
      int32_t handle = c.handle;
      // A null-pointer case expects HX_ERR_PARAMETER even before the driver starts, so the pointer
      // check must come ahead of any driver-state check; the other cases expect
      // HX_ERR_SCANNER_NOT_FOUND.
      EXPECT_EQ(e.call(c.nullPointer ? nullptr : &handle), c.expected);
      EXPECT_EQ(handle, c.handle);  // only HXInitializeDevice writes it
    }
  }
}

TEST_F(FrameTest, ControlIdComesFromTheLowWordElseTheHighWord) {
  struct Case {
    uint32_t word;
    uint16_t ctrlId;
  } cases[] = {{0x00010000u, 1}, {0x00020003u, 3}, {0x0000BEEFu, 0xBEEF}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // Each case reinitialises without a terminate in between; the test relies on a repeated
    // HXInitializeDriver returning 0 and taking the new word.
    ASSERT_EQ(HXInitializeDriver(c.word), 0);
    EXPECT_EQ(DriverCtrlID(), c.ctrlId);
  }
}

TEST_F(FrameTest, DriverLevelCallsWithoutAScanner) {
  EXPECT_EQ(HXTerminateDriver(0), 0) << "never initialised";

  // Both outputs start at values the call would not produce, so the checks below show the call
  // actually wrote them; with no scanner it must return a non-null header whose First is null.
  DeviceListHeader* list = reinterpret_cast<DeviceListHeader*>(1);
  int32_t count = -1;
  EXPECT_EQ(HXGetDeviceList(0, &list, &count), 0) << "works before HXInitializeDriver";
  EXPECT_EQ(count, 0);
  ASSERT_NE(list, nullptr);
  DeviceListEntry* first = list->First;  // packed: read by value
  EXPECT_EQ(first, nullptr);

  ASSERT_EQ(HXInitializeDriver(1), 0);
  ASSERT_EQ(HXInitializeDriver(1), 0) << "again, to look anew";
  int32_t handle = 77;
  // The name names a device that is not attached, so the call fails and must leave the caller's
  // handle at 77.
  EXPECT_EQ(HXInitializeDevice(0, "PX480n usb 2CA7 480E", &handle), HX_ERR_SCANNER_NOT_FOUND);
  EXPECT_EQ(handle, 77);
  EXPECT_EQ(HXInitializeDevice(0, nullptr, &handle), HX_ERR_SCANNER_NOT_FOUND) << "no first device";
  // A null handle pointer is rejected as a parameter error even though the name is given.
  EXPECT_EQ(HXInitializeDevice(0, "x", nullptr), HX_ERR_PARAMETER);
  EXPECT_EQ(HXTerminateDriver(0), 0);
  // Terminating twice in a row still returns 0.
  EXPECT_EQ(HXTerminateDriver(0), 0);
}

TEST_F(FrameTest, EntryAndExitLinesNameTheExportAndHandle) {
  // Debug level 1 with unbuffered output turns on the entry and exit lines that are read back from
  // HXDrv.txt below.
  classic_test::WriteDebugKey(DebugKey{.debugLevel = 1, .buffered = 0});
  ASSERT_EQ(HXInitializeDriver(1), 0);
  int32_t handle = 9;
  // Handle 9 is not in the device list and the null pointer is a parameter error, so the two calls
  // log different return codes; the entry line for the null call shows HDevice = 0.
  HXDeviceStatus(0, &handle);
  HXDeviceStatus(0, nullptr);
  HXStartJob(0, &handle);
  HXTerminateDriver(0);
  auto lines = ReadLines(classic_test::PrivateFolder() + "HXDrv.txt");
  auto has = [&](const std::string& text) { return classic_test::HasLineEnding(lines, text); };
  EXPECT_TRUE(has("=> HXInitializeDriver "));
  EXPECT_TRUE(has("=> HXDeviceStatus -------> HDevice = 9"));
  EXPECT_TRUE(has("<= HXDeviceStatus ret=-2019"));
  EXPECT_TRUE(has("=> HXDeviceStatus -------> HDevice = 0"));
  EXPECT_TRUE(has("<= HXDeviceStatus ret=-2005"));
  // HXStartJob's exit line is spaced differently from the others, and the match is on the exact
  // line ending, so the expectation keeps that form.
  EXPECT_TRUE(has("<=HXStartJob ret = -2019"));
  EXPECT_TRUE(has("<= HXTerminateDriver ret=0"));
}

}  // namespace

namespace {

// The module as a client loads it: its banner names its file and version.
TEST(ModuleTest, LoadsByItsWindowsNameAndStampsItsVersionInTheBanner) {
  classic_test::WriteDebugKey(DebugKey{.debugLevel = 1, .buffered = 1});
  // The module is requested by its .dll name, while the banner check at the end expects the .so
  // file name in the banner.
  HMODULE module = LoadLibraryW(L"PX480n.dll");
  ASSERT_NE(module, nullptr);
  auto init = reinterpret_cast<decltype(&HXInitializeDriver)>(GetProcAddress(module, "HXInitializeDriver"));
  auto term = reinterpret_cast<decltype(&HXTerminateDriver)>(GetProcAddress(module, "HXTerminateDriver"));
  ASSERT_NE(init, nullptr);
  ASSERT_NE(term, nullptr);
  // LogMessage must not be resolvable from outside the module, even though the driver exports are.
  EXPECT_EQ(GetProcAddress(module, "LogMessage"), nullptr) << "internal names stay inside";
  // 0x10000 has a zero low word, so the control identifier comes from the high word, which is 1.
  EXPECT_EQ(init(0x10000), 0);
  EXPECT_EQ(term(0), 0);
  FreeLibrary(module);
  bool found = false;
  for (const auto& line : ReadLines(classic_test::PrivateFolder() + "HXDrv.txt"))
    if (line.find("Driver dll (") != std::string::npos && line.find("libPX480n.so) version = 1.0.0.1") != std::string::npos)
      found = true;
  EXPECT_TRUE(found);
}

}  // namespace
