// The driver and device exports and the NVM exports against the emulated
// scanner, in process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "CUsbIO.h"
#include "ClassicScanner.h"
#include "DeviceManager.h"
#include "PX480n.h"
#include "ScanChecks.h"
#include "common/ByteOrder.h"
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
  px::emu::testing::Scanner& other = scanner.harness.Plug(second, /*announce=*/false);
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
  scanner.harness.Unplug(other);
  scanner.Unplug();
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
  // Many lists later the driver holds one list and no device (each list
  // walks the bus; a list kept per call would show under LeakSanitizer).
  for (int i = 0; i < 100; ++i) ASSERT_EQ(HXGetDeviceList(0, &list, &count), 0);
  std::memcpy(&e, reinterpret_cast<uint8_t*>(list) + 2, sizeof e);
  EXPECT_EQ(name, e->DeviceName);
  EXPECT_EQ(g_pDeviceManager, nullptr);
  EXPECT_EQ(HXTerminateDriver(0), 0);
}

// A list handed to one thread stays as it was while another thread asks for
// the list of a bus that has changed, and while two threads ask again and
// again, each walking its own list; a thread's next call is the one that
// lets its last list go.
TEST_F(DriverTest, EachThreadKeepsItsListUntilItsNextCall) {
  DeviceListHeader* mine = nullptr;
  int32_t count = 0;
  ASSERT_EQ(HXGetDeviceList(0, &mine, &count), 0);
  ASSERT_EQ(count, 1);
  auto firstOf = [](DeviceListHeader* list) {
    DeviceListEntry* e = nullptr;
    std::memcpy(&e, reinterpret_cast<uint8_t*>(list) + 2, sizeof e);
    return e;
  };
  const std::string name = firstOf(mine)->DeviceName;
  scanner.Unplug();
  ASSERT_EQ(HXInitializeDriver(0x0102), 0);
  int32_t otherCount = -1;
  std::thread([&] {
    DeviceListHeader* other = nullptr;
    EXPECT_EQ(HXGetDeviceList(0, &other, &otherCount), 0);
  }).join();
  EXPECT_EQ(otherCount, 0);
  // The bus has no scanner now; this thread's list still says what it said.
  DeviceListEntry* e = firstOf(mine);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(name, e->DeviceName);
  EXPECT_EQ(e->Next, nullptr);
  ASSERT_TRUE(scanner.Replug());
  ASSERT_EQ(HXInitializeDriver(0x0102), 0);

  std::atomic<int> wrong{0};
  auto walker = [&] {
    for (int i = 0; i < 300; ++i) {
      DeviceListHeader* list = nullptr;
      int32_t n = 0;
      if (HXGetDeviceList(0, &list, &n) != 0 || n != 1) {
        ++wrong;
        continue;
      }
      for (int look = 0; look < 3; ++look) {
        DeviceListEntry* entry = firstOf(list);
        if (!entry || name != entry->DeviceName || entry->Next) ++wrong;
        std::this_thread::yield();
      }
    }
  };
  std::thread one(walker), two(walker);
  one.join();
  two.join();
  EXPECT_EQ(wrong, 0);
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

// The device's USB object, with a job of the device that takes the device
// the first time the test's write lets it go (as another thread's job
// start waiting for it would): the test's later steps meet the job.
class JobAfterTheTestWrite : public CUsbIO {
 public:
  bool SendData(void* buffer, uint32_t length, uint16_t type) override {
    if (type == kDataNvmRecordWrite && !taken) written = true;
    return CUsbIO::SendData(buffer, length, type);
  }
  bool IoLockEnd() override {
    const bool ended = CUsbIO::IoLockEnd();
    if (written && !taken) {
      taken = true;
      if (IoLockStart() == 0) KeepForJob();
    }
    return ended;
  }
  bool written = false;
  bool taken = false;
};

// The test holds the device from its first read to the record's return: a
// job that takes the device as soon as it is let go finds the test done and
// the record back, never the test's dates left in the scanner.
TEST_P(NvmTest, TestHoldsTheDeviceUntilTheRecordIsBack) {
  Bytes before(ReadWhole(), ReadWhole() + RecordLength());
  DeviceContext& context = *g_pDeviceManager->FindContext(h);
  auto io = std::make_unique<JobAfterTheTestWrite>();
  ASSERT_TRUE(io->InitializeDevice(context.io->Target()));
  JobAfterTheTestWrite& hooked = *io;
  context.io = std::move(io);
  EXPECT_EQ(HXTestNVM(0, &h), 0);
  ASSERT_TRUE(hooked.taken);
  EXPECT_TRUE(hooked.HeldForJob());
  hooked.IoLockEnd();  // the job ends
  Bytes after(ReadWhole(), ReadWhole() + RecordLength());
  EXPECT_EQ(before, after);
  uint16_t dates[6];
  std::memcpy(dates, after.data() + 32 + Shift(), sizeof dates);
  EXPECT_NE(dates[0], 1);
  EXPECT_NE(dates[3], 4);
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

// ---------------------------------------------------------------------------
// Information and control exports.

px::emu::Px480nOptions AllClassicBits() {
  px::emu::Px480nOptions o;
  o.classicInquiry.generalValue = true;
  o.classicInquiry.generalByte = true;
  o.classicInquiry.generalPages = true;
  o.classicInquiry.endorserPage = true;
  return o;
}

class InfoTest : public DriverTest {
 protected:
  explicit InfoTest(px::emu::Px480nOptions options = AllClassicBits()) : DriverTest(std::move(options)) {}
  void SetUp() override {
    DriverTest::SetUp();
    h = Open();
  }
  DeviceContext& Context() { return *g_pDeviceManager->FindContext(h); }
  int32_t h = 0;
};

TEST_F(InfoTest, DeviceAbilityFollowsTheInquiry) {
  DeviceAbility* a = nullptr;
  ASSERT_EQ(HXGetDeviceAbility(0, &h, &a), 0);
  ASSERT_NE(a, nullptr);
  Bytes q = scanner.device->InquiryPage();
  auto be16 = [&](size_t i) { return ReadBE16(&q[i]); };
  EXPECT_EQ(+a->Version, 200);
  // The size of the record as the client's build lays it out (222 bytes
  // with 4-byte pointers).
  EXPECT_EQ(+a->Size, sizeof(DeviceAbility));
  EXPECT_EQ(+a->Inquiry16, be16(16));
  EXPECT_EQ(+a->Inquiry58, be16(58));
  EXPECT_EQ(+a->Inquiry54, be16(54));
  EXPECT_EQ(+a->Inquiry93, q[93]);
  EXPECT_EQ(std::memcmp(a->Inquiry70, &q[70], 6), 0);
  for (int i = 0; i < 3; ++i) {
    size_t at = be16(size_t(8 + 2 * i));
    std::string expected = at ? std::string(reinterpret_cast<const char*>(&q[at])) : "";
    EXPECT_EQ(std::string(a->Texts[i]), expected) << i;
  }
  EXPECT_NE(+a->Capability2 & 0x2000, 0u);      // inquiry 96 bit 0x10
  EXPECT_NE(+a->Capability2 & 0x20000000, 0u);  // inquiry 97 bit 0x80
  // No list offsets: the model's own lists.
  if (be16(66) == 0) {
    EXPECT_EQ(+a->List1Count, 5);
    EXPECT_EQ(+a->List1[4], 4);
  }
  EXPECT_STREQ(a->Interface, Context().io->InterfaceText());
}

TEST_F(DriverTest, DeviceAbilityOffsetsPastThePageAreBounded) {
  // Text and list offsets near the end of the inquiry: the text is cut
  // where the inquiry ends, the list holds what the inquiry holds.
  Bytes q = scanner.device->InquiryPage();
  const size_t n = q.size();
  ASSERT_GT(n, 120u);
  q[8] = uint8_t((n - 4) >> 8), q[9] = uint8_t(n - 4);  // vendor text, unterminated
  q[10] = 0x7F, q[11] = 0xFF;                           // product text far past the page
  q[n - 4] = 'A', q[n - 3] = 'B', q[n - 2] = 'C', q[n - 1] = 'D';
  q[64] = 0x7F, q[65] = 0xFF;                                // a byte past the page
  q[66] = uint8_t((n - 2) >> 8), q[67] = uint8_t(n - 2);  // 'C' = 67 entries, one there
  q[68] = uint8_t(n >> 8), q[69] = uint8_t(n);            // a list just past the page
  // The inquiry comes in two reads: the header, then the whole page.
  Fault f = Fault::On(Fault::Kind::kPatch, 0xE2, -1, 2);
  f.patchAt = 8;
  f.patch.assign(q.begin() + 8, q.end());
  scanner.device->ArmFault(f);
  int32_t h = Open();
  ASSERT_EQ(h, 1);
  DeviceAbility* a = nullptr;
  ASSERT_EQ(HXGetDeviceAbility(0, &h, &a), 0);
  EXPECT_EQ(std::string(a->Texts[0]), "ABCD");
  EXPECT_EQ(std::string(a->Texts[1]), "");
  EXPECT_EQ(+a->List1Count, 1);
  EXPECT_EQ(+a->List1[0], 'D');
  EXPECT_EQ(+a->List2Count, 0);
  EXPECT_EQ(+a->Inquiry64Byte, 0);
}

TEST_F(InfoTest, GeneralOperationTags) {
  struct Row {
    int32_t tag;
    int32_t type;
    int32_t count;
  };
  // Every read tag answers; the values of the device's pages come back.
  for (int32_t tag = 1; tag <= 28; ++tag) {
    SCOPED_TRACE(tag);
    std::vector<uint8_t> data(300, 0xEE);
    int32_t count = tag == 27 ? 260 : 16;
    EXPECT_EQ(HXGeneralOperation(0, &h, 1, tag, 2, count, data.data()), 0);
    EXPECT_EQ(data[size_t(count)], 0xEE) << "nothing past the count";
  }
  uint8_t bit = 0xEE;
  ASSERT_EQ(HXGeneralOperation(0, &h, 1, 20, 2, 1, &bit), 0);
  EXPECT_EQ(bit, (scanner.device->InquiryPage()[96] & 0x80) ? 1 : 0);
  EXPECT_EQ(HXGeneralOperation(0, &h, 1, 20, 2, -1, &bit), HX_ERR_PARAMETER);
  EXPECT_EQ(HXGeneralOperation(0, &h, 1, 20, 2, 1, nullptr), HX_ERR_PARAMETER);
  EXPECT_EQ(HXGeneralOperation(0, &h, 1, 20, 5, 0x7FFFFFFF, &bit), HX_ERR_PARAMETER);

  uint8_t e0[16] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(HXGeneralOperation(0, &h, 2, 16395, 2, 16, e0), 0);
  Bytes sent = scanner.device->LastSent(0xE0);
  ASSERT_EQ(sent.size(), 20u);
  EXPECT_EQ(Bytes(sent.begin() + 4, sent.begin() + 8), (Bytes{4, 3, 2, 1}));
  uint16_t e1 = 0x1234;
  ASSERT_EQ(HXGeneralOperation(0, &h, 2, 16396, 3, 1, &e1), 0);
  EXPECT_EQ(scanner.device->LastSent(0xE1).back(), 0x34);
  std::vector<uint8_t> e2(260, 0);
  ASSERT_EQ(HXGeneralOperation(0, &h, 2, 16397, 2, 260, e2.data()), 0);
  EXPECT_EQ(scanner.device->LastSent(0xE2).size(), 265u);
  uint8_t endorser[2 + 16] = {7, 2};
  ASSERT_EQ(HXGeneralOperation(0, &h, 2, 16398, 2, 18, endorser), 0);
  Bytes page = scanner.device->LastSent(0x8C);
  ASSERT_EQ(page.size(), 25u);
  EXPECT_EQ(Bytes(page.begin() + 3, page.begin() + 9), (Bytes{0, 0, 0, 25, 7, 2}));
  EXPECT_EQ(HXGeneralOperation(0, &h, 2, 16398, 2, 17, endorser), HX_ERR_PARAMETER);  // short of 8n + 2
  EXPECT_EQ(HXGeneralOperation(0, &h, 2, 16395, 2, 15, e0), HX_ERR_PARAMETER);
  EXPECT_EQ(HXGeneralOperation(0, &h, 3, 1, 2, 1, &bit), HX_ERR_UNKNOWN);
}

// A table entry reaches the device big-endian (its head and, for kind 1,
// its values) and reads back as the caller wrote it.
TEST_F(InfoTest, GeneralTableEntryRoundTrip) {
  std::vector<uint8_t> entry(260, 0);
  const uint16_t head = 0x0102, values[3] = {0x1234, 0xABCD, 0x00FF};
  std::memcpy(entry.data(), &head, 2);
  entry[2] = 1;  // kind: 16-bit values follow
  entry[3] = 6;  // their bytes
  std::memcpy(entry.data() + 4, values, sizeof values);
  entry[10] = 0x77;  // past the values: not swapped
  ASSERT_EQ(HXGeneralOperation(0, &h, 2, 16397, 2, 260, entry.data()), 0);
  const Bytes sent = scanner.device->LastSent(0xE2);
  ASSERT_EQ(sent.size(), 265u);
  EXPECT_EQ(Bytes(sent.begin() + 5, sent.begin() + 16), (Bytes{1, 2, 1, 6, 0x12, 0x34, 0xAB, 0xCD, 0, 0xFF, 0x77}));
  std::vector<uint8_t> back(260, 0xEE);
  ASSERT_EQ(HXGeneralOperation(0, &h, 1, 27, 2, 260, back.data()), 0);
  EXPECT_EQ(back, entry);
}

TEST_F(DriverTest, GeneralReadTag22WithoutTheDevicesValueIsZero) {
  int32_t h = Open();
  uint16_t value = 0xEEEE;
  ASSERT_EQ(HXGeneralOperation(0, &h, 1, 22, 3, 1, &value), 0);
  EXPECT_EQ(value, 0);
}

TEST_F(InfoTest, SetGammaOnAnEightBitScanner) {
  struct Row {
    int32_t size, filter, head, result;
  } rows[] = {{256, 1, 1, 0}, {256, 0, 0, 0}, {256, 2, 0, 0}, {128, 1, 1, HX_ERR_PARAMETER},
              {512, 1, 1, HX_ERR_PARAMETER}, {256, 1, 3, HX_ERR_PARAMETER}, {256, 4, 1, HX_ERR_PARAMETER},
              {0, 1, 1, HX_ERR_PARAMETER}, {-1, 1, 1, HX_ERR_PARAMETER}};
  std::vector<char> table(512);
  for (size_t i = 0; i < table.size(); ++i) table[i] = char(255 - i % 256);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.size * 100 + r.head * 10 + r.filter);
    EXPECT_EQ(HXSetGamma(0, &h, table.data(), r.size, 8, r.filter, r.head), r.result);
  }
  EXPECT_EQ(HXSetGamma(0, &h, nullptr, 256, 8, 1, 1), HX_ERR_PARAMETER);
  DeviceContext& c = Context();
  EXPECT_TRUE(c.gammaChanged);
  ASSERT_EQ(c.gammaSpan, 1024u);
  EXPECT_EQ(c.gamma[256 + 0], 255);      // head 1, filter 1
  EXPECT_EQ(c.gamma[1024 + 512 + 1], 254);  // head 2, filter 2
}

