// Firmware writing through Control against the emulated scanner, which
// checks every checksum record against the part before it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CScannerLLD.h"
#include "LLDScannerFixture.h"

namespace {

using lldtest::CallControl;
using lldtest::ControlCall;

// The single master part fills the whole image, so the Size in kGoodDescription equals this.
constexpr size_t kImageSize = 4096;
constexpr wchar_t kGoodDescription[] = L"<Firmware><Master Size=\"4096\" Offset=\"0\"/></Firmware>";

// Each byte is i * 13 + 5 cut to a byte, and the master text goes at offset 8.
std::vector<BYTE> MasterImage() {
  std::vector<BYTE> image(kImageSize);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<BYTE>(i * 13 + 5);
  std::memcpy(image.data() + 8, "master firmware", 15);
  return image;
}

// Sends the image and description through Control with LLD_CC_WRITE_FIRMWARE and returns the
// call's result.
ControlCall WriteFirmware(uint64_t handle, const std::vector<BYTE>& image,
                          const wchar_t* description) {
  return CallControl(handle, LLD_CC_WRITE_FIRMWARE, description, false, image.data(),
                     image.size());
}

class FirmwareTest : public lldtest::ScannerFixture {
 protected:
  // The flash commands the scanner received: a part and its checksum
  // record each.
  size_t FlashCommands() const {
    size_t count = 0;
    // Only log records with data type 0x86 are counted.
    for (const px::emu::CommandRecord& record : m_device->CommandLog()) count += record.dataType == 0x86 ? 1 : 0;
    return count;
  }
};

// A refused row must leave the command log the same length, so every check of the description and
// the image runs before the first command is sent. Each accepted row adds one accepted part and
// two flash commands.
TEST_F(FirmwareTest, ImageWrittenOrRefusedBeforeAnythingIsSent) {
  const uint64_t handle = OpenLocked();
  std::vector<BYTE> badText = MasterImage();
  badText[12] = 'X';  // "mastXr firmware"
  struct Row {
    const char* what;
    const wchar_t* description;
    bool badText;
    LLDError error;
  };
  // 4294971392 is 2^32 + 4096 and matches the image size only in its low 32 bits, so refusing it
  // shows the size is compared in full. 9223372036854775807 is the largest number the parser
  // accepts, so that row gets past parsing and is refused later.
  const Row rows[] = {
      {"one master part", kGoodDescription, false, 0},
      {"a slave part is not looked at on this model",
       L"<Firmware><Master Size=\"4096\" Offset=\"0\"/><Slave Size=\"x\"/></Firmware>", false, 0},
      {"sizes short of the image", L"<Firmware><Master Size=\"4000\" Offset=\"0\"/></Firmware>",
       false, 0x8006},
      {"part of 32 bytes", L"<Firmware><Master Size=\"32\" Offset=\"0\"/></Firmware>", false,
       0x8006},
      {"offset beyond 64 bits",
       L"<Firmware><Master Size=\"4096\" Offset=\"18446744073709551616\"/></Firmware>", false,
       0x8006},
      {"offset that wraps the end of the part",
       L"<Firmware><Master Size=\"4096\" Offset=\"9223372036854775807\"/></Firmware>", false,
       0x8006},
      {"size that is the image size in its low 32 bits",
       L"<Firmware><Master Size=\"4294971392\" Offset=\"0\"/></Firmware>", false, 0x8006},
      {"negative offset", L"<Firmware><Master Size=\"4096\" Offset=\"-1\"/></Firmware>", false,
       0x8006},
      {"no offset", L"<Firmware><Master Size=\"4096\"/></Firmware>", false, 0x8006},
      {"no master", L"<Firmware><Slave Size=\"4096\" Offset=\"0\"/></Firmware>", false, 0x8006},
      {"not XML", L"<Firmware><Master", false, 0x8006},
      {"master text wrong in one letter", kGoodDescription, true, 0x8006},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Counts are taken before each row so that each row is judged only by its own effect.
    const uint32_t accepted = m_device->FlashPartsAccepted();
    const size_t commands = m_device->CommandLog().size();
    const size_t flash = FlashCommands();
    // Each row gets a fresh image unless it asks for the one with the wrong letter.
    ControlCall call = WriteFirmware(handle, row.badText ? badText : MasterImage(), row.description);
    EXPECT_EQ(call.error, row.error);
    if (row.error == 0) {
      EXPECT_TRUE(call.ok);
      EXPECT_EQ(m_device->FlashPartsAccepted(), accepted + 1);
      EXPECT_EQ(FlashCommands(), flash + 2);  // the part, then its record
    } else {
      // A refused write sends no command at all.
      EXPECT_EQ(m_device->CommandLog().size(), commands);
    }
  }
  EXPECT_TRUE(CallControl(handle, LLD_CC_CLOSE).ok);
}

// A part that brings a revision: the writing handle reports it at once, and
// another handle opened before the write shows it in its next information.
TEST_F(FirmwareTest, TheWrittenRevisionIsTheVersionReported) {
  // other opens without the lock, before the write, and reads its version first.
  const uint64_t other = Open();
  const std::wstring before = CallControl(other, LLD_CC_GET_FIRMWARE_VERSION).out;
  std::vector<BYTE> image = MasterImage();
  // The eight bytes at offset 24 carry the revision that the writing handle reports after the
  // write.
  std::memcpy(image.data() + 24, "rev:9.87", 8);
  const uint64_t writer = OpenLocked();
  ASSERT_TRUE(WriteFirmware(writer, image, kGoodDescription).ok);
  EXPECT_EQ(CallControl(writer, LLD_CC_GET_FIRMWARE_VERSION).out, L"9.87");
  EXPECT_NE(before, L"9.87");
  // The other handle keeps its old version until its next information call.
  EXPECT_EQ(CallControl(other, LLD_CC_GET_FIRMWARE_VERSION).out, before);
  EXPECT_TRUE(CallControl(writer, LLD_CC_UNLOCK).ok);

  // After the writer unlocks, LLD_CC_INFO on the other handle shows the new version, and its
  // version query then returns it too.
  const ControlCall info = CallControl(other, LLD_CC_INFO);
  ASSERT_TRUE(info.ok) << info.error;
  EXPECT_NE(info.out.find(L"<FirmwareVersion><![CDATA[9.87]]></FirmwareVersion>"), std::wstring::npos)
      << px::WideToUtf8(info.out);
  EXPECT_EQ(CallControl(other, LLD_CC_GET_FIRMWARE_VERSION).out, L"9.87");
  EXPECT_TRUE(CallControl(writer, LLD_CC_CLOSE).ok);
  EXPECT_TRUE(CallControl(other, LLD_CC_CLOSE).ok);
}

TEST_F(FirmwareTest, OnlyTheHandleThatHoldsTheScannerWrites) {
  const uint64_t handle = Open();
  // A handle opened without the lock is refused with 0x8007, and no part reaches the device.
  EXPECT_EQ(WriteFirmware(handle, MasterImage(), kGoodDescription).error, 0x8007u);
  EXPECT_EQ(m_device->FlashPartsAccepted(), 0u);
  EXPECT_TRUE(CallControl(handle, LLD_CC_CLOSE).ok);
}

TEST_F(FirmwareTest, TransferFailingMidWay) {
  const uint64_t handle = OpenLocked();
  // The scanner refuses the checksum record after taking the part.
  px::emu::Fault fault;
  fault.nth = 2;
  fault.sense = *px::emu::SenseByName("busy");
  m_device->ArmFault(fault);
  ControlCall failed = WriteFirmware(handle, MasterImage(), kGoodDescription);
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.error, 0u);
  // The device's own error comes back, below 0x8000, rather than one of this layer's codes.
  EXPECT_LT(failed.error, 0x8000u) << "the device's own error";
  EXPECT_EQ(m_device->FlashPartsAccepted(), 0u);

