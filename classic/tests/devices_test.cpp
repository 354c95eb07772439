// The driver and device exports and the NVM exports against the emulated
// scanner, in process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ClassicScanner.h"
#include "DeviceManager.h"
#include "PX480n.h"
#include "platform/environment.h"

namespace {

using classic_test::ClassicScanner;
using px::emu::Fault;
using Bytes = std::vector<uint8_t>;

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A driver initialised on one emulated scanner.
class DriverTest : public ::testing::Test {
 protected:
  explicit DriverTest(px::emu::Px480nOptions options = {}) : scanner(std::move(options)) {}
  void SetUp() override { ASSERT_EQ(HXInitializeDriver(0x0102), 0); }
  void TearDown() override { EXPECT_EQ(HXTerminateDriver(0), 0); }

  std::string FirstDeviceName() {
    DeviceListHeader* list = nullptr;
    int32_t count = 0;
    EXPECT_EQ(HXGetDeviceList(0, &list, &count), 0);
    if (!list || count < 1) return {};
    DeviceListEntry* first = nullptr;
    std::memcpy(&first, reinterpret_cast<uint8_t*>(list) + 2, sizeof first);
    return first ? first->DeviceName : "";
  }
  int32_t Open(const char* id = nullptr) {
    int32_t h = 0;
    EXPECT_EQ(HXInitializeDevice(0, id, &h), 0);
    return h;
  }

  ClassicScanner scanner;
};

TEST_F(DriverTest, OneScannerIsHandleOneAndItsListedNameOpensItInAnyCase) {
  DeviceListHeader* list = nullptr;
  int32_t count = -1;
  ASSERT_EQ(HXGetDeviceList(0, &list, &count), 0);
  ASSERT_EQ(count, 1);
  DeviceListEntry* e = nullptr;
  std::memcpy(&e, reinterpret_cast<uint8_t*>(list) + 2, sizeof e);
  ASSERT_NE(e, nullptr);
  char expected[64];
  std::snprintf(expected, sizeof expected, "usb:0x%04X:0x%04X:", e->VID, e->PID);
  EXPECT_EQ(std::string(e->DeviceName).rfind(expected, 0), 0u) << e->DeviceName;
  EXPECT_STREQ(e->Interface, "usb");
  EXPECT_EQ(e->Address, nullptr);
  EXPECT_EQ(e->Next, nullptr);
  EXPECT_EQ(Open(Lower(e->DeviceName).c_str()), 1);
  int32_t h = 0;
  EXPECT_EQ(HXInitializeDevice(0, "usb:0x0000:0x0000", &h), HX_ERR_SCANNER_NOT_FOUND);
  EXPECT_EQ(HXInitializeDevice(0, nullptr, nullptr), HX_ERR_PARAMETER);
  int32_t one = 1, two = 2;
  EXPECT_EQ(HXTerminateDevice(0, &one), 0);
  EXPECT_EQ(HXTerminateDevice(0, &two), HX_ERR_SCANNER_NOT_FOUND);
}

TEST_F(DriverTest, NullIdOpensTheFirstAndASecondOpenResets) {
  size_t before = scanner.CommandCount();
  ASSERT_EQ(Open(), 1);
  auto first = scanner.BlocksSince(before);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0][0], 0xE2);  // the inquiry
  EXPECT_EQ(first[0][1], 0x01);  // with the control id of the driver's word
  EXPECT_EQ(first[0][2], 0x02);
  before = scanner.CommandCount();
  ASSERT_EQ(Open(FirstDeviceName().c_str()), 1);
  auto second = scanner.BlocksSince(before);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.back()[0], 0xFF);  // the reset closes it
}