class Gamma16Test : public InfoTest {
 protected:
  Gamma16Test() : InfoTest(Options()) {}
  static px::emu::Px480nOptions Options() {
    px::emu::Px480nOptions o;
    o.classicInquiry.gamma16 = true;
    return o;
  }
};

TEST_F(Gamma16Test, ShortTablesAreWidenedAndTooShortOnesRefused) {
  std::vector<char> table(256);
  for (size_t i = 0; i < table.size(); ++i) table[i] = char(i);
  ASSERT_EQ(HXSetGamma(0, &h, table.data(), 256, 8, 1, 1), 0);
  DeviceContext& c = Context();
  ASSERT_EQ(c.gammaSpan, 2048u);
  const uint8_t* stored = c.gamma.data() + 512;  // head 1, filter 1
  for (size_t i = 0; i < 256; ++i) {
    EXPECT_EQ(stored[2 * i], 0) << i;
    EXPECT_EQ(stored[2 * i + 1], i) << i;
  }
  EXPECT_EQ(HXSetGamma(0, &h, table.data(), 255, 8, 1, 1), HX_ERR_PARAMETER);
  std::vector<char> full(512, 7);
  EXPECT_EQ(HXSetGamma(0, &h, full.data(), 512, 16, 3, 2), 0);
}

