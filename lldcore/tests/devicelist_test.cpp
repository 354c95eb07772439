#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "CLLDDeviceList.h"
#include "CZYNBaseLLD.h"

namespace {

class Listed : public CZYNBaseLLD {
 public:
  Listed() : CZYNBaseLLD(L"\\\\?\\usb#vid_2ca7&pid_480e#SN1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}") {}
};

// A second call on a handle in use fails at once, from any thread, and the
// first call keeps its object.
TEST(DeviceList, BusyMarkRefusesASecondCallWithoutWaiting) {
  CLLDDeviceList list;
  const uint64_t handle = list.Add(std::make_unique<Listed>());
  CZYNBaseLLD* first = nullptr;
  ASSERT_EQ(list.LockScannerClass(handle, &first), 0u);

  LLDError second = 0;
  CZYNBaseLLD* other = nullptr;
  std::thread([&] { second = list.LockScannerClass(handle, &other); }).join();
  EXPECT_EQ(second, 0x8008u);
  EXPECT_EQ(other, nullptr);

  EXPECT_EQ(list.UnlockScannerClass(first), 0u);
  std::thread([&] { second = list.LockScannerClass(handle, &other); }).join();
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(other, first);
}

// A closed handle stays unknown, also after a new object took the freed
// memory: handles are never reused.
TEST(DeviceList, StaleHandleNeverNamesANewerObject) {
  CLLDDeviceList list;
  const uint64_t stale = list.Add(std::make_unique<Listed>());
  CZYNBaseLLD* driver = nullptr;
  ASSERT_EQ(list.LockScannerClass(stale, &driver), 0u);
  list.Unlink(driver).reset();
  EXPECT_EQ(list.UnlockScannerClass(driver), 0x8003u);

  for (int i = 0; i < 8; ++i) {
    const uint64_t fresh = list.Add(std::make_unique<Listed>());
    EXPECT_NE(fresh, stale);
  }
  EXPECT_EQ(list.LockScannerClass(stale, &driver), 0x8003u);
  EXPECT_EQ(driver, nullptr);
  EXPECT_EQ(list.UnlinkAll().size(), 8u);
  EXPECT_EQ(list.Count(), 0u);
}

}  // namespace