TEST_F(DriverTest, ANewWordRebuildsTheDevicesFromHandleOne) {
  ASSERT_EQ(Open(), 1);
  px::emu::Px480nOptions options;
  options.serial = "SECOND0001";
  auto second = std::make_shared<px::emu::Px480nDevice>(options);
  std::string path = scanner.bus.Plug(second);
  ASSERT_EQ(HXInitializeDriver(0x03040000), 0);  // the control id in the high half
  DeviceListHeader* list = nullptr;
  int32_t count = 0;
  ASSERT_EQ(HXGetDeviceList(0, &list, &count), 0);
  ASSERT_EQ(count, 2);
  size_t before = second->CommandLog().size();
  EXPECT_EQ(Open(), 1);
  int32_t h = 0;
  DeviceListEntry* e = nullptr;
  std::memcpy(&e, reinterpret_cast<uint8_t*>(list) + 2, sizeof e);
  ASSERT_NE(e, nullptr);
  ASSERT_NE(e->Next, nullptr);
  std::string secondName = std::string(e->DeviceName).find("SECOND0001") != std::string::npos
                               ? e->DeviceName
                               : e->Next->DeviceName;
  ASSERT_EQ(HXInitializeDevice(0, secondName.c_str(), &h), 0);
  EXPECT_TRUE(h == 1 || h == 2);
  auto log = second->CommandLog();
  ASSERT_GT(log.size(), before);
  EXPECT_EQ(log[before].block[1], 0x03);
  EXPECT_EQ(log[before].block[2], 0x04);
  scanner.bus.Unplug(path);
  scanner.bus.Unplug(scanner.path);
  ASSERT_EQ(HXInitializeDriver(0x0102), 0);
  count = -1;
  ASSERT_EQ(HXGetDeviceList(0, &list, &count), 0);
  EXPECT_EQ(count, 0);
  ASSERT_NE(list, nullptr);
  DeviceListEntry* none = e;
  std::memcpy(&none, reinterpret_cast<uint8_t*>(list) + 2, sizeof none);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(HXInitializeDevice(0, nullptr, &h), HX_ERR_SCANNER_NOT_FOUND);
}

TEST(DriverListTest, WorksBeforeTheDriverAndStaysReadable) {
  ClassicScanner scanner;
  DeviceListHeader* list = nullptr;
  int32_t count = 0;
  ASSERT_EQ(HXGetDeviceList(0, &list, &count), 0);
  ASSERT_EQ(count, 1);
  DeviceListEntry* e = nullptr;
  std::memcpy(&e, reinterpret_cast<uint8_t*>(list) + 2, sizeof e);
  ASSERT_NE(e, nullptr);
  std::string name = e->DeviceName;
  EXPECT_EQ(name.rfind("usb:0x", 0), 0u);
  // Many lists later the driver holds one list and no device.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(HXGetDeviceList(0, &list, &count), 0);
  std::memcpy(&e, reinterpret_cast<uint8_t*>(list) + 2, sizeof e);
  EXPECT_EQ(name, e->DeviceName);
  EXPECT_EQ(g_pDeviceManager, nullptr);
  EXPECT_EQ(HXTerminateDriver(0), 0);
}

// ---------------------------------------------------------------------------
// NVM, in both formats.

class NvmTest : public DriverTest, public ::testing::WithParamInterface<uint8_t> {
 protected:
  NvmTest() : DriverTest(Options()) {}
  static px::emu::Px480nOptions Options() {
    px::emu::Px480nOptions o;
    o.nvramFormat = GetParam();
    return o;
  }
  void SetUp() override {
    DriverTest::SetUp();
    h = Open();
  }
  const uint8_t* ReadWhole() {
    void* p = nullptr;
    EXPECT_EQ(HXReadNVMData(0, &h, &p, 0, 0), 0);
    return static_cast<const uint8_t*>(p);
  }
  size_t Shift() const { return GetParam() == 1 ? 0 : 1; }
  size_t RecordLength() const { return GetParam() == 1 ? 132 : 262; }
  int32_t h = 0;
};

TEST_P(NvmTest, TagsByFormat) {
  void* p = nullptr;
  for (uint32_t tag : {11u, 12u}) {
    int32_t expected = GetParam() == 1 ? HX_ERR_PARAMETER : 0;
    EXPECT_EQ(HXReadNVMData(0, &h, &p, tag, 0), expected) << tag;
    uint32_t v = 5;
    EXPECT_EQ(HXWriteNVMData(0, &h, tag, 3, &v, 1), expected) << tag;
  }
  EXPECT_EQ(HXReadNVMData(0, &h, &p, 13, 0), HX_ERR_PARAMETER);
  uint32_t value = 0x01020304;
  EXPECT_EQ(HXWriteNVMData(0, &h, 13, 3, &value, 1), HX_ERR_PARAMETER);
  EXPECT_EQ(HXWriteNVMData(0, &h, 4, 7, &value, 1), HX_ERR_PARAMETER);  // unknown type
  EXPECT_EQ(HXWriteNVMData(0, &h, 4, 1, &value, 1), HX_ERR_PARAMETER);  // one byte at a 32-bit field
  EXPECT_EQ(HXWriteNVMData(0, &h, 10, 5, &value, 1), HX_ERR_PARAMETER);  // 24 bytes at a 32-bit field
  char text[24] = "FORMAL";
  EXPECT_EQ(HXWriteNVMData(0, &h, 1, 5, text, 1), HX_ERR_PARAMETER);  // 24 bytes of text in 16

  ASSERT_EQ(HXWriteNVMData(0, &h, 4, 3, &value, 1), 0);
  EXPECT_EQ(value, 0x01020304u);  // the caller's value stays as it was
  Bytes sent = scanner.device->LastSent(0xFF + 4);
  // The transport puts the control id in front.
  EXPECT_EQ(sent, (Bytes{0x01, 0x02, 1, 4, 0x01, 0x02, 0x03, 0x04}));
  ASSERT_EQ(HXWriteNVMData(0, &h, 4, 3, &value, 1), 0);  // the same value again
  EXPECT_EQ(scanner.device->LastSent(0xFF + 4), sent);
  const uint8_t* record = ReadWhole();
  uint32_t stored;
  std::memcpy(&stored, record + 4 + Shift(), 4);
  EXPECT_EQ(stored, 0x01020304u);
  ASSERT_EQ(HXReadNVMData(0, &h, &p, 4, 0), 0);
  std::memcpy(&stored, p, 4);
  EXPECT_EQ(stored, 0x01020304u);
}

