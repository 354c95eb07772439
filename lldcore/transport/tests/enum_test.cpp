// Which device paths the enumeration keeps.
#include <gtest/gtest.h>

#include "CScannerEnum.h"
#include "EmulatedScanner.h"
#include "model/px480n.h"

namespace transport_test {
namespace {

// Each row sets the ids on a fresh enumerator and asks about one path. An exact vendor and product
// must appear as lowercase vid_ and pid_ text, so the uppercase form of the same path is rejected.
// Product 0xFFFF accepts any product of the vendor, while vendor 0xFFFF matches nothing, even with
// the right product.
TEST(CScannerEnum, VendorAndProductMatchingRules) {
  const std::wstring ours = L"\\\\?\\usb#vid_2ca7&pid_480e#QP1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
  const std::wstring sibling = L"\\\\?\\usb#vid_2ca7&pid_0001#QP2#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
  const std::wstring foreign = L"\\\\?\\usb#vid_04a9&pid_480e#X#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
  const std::wstring upper = L"\\\\?\\USB#VID_2CA7&PID_480E#QP1#{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
  struct Row {
    DWORD vid, pid;
    // A reference to one of the strings above, which outlive the table.
    const std::wstring& path;
    bool wanted;
  } rows[] = {
      {0x2CA7, 0x480E, ours, true},      {0x2CA7, 0x480E, sibling, false},
      {0x2CA7, 0x480E, foreign, false},  {0x2CA7, 0x480E, upper, false},
      {0x2CA7, 0xFFFF, ours, true},      {0x2CA7, 0xFFFF, sibling, true},
      {0x2CA7, 0xFFFF, foreign, false},  {0xFFFF, 0x480E, ours, false},
      {0xFFFF, 0xFFFF, ours, false},     {0x04A9, 0x480E, foreign, true},
  };
  for (const Row& r : rows) {
    CScannerEnum e;
    e.SetVendorId(r.vid);
    e.SetProductId(r.pid);
    EXPECT_EQ(e.IsWantedDevice(r.path), r.wanted) << std::hex << r.vid << " " << r.pid;
  }
}

// With nothing plugged in, FindScanners returns false and leaves the list empty. The second
// scanner differs only in its serial and is plugged without an announce, yet it is still found and
// listed after the fixture's scanner. A foreign vendor with any product finds neither.
TEST(CScannerEnum, FindsEveryPresentScannerOfTheModelInOrder) {
  {
    CScannerEnum none;
    none.SetVendorId(px::model::kVendorId);
    none.SetProductId(px::model::kProductId);
    EXPECT_FALSE(none.FindScanners()) << "nothing plugged in";
    EXPECT_TRUE(none.GetScanners().empty());
  }
  EmulatedScanner first;
  px::emu::Px480nOptions second;
  second.serial = "QP480N0000002";
  auto other = std::make_shared<px::emu::Px480nDevice>(second);
  const std::wstring otherPath = first.harness.Plug(other, /*announce=*/false).widePath;

  CScannerEnum e;
  e.SetVendorId(px::model::kVendorId);
  e.SetProductId(px::model::kProductId);
  ASSERT_TRUE(e.FindScanners());
  ASSERT_EQ(e.GetScanners().size(), 2u);
  EXPECT_EQ(e.GetScanners()[0], first.path);
  EXPECT_EQ(e.GetScanners()[1], otherPath);

  CScannerEnum foreign;
  foreign.SetVendorId(0x04A9);
  foreign.SetProductId(CScannerEnum::kAnyId);
  EXPECT_FALSE(foreign.FindScanners());
}

}  // namespace
}  // namespace transport_test