TEST_F(InfoTest, SensorsButtonsAndStatus) {
  int32_t sensor = 0;
  char status = char(0xEE);
  ASSERT_EQ(HXSensorStatus(0, &h, &sensor, &status, 0), 0);
  EXPECT_NE(uint8_t(status), 0xEE);
  sensor = 1;
  EXPECT_EQ(HXSensorStatus(0, &h, &sensor, &status, 0), 0);
  sensor = 2;
  EXPECT_EQ(HXSensorStatus(0, &h, &sensor, &status, 0), HX_ERR_PARAMETER);
  EXPECT_EQ(HXSensorStatus(0, &h, nullptr, &status, 0), HX_ERR_PARAMETER);
  sensor = 0;
  EXPECT_EQ(HXSensorStatus(0, &h, &sensor, nullptr, 0), HX_ERR_PARAMETER);

  EXPECT_EQ(HXDeviceStatus(0, &h), 0);

  PushButtonData* b = nullptr;
  ASSERT_EQ(HXReadPushButton(0, &h, &b), 0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(+b->Version, 200);
  EXPECT_EQ(+b->Size, 20);
  scanner.device->PressButton(2, false, 3);
  ASSERT_EQ(HXReadPushButton(0, &h, &b), 0);
  EXPECT_EQ(+b->Report[1], 2);
  EXPECT_EQ(HXReadPushButton(0, &h, nullptr), HX_ERR_PARAMETER);
  // While a job runs both answer without the device: ExportsDuringAJob
  // (classic_read_tests) runs one.
}

TEST_F(InfoTest, ShadingCalibrationThenFlashInfoAndData) {
  RawDataControl raw{};
  raw.Version = 100;
  EXPECT_EQ(HXSendRawDataControl(0, &h, &raw), HX_ERR_PARAMETER);
  raw.Version = 200;
  raw.Size = sizeof raw;
  raw.Value4 = 0x0100;  // 256 bytes a line
  raw.ColorMode = 2;
  ASSERT_EQ(HXSendRawDataControl(0, &h, &raw), 0);
  ASSERT_EQ(HXShadingCalibration(0, &h, 4), 0);
  Bytes control = scanner.device->LastSent(0x93);
  ASSERT_EQ(control.size(), 20u);
  EXPECT_EQ(control[4], 0x01);
  EXPECT_EQ(control[12], 2);
  EXPECT_EQ(control[13], 4);
  EXPECT_EQ(control[14], 1);
  FlashRAMInfo info{};
  ASSERT_EQ(HXReadFlashRAMInfo(0, &h, &info), 0);
  EXPECT_EQ(+info.Version, 200);
  EXPECT_EQ(+info.Signature, 0x00AABBCCu);
  EXPECT_EQ(+info.DataLength, 256u);  // the line length, in colour mode 2 as it stands
  raw.ColorMode = 3;                  // three planes
  ASSERT_EQ(HXSendRawDataControl(0, &h, &raw), 0);
  ASSERT_EQ(HXShadingCalibration(0, &h, 4), 0);
  ASSERT_EQ(HXReadFlashRAMInfo(0, &h, &info), 0);
  EXPECT_EQ(+info.DataLength, 768u);
  EXPECT_EQ(HXReadFlashRAMInfo(0, &h, nullptr), HX_ERR_PARAMETER);
  std::vector<uint8_t> data(256 * 4, 0xEE);
  EXPECT_EQ(HXReadFlashRAMData(0, &h, data.data(), int32_t(data.size()), 0), 0);
  EXPECT_EQ(HXReadFlashRAMData(0, &h, nullptr, 16, 0), HX_ERR_PARAMETER);
  EXPECT_EQ(HXReadRawData(0, &h, data.data(), -5), HX_ERR_PARAMETER);
}

// The device's USB object, with another thread's command run between each
// export's commands and its answer: the moment another thread takes the
// device, it resets the object's code of the last command.
class CommandBetween : public CUsbIO {
 public:
  bool IoLockEnd() override {
    const bool ended = CUsbIO::IoLockEnd();
    if (between && !inside) {
      inside = true;
      if (IoLockStart() == 0) {
        RequestSense(1);
        CUsbIO::IoLockEnd();
      }
      inside = false;
    }
    return ended;
  }
  bool between = false;
  bool inside = false;
};

// A control export whose command fails answers that command's code, read
// while it still held the device: never the code another thread's command
// leaves once the device is let go (-2999 for a command that went well).
TEST_F(InfoTest, AFailedCommandAnswersItsOwnCodeWhateverCommandFollows) {
  struct Row {
    const char* call;
    int opcode;
    int dataType;
    std::function<int32_t(int32_t* h)> run;
  };
  const Row rows[] = {
      {"HXReadRawData", 0xA8, 0x9A,
       [](int32_t* handle) {
         uint8_t data[256];
         return HXReadRawData(0, handle, data, sizeof data);
       }},
      {"HXSendControlRawData", 0xAA, 0x93,
       [](int32_t* handle) {
         CalibrationControl control{};
         control.Version = 200;
         control.Size = 20;
         CalibrationResult result{};
         return HXSendControlRawData(0, handle, &control, &result);
       }},
      {"HXGeneralOperation", 0xA8, 0xE0,
       [](int32_t* handle) {
         uint8_t value[16] = {};
         return HXGeneralOperation(0, handle, 1, 25, 2, 16, value);
       }},
      {"HXSensorStatus", 0xE8, -1,
       [](int32_t* handle) {
         int32_t sensor = 0;
         char status = 0;
         return HXSensorStatus(0, handle, &sensor, &status, 0);
       }},
      {"HXReadNVMData", 0xA8, 0xFF + 4,
       [](int32_t* handle) {
         void* value = nullptr;
         return HXReadNVMData(0, handle, &value, 4, 0);
       }},
  };
  DeviceContext& context = Context();
  auto io = std::make_unique<CommandBetween>();
  ASSERT_TRUE(io->InitializeDevice(context.io->Target()));
  CommandBetween& hooked = *io;
  context.io = std::move(io);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.call);
    Fault jam = Fault::On(Fault::Kind::kCheckCondition, row.opcode, row.dataType);
    jam.sense = *px::emu::SenseByName("jam");
    jam.times = 2;
    scanner.device->ArmFault(jam);
    hooked.between = false;
    const int32_t alone = row.run(&h);
    EXPECT_NE(alone, 0);
    EXPECT_NE(alone, HX_ERR_UNKNOWN);
    hooked.between = true;
    EXPECT_EQ(row.run(&h), alone);
    hooked.between = false;
    scanner.device->ClearFaults();
  }
}