  // Nothing more is tried by itself; the caller's next attempt goes through.
  ControlCall again = WriteFirmware(handle, MasterImage(), kGoodDescription);
  EXPECT_TRUE(again.ok) << again.error;
  EXPECT_EQ(m_device->FlashPartsAccepted(), 1u);
  EXPECT_TRUE(CallControl(handle, LLD_CC_CLOSE).ok);
}

// A model whose firmware has a slave part beside the master.
class TwoPartScanner : public CScannerLLD {
 public:
  explicit TwoPartScanner(const std::wstring& path) : CScannerLLD(path) {
    // With m_wSlaveFirmwareId set to 130, this model requires a slave part in the description and
    // refuses one that has only a master.
    m_wSlaveFirmwareId = 130;
  }
};

TEST_F(FirmwareTest, MasterAndSlaveParts) {
  // The driver object is used directly instead of through Control, opened and then locked with a
  // timeout of 1000.
  TwoPartScanner scanner(m_path);
  ASSERT_EQ(scanner.OpenScanner(), 0u);
  DWORD timeout = 1000;
  ASSERT_EQ(scanner.LockScanner(&timeout, sizeof(timeout)), 0u);

  // The slave part first in the image, the master after it.
  constexpr size_t kSlaveSize = 1000;
  std::vector<BYTE> image(kSlaveSize);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<BYTE>(i * 3);
  const std::vector<BYTE> master = MasterImage();
  // The slave's first six bytes are copied from the master so both carry the same id, and the
  // slave text goes at offset 8.
  std::memcpy(image.data(), master.data(), 6);
  std::memcpy(image.data() + 8, "slave firmware", 14);
  image.insert(image.end(), master.begin(), master.end());
  CComBSTR description(L"<Firmware><Master Size=\"4096\" Offset=\"1000\"/>"
                       L"<Slave Size=\"1000\" Offset=\"0\"/></Firmware>");

  // Two parts are accepted in four flash commands, each part followed by its own record.
  EXPECT_EQ(scanner.WriteFirmware(image.data(), image.size(), description), 0u);
  EXPECT_EQ(m_device->FlashPartsAccepted(), 2u);
  EXPECT_EQ(FlashCommands(), 4u);
  const size_t commands = m_device->CommandLog().size();

  // Parts of two different images are refused.
  image[0] ^= 0xFF;
  EXPECT_EQ(scanner.WriteFirmware(image.data(), image.size(), description), 0x8006u);
  // So is a description without the slave part.
  CComBSTR masterOnly(L"<Firmware><Master Size=\"4096\" Offset=\"1000\"/></Firmware>");
  EXPECT_EQ(scanner.WriteFirmware(image.data(), image.size(), masterOnly), 0x8006u);
  // Neither refused write sent a command.
  EXPECT_EQ(m_device->CommandLog().size(), commands);
}

