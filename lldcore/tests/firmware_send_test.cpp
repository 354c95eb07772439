// The firmware transfer against the emulated scanner, which checks every
// checksum record against the part before it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "EmulatedScanner.h"
#include "FirmwareImage.h"

namespace {

using transport_test::TransportTest;

// Each byte is i * 7 cut to a byte, and the master text is then placed at offset 8, where the
// identification check expects it.
std::vector<BYTE> MasterPart(size_t size) {
  std::vector<BYTE> p(size);
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<BYTE>(i * 7);
  std::memcpy(p.data() + 8, "master firmware", 15);
  return p;
}

// A good master part goes out as exactly two commands, and afterwards the handle's command timeout
// equals its value from before the call.
TEST_F(TransportTest, FirmwarePartAndChecksumAccepted) {
  auto master = MasterPart(4096);
  const size_t before = scanner.CommandCount();
  const DWORD timeout = hx.m_ulCommandTimeout;
  const wchar_t* failure = nullptr;
  EXPECT_EQ(SendFirmwareBuffers(hx, true, master.data(), master.size(), nullptr, 0, 120000, &failure),
            0u);
  EXPECT_EQ(failure, nullptr);
  EXPECT_EQ(scanner.device->FlashPartsAccepted(), 1u);
  EXPECT_EQ(scanner.CommandCount() - before, 2u);  // the part, then its record
  EXPECT_EQ(hx.m_ulCommandTimeout, timeout);
}

TEST_F(TransportTest, FirmwareTransferFailingMidWay) {
  auto master = MasterPart(4096);
  // The device refuses the second transfer, the checksum record.
  px::emu::Fault fault;
  // nth = 2 fails the second command, the checksum record. The part sent before it is then not
  // counted as accepted.
  fault.nth = 2;
  fault.sense = *px::emu::SenseByName("busy");
  scanner.device->ArmFault(fault);
  const DWORD timeout = hx.m_ulCommandTimeout;
  const wchar_t* failure = nullptr;
  const DWORD code =
      SendFirmwareBuffers(hx, true, master.data(), master.size(), nullptr, 0, 120000, &failure);
  EXPECT_NE(code, 0u);
  // The returned code is also left in hx.m_ulLastError, and the failure text keeps its %d format
  // field.
  EXPECT_EQ(code, hx.m_ulLastError);
  ASSERT_NE(failure, nullptr);
  EXPECT_STREQ(failure, L"WriteFirmware failed because SendFlashRAM(MasterBuffer2) failed with %d");
  EXPECT_EQ(scanner.device->FlashPartsAccepted(), 0u);
  EXPECT_EQ(hx.m_ulCommandTimeout, timeout);
}

}  // namespace