// The client gets the calibration result as its record: version 200, size
// 20 and the answer's five values in host order, the rest zero.
TEST_F(InfoTest, SendControlRawDataHandsTheResultRecordOver) {
  CalibrationControl control{};
  control.Version = 200;
  control.Size = 20;
  control.Value4 = 0x0123;  // the raw data's line length
  control.Bytes6[6] = 3;    // byte 12: colour mode
  control.Bytes6[7] = 5;    // byte 13: lines
  CalibrationResult result;
  std::memset(&result, 0xEE, sizeof result);
  ASSERT_EQ(HXSendControlRawData(0, &h, &control, &result), 0);
  EXPECT_EQ(+result.Version, 200);
  EXPECT_EQ(+result.Size, 20);
  // The emulated scanner answers the line length, the lines, the colour
  // mode and its two levels 0x0FA0 and 0x0020.
  const uint16_t values[5] = {0x0123, 5, 3, 0x0FA0, 0x0020};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(+result.Values[i], values[i]) << i;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&result);
  EXPECT_EQ(Bytes(bytes + 14, bytes + sizeof result), Bytes(sizeof result - 14, 0));
  // The control went to the scanner big-endian, as it always did.
  const Bytes sent = scanner.device->LastSent(0x93);
  ASSERT_EQ(sent.size(), 20u);
  EXPECT_EQ(sent[4], 0x01);
  EXPECT_EQ(sent[5], 0x23);
  EXPECT_EQ(HXSendControlRawData(0, &h, &control, nullptr), 0);  // no record asked for
}