// A build whose model may update its firmware, with the test program
// carrying a default master part.
class UpdatableScanner : public CScannerLLD {
 public:
  using CScannerLLD::CScannerLLD;
  // Lets this build write default firmware.
  bool CanUpdateFirmware() override { return true; }
};

TEST_F(FirmwareTest, DefaultFirmware) {
  // This model never updates its firmware by itself.
  const uint64_t handle = OpenLocked();
  // Through Control, the unmodified model answers 0x800A.
  EXPECT_EQ(CallControl(handle, LLD_CC_WRITE_DEFAULT_FIRMWARE, nullptr, false).error, 0x800Au);
  EXPECT_TRUE(CallControl(handle, LLD_CC_CLOSE).ok);

  UpdatableScanner scanner(m_path);
  ASSERT_EQ(scanner.OpenScanner(), 0u);
  // Without the lock the default write is refused with 0x8007, like any write; once locked it
  // sends one master part.
  EXPECT_EQ(scanner.WriteDefaultFirmware(), 0x8007u);
  EXPECT_EQ(m_device->FlashPartsAccepted(), 0u);
  DWORD timeout = 1000;
  ASSERT_EQ(scanner.LockScanner(&timeout, sizeof(timeout)), 0u);
  EXPECT_EQ(scanner.WriteDefaultFirmware(), 0u);
  EXPECT_EQ(m_device->FlashPartsAccepted(), 1u);
}

}  // namespace