TEST_P(NvmTest, TestLeavesTheRecordAsItWas) {
  Bytes before(ReadWhole(), ReadWhole() + RecordLength());
  ASSERT_EQ(HXTestNVM(0, &h), 0);
  Bytes after(ReadWhole(), ReadWhole() + RecordLength());
  EXPECT_EQ(before, after);
  // A read-back that fails: the record still goes back.
  scanner.device->ArmFault([] {
    Fault f = Fault::On(Fault::Kind::kCheckCondition, 0xA8, 0x69, 3);
    f.sense = *px::emu::SenseByName("busy");
    return f;
  }());
  EXPECT_NE(HXTestNVM(0, &h), 0);
  scanner.device->ClearFaults();
  Bytes restored(ReadWhole(), ReadWhole() + RecordLength());
  EXPECT_EQ(before, restored);
}

TEST_P(NvmTest, InitializeZeroesTheCountersAndDatesToday) {
  uint32_t count = 1234;
  ASSERT_EQ(HXWriteNVMData(0, &h, 4, 3, &count, 1), 0);
  NVMInitData init{};
  init.Version = 200;
  std::strcpy(init.SN, "SN-INIT-0001");
  init.CCDType = 3;
  init.FunctionIndex = 2;
  NVMInitData wrong = init;
  wrong.Version = 100;
  EXPECT_EQ(HXInitializeNVM(0, &h, &wrong), HX_ERR_PARAMETER);
  EXPECT_EQ(HXInitializeNVM(0, &h, nullptr), HX_ERR_PARAMETER);
  ASSERT_EQ(HXInitializeNVM(0, &h, &init), 0);
  const uint8_t* r = ReadWhole();
  const size_t s = Shift();
  EXPECT_EQ(r[2], GetParam() * 100);
  for (size_t off : {4u, 8u, 12u, 16u, 77u, 81u, 85u}) {
    uint32_t v;
    std::memcpy(&v, r + off + s, 4);
    EXPECT_EQ(v, 0u) << off;
  }
  SYSTEMTIME today{};
  GetLocalTime(&today);
  uint16_t born[3];
  std::memcpy(born, r + 32 + s, sizeof born);
  EXPECT_EQ(born[0], today.wMonth);
  EXPECT_EQ(born[1], today.wDay);
  EXPECT_EQ(born[2], today.wYear);
  EXPECT_STREQ(reinterpret_cast<const char*>(r + 50 + s), "SN-INIT-0001");
  EXPECT_EQ(r[48 + s], 3);
  EXPECT_EQ(r[125 + s], 2);
}

TEST_P(NvmTest, ALengthBeyondTheBufferIsRefused) {
  Fault f = Fault::On(Fault::Kind::kPatch, 0xA8, 0x69);
  f.patchAt = 3;
  // Format 1 says 100 bytes, short of its record; format 2 says 65,535.
  f.patch = GetParam() == 1 ? Bytes{100} : Bytes{0xFF, 0xFF};
  scanner.device->ArmFault(f);
  void* p = nullptr;
  EXPECT_EQ(HXReadNVMData(0, &h, &p, 0, 0), HX_ERR_UNKNOWN);
}

INSTANTIATE_TEST_SUITE_P(Formats, NvmTest, ::testing::Values(uint8_t(1), uint8_t(2)));

}  // namespace
