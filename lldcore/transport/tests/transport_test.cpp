// The command transport against the emulator: automatic RequestSense,
// failure codes, refused arguments, the unit-ready loop, the end-of-page
// read and the process-wide command lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "EmulatedScanner.h"

namespace transport_test {
namespace {

using px::emu::Fault;

// Makes the emulator end the given opcode with check condition status and this sense; the fault's
// other fields keep their defaults.
Fault CheckCondition(int opcode, px::emu::Sense sense) {
  Fault f;
  f.kind = Fault::Kind::kCheckCondition;
  f.opcode = opcode;
  f.sense = sense;
  return f;
}

px::emu::Sense MakeSense(uint8_t key, uint8_t asc, uint8_t ascq) {
  px::emu::Sense s;
  s.key = key;
  s.asc = asc;
  s.ascq = ascq;
  return s;
}

// ReserveUnitNew sends 0xE6; the check condition makes the transport send one RequestSense (0xE3)
// by itself and turn its sense into the last error, e.g. "jam" gives 8. The status byte is then
// the RequestSense's own, 0.
TEST_P(TransportPathTest, CheckConditionIsSensedOnceAndBecomesTheSenseCode) {
  struct Row {
    const char* condition;
    uint32_t code;
  } rows[] = {{"nopaper", 7}, {"jam", 8}, {"cover", 4}, {"multifeed", 10}, {"busy", 54}, {"locked", 50}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.condition);
    scanner.device->ArmFault(CheckCondition(0xE6, *px::emu::SenseByName(r.condition)));
    // Counted before the command so OpcodesSince sees only what this row sent.
    const size_t from = scanner.CommandCount();
    EXPECT_FALSE(hx.ReserveUnitNew(0));
    EXPECT_EQ(hx.m_ulLastError, r.code);
    EXPECT_EQ(scanner.OpcodesSince(from), (std::vector<uint8_t>{0xE6, 0xE3}));
    EXPECT_EQ(hx.GetStatusByte(), 0) << "the RequestSense itself ended well";
  }
  // The next command starts clean.
  EXPECT_TRUE(hx.ReleaseUnitNew(0));
  // A success resets m_ulLastError to 0, so the earlier rows' codes do not carry over.
  EXPECT_EQ(hx.m_ulLastError, 0u);
}

// 0x6/0x28/0x00 has no table row, yet the command must fail with the unknown-error code rather
// than report 0.
TEST_P(TransportPathTest, UnitAttentionWithoutATableRowIsAFailureCode) {
  scanner.device->ArmFault(CheckCondition(0xE6, MakeSense(0x6, 0x28, 0x00)));
  EXPECT_FALSE(hx.ReserveUnitNew(0));
  EXPECT_NE(hx.m_ulLastError, 0u);
  EXPECT_EQ(hx.m_ulLastError, kHexlorUnknownError);
}

TEST_P(TransportPathTest, ACheckConditionOfThePreviousCommandStartsNoRequestSense) {
  // A check condition whose RequestSense gets no answer leaves "check
  // condition" as the last status the scanner sent.
  hx.m_ulCommandTimeout = 1000;
  scanner.device->ArmFault(CheckCondition(0xE6, *px::emu::SenseByName("busy")));
  Fault silent;
  silent.kind = Fault::Kind::kNoAnswer;
  silent.opcode = 0xE3;
  scanner.device->ArmFault(silent);
  EXPECT_FALSE(hx.ReserveUnitNew(0));
  EXPECT_EQ(hx.m_ulLastError, kHexlorTimeoutExpired) << "the failed RequestSense's own code";

  // The next command fails before its status phase: that is a time-out of
  // its own, not a reason to ask for sense data.
  silent.opcode = 0xE7;
  scanner.device->ArmFault(silent);
  const size_t from = scanner.CommandCount();
  EXPECT_FALSE(hx.ReleaseUnitNew(0));
  EXPECT_EQ(hx.m_ulLastError, kHexlorTimeoutExpired);
  EXPECT_EQ(scanner.OpcodesSince(from), std::vector<uint8_t>{0xE7});
}

// Opcode 0xA8 asking for 16 bytes in with no buffer, and a 13-byte command block, are both refused
// before CommandCount moves.
TEST_P(TransportPathTest, DataPhaseArgumentsAreCheckedBeforeAnythingIsSent) {
  const BYTE block[12] = {0xA8, 0, 0, 0, 0x60, 0, 0, 0, 0, 0, 0x10, 0};
  const size_t from = scanner.CommandCount();
  EXPECT_FALSE(hx.DoSCSICommand(block, sizeof block, nullptr, 16, CScannerBase::kDataIn));
  EXPECT_EQ(hx.m_ulLastError, kHexlorWrongParameter);
  const BYTE longBlock[13] = {};
  EXPECT_FALSE(hx.DoSCSICommand(longBlock, sizeof longBlock, nullptr, 0, CScannerBase::kNoData));
  EXPECT_EQ(scanner.CommandCount(), from) << "refused commands never reach the scanner";

  // A zero length with a buffer is a command without data phase.
  const BYTE reserve[12] = {0xE6};
  BYTE unused[4];
  EXPECT_TRUE(hx.DoSCSICommand(reserve, sizeof reserve, unused, 0, CScannerBase::kDataIn));
  EXPECT_EQ(scanner.OpcodesSince(from), std::vector<uint8_t>{0xE6});
}

// A standing busy condition fails every attempt: exactly ten 0xE3 commands go out, the last code,
// 54, is returned, and the command time-out ends at its default. Once the condition is cleared,
// the next wait returns 0.
TEST_P(TransportPathTest, WaitForUnitReadyTriesTenTimesThenGivesTheLastCode) {
  scanner.device->SetStandingCondition(px::emu::SenseByName("busy"));
  const size_t from = scanner.CommandCount();
  EXPECT_EQ(hx.WaitForUnitReady(), 54u);
  EXPECT_EQ(scanner.OpcodesSince(from), std::vector<uint8_t>(10, 0xE3));
  EXPECT_EQ(hx.m_ulCommandTimeout, CHexlorInterface::kDefaultCommandTimeout);

  scanner.device->SetStandingCondition(std::nullopt);
  EXPECT_EQ(hx.WaitForUnitReady(), 0u);
}

// An unanswered first 0xE3 ends the loop after one command with the time-out code instead of ten
// tries, and the caller's 7000 comes back afterwards.
TEST_P(TransportPathTest, WaitForUnitReadyStopsAtATimeOut) {
  Fault silent;
  silent.kind = Fault::Kind::kNoAnswer;
  silent.opcode = 0xE3;
  scanner.device->ArmFault(silent);
  hx.m_ulCommandTimeout = 7000;
  const size_t from = scanner.CommandCount();
  EXPECT_EQ(hx.WaitForUnitReady(), kHexlorTimeoutExpired);
  EXPECT_EQ(scanner.OpcodesSince(from).size(), 1u);
  EXPECT_EQ(hx.m_ulCommandTimeout, 7000u) << "the caller's time-out is restored";
}

// Key 0x23 is key 3 plus the 0x20 bit, with ASC/ASCQ 0x80/0x04, the long-document sense. With 1000
// bytes asked and a residue of 100, residue arithmetic alone would give 900; count must be the 1
// byte transferred. vendorA to vendorC come back through a, b and c.
TEST_P(TransportPathTest, EndOfPageReadReportsNoMoreThanArrived) {
  // The scanner ends the side early: one byte arrives, the sense claims a
  // residue of 100 out of the 1000 asked for.
  px::emu::Sense eop = MakeSense(0x20 | 0x3, 0x80, 0x04);
  eop.information = 100;
  eop.vendorA = 0x000A28;
  eop.vendorB = 0x000DB4;
  eop.vendorC = 7;
  // endOfPage goes in false, then true, and comes out true both times; count starts at 12345 so a
  // count left unwritten would show.
  for (bool flagIn : {false, true}) {
    SCOPED_TRACE(flagIn);
    scanner.device->ArmFault(CheckCondition(0xA8, eop));
    std::vector<BYTE> buffer(1000, 0xEE);
    DWORD count = 12345, a = 0, b = 0, c = 0, transferred = 0;
    bool endOfPage = flagIn;
    ASSERT_TRUE(hx.ReadImageData(buffer.data(), 1000, &count, &endOfPage, &a, &b, &c, &transferred));
    EXPECT_TRUE(endOfPage);
    EXPECT_EQ(transferred, 1u);
    EXPECT_EQ(count, 1u) << "the residue arithmetic may not claim bytes that never came";
    EXPECT_EQ(a, 0x000A28u);
    EXPECT_EQ(b, 0x000DB4u);
    EXPECT_EQ(c, 7u);
  }
}

// A jam during the read fails the call with code 8, zeroes count and leaves endOfPage false; the
// optional outputs may be null.
TEST_P(TransportPathTest, OtherReadFailuresAreNotAnEndOfPage) {
  scanner.device->ArmFault(CheckCondition(0xA8, *px::emu::SenseByName("jam")));
  std::vector<BYTE> buffer(64);
  DWORD count = 99;
  bool endOfPage = false;
  EXPECT_FALSE(hx.ReadImageData(buffer.data(), 64, &count, &endOfPage, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(endOfPage);
  EXPECT_EQ(hx.m_ulLastError, 8u);
}

// A second handle on the same path is bound to its own interface with the first's inquiry data.
// Two threads each run 50 lamp reads and reservations; zero failures and zero emulator protocol
// violations show that the process-wide lock keeps the phases of different commands apart.
TEST_P(TransportPathTest, TwoInterfacesOnTwoHandlesNeverInterleaveTheirPhases) {
  CUSBDevice usb2;
  usb2.SetUniqueName(scanner.path);
  ASSERT_TRUE(usb2.Open());
  CHexlorInterface hx2;
  ASSERT_TRUE(hx2.SetDevice(&usb2, &hx.m_Inquiry, 0));
  std::atomic<int> failures{0};
  auto worker = [&failures](CHexlorInterface* h) {
    for (int i = 0; i < 50; ++i) {
      BYTE lamp = 0;
      if (!h->ReadLampStatusNew(&lamp) || !h->ReserveUnitNew(0)) ++failures;
    }
  };
  std::thread t1(worker, &hx), t2(worker, &hx2);
  t1.join();
  t2.join();
  usb2.Close();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(scanner.device->ProtocolViolations(), 0u);
}

// An interface without a device fails with kHexlorCannotConnect, and SetDevice refuses a plain
// CDevice.
TEST_P(TransportPathTest, NotBoundMeansCannotConnect) {
  CHexlorInterface unbound;
  EXPECT_FALSE(unbound.ReserveUnitNew(0));
  EXPECT_EQ(unbound.m_ulLastError, kHexlorCannotConnect);
  CDevice plain;
  EXPECT_FALSE(unbound.SetDevice(&plain, nullptr, 0)) << "only a usbscan device can carry commands";
}

}  // namespace
}  // namespace transport_test