TEST_F(InfoTest, ScsiCommandRunsAnInquiryInThreePhases) {
  uint8_t block[12] = {0xE2, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 64, 0};
  uint8_t data[64] = {};
  uint8_t status[3] = {0xEE, 0xEE, 0xEE};
  ScsiCommand cmd{};
  cmd.Cmd = block;
  cmd.CmdSize = sizeof block;
  cmd.CmdIoType = 2;
  cmd.Data = data;
  cmd.DataSize = sizeof data;
  cmd.DataIoType = 3;
  cmd.Status = status;
  cmd.StatusSize = sizeof status;
  cmd.StatusIoType = 3;
  ASSERT_EQ(HXSCSICommand(0, &h, cmd), 0);
  EXPECT_EQ(data[2], 2);  // inquiry version
  EXPECT_NE(status[0], 0xEE);
  ScsiCommand nothing{};
  EXPECT_EQ(HXSCSICommand(0, &h, nothing), 0);
  ScsiCommand broken = cmd;
  broken.Data = nullptr;
  EXPECT_EQ(HXSCSICommand(0, &h, broken), HX_ERR_PARAMETER);
}

}  // namespace

namespace {

// The warm-up check on the lamp's three states and a failed read, each on a
// scanner of its own.
struct LampRow {
  const char* name;
  bool ability88Bit5;  // inquiry byte 88 bit 5: the driver switches a lamp that is off on
  uint32_t warmupMs;
  bool lampOff;
  bool failRead;
  bool ready;
  int32_t error;
  bool switchesOn;
};

// Rows print as their names in test listings.
void PrintTo(const LampRow& row, std::ostream* os) { *os << row.name; }

class WarmUpTest : public ::testing::TestWithParam<LampRow> {};

TEST_P(WarmUpTest, LampStates) {
  const LampRow& r = GetParam();
  px::emu::Px480nOptions o;
  o.lampWarmupMs = r.warmupMs;
  o.classicInquiry.ability88Bit5 = r.ability88Bit5;
  ClassicScanner scanner(o);
  ASSERT_EQ(HXInitializeDriver(0x0102), 0);
  int32_t h = 0;
  ASSERT_EQ(HXInitializeDevice(0, nullptr, &h), 0);
  DeviceContext& c = *g_pDeviceManager->FindContext(h);
  uint8_t lamp[5] = {0, 0, 1, 5, uint8_t(r.lampOff ? 0 : 1)};
  ASSERT_TRUE(c.io->SendData(lamp, sizeof lamp, 0xA0));
  if (r.failRead) {
    // Busy as the classic driver reads it: condition 0x9000.
    Fault f = Fault::On(Fault::Kind::kCheckCondition, 0xA8, 0xA0);
    f.sense.key = px::emu::sense::kKeyNotReady;
    f.sense.asc = 0x90;
    scanner.device->ArmFault(f);
  }
  size_t before = scanner.CommandCount();
  c.lastError = 0;
  EXPECT_EQ(CheckWarmUp(c), r.ready);
  EXPECT_EQ(c.lastError, r.error);
  bool sent = false;
  for (auto& b : scanner.BlocksSince(before)) sent |= b[0] == 0xAA;
  EXPECT_EQ(sent, r.switchesOn);
  if (r.switchesOn) {
    EXPECT_EQ(scanner.device->LastSent(0xA0), (Bytes{0x01, 0x02, 1, 5, 1}));
  }
  EXPECT_EQ(HXTerminateDriver(0), 0);
}

const LampRow kLampRows[] = {
    {"Ready", false, 0, false, false, true, 0, false},
    {"Warming", false, 3600000, false, false, false, HX_ERR_WARMING_UP, false},
    {"Off", false, 0, true, false, false, HX_ERR_WARMING_UP, false},
    {"OffSwitchedOn", true, 0, true, false, false, HX_ERR_WARMING_UP, true},
    // The device's own error (busy), not the warm-up's code.
    {"ReadFails", false, 0, false, true, false, HX_ERR_SCANNER_BUSY, false},
};

INSTANTIATE_TEST_SUITE_P(Lamp, WarmUpTest, ::testing::ValuesIn(kLampRows),
                         [](const ::testing::TestParamInfo<LampRow>& row) { return std::string(row.param.name); });

}  // namespace

namespace {

// Before any page the record describes none: its version and size, the
// rest 0.  Pages scanned through the C API fill it (read_test.cpp).
TEST_F(InfoTest, ImageInformationBeforeAnyPage) {
  ImageInformation* info = nullptr;
  ASSERT_EQ(HXRequestImageInfo(0, &h, &info), 0);
  ASSERT_NE(info, nullptr);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(info);
  EXPECT_EQ(+info->Version, 200);
  EXPECT_EQ(+info->Size, 64);
  EXPECT_TRUE(std::all_of(bytes + 4, bytes + sizeof *info, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(HXRequestImageInfo(0, &h, nullptr), HX_ERR_PARAMETER);
}

}  // namespace
