// The TWAIN session against a scripted data source: the module's DS_Entry
// hands each triplet to ScriptedSource::Handle (ScriptedSource.h), which
// answers from the test's script and logs what it was sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedSource.h"
#include "TwainSession.h"
#include "platform/environment.h"
#include "platform/globalmem.h"
#include "platform/module.h"
#include "platform/sync.h"
#include "platform/textconv.h"

namespace {

// One whole unit in the 16.16 fixed numbers read and written below.
constexpr int64_t kOne = 65536;

// The identity each session registers: version 5.1, protocol 2.2, manufacturer set and DF_APP2
// among the supported groups.
TW_IDENTITY AppIdentity() {
  TW_IDENTITY app{};
  app.Version.MajorNum = 5;
  app.Version.MinorNum = 1;
  app.ProtocolMajor = 2;
  app.ProtocolMinor = 2;
  app.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_APP2;
  std::strcpy(app.Manufacturer, "Tolvane");
  std::memset(app.ProductName, 'K', sizeof(app.ProductName));  // unterminated on purpose
  return app;
}

const std::wstring kSourcePath = px::Utf8ToWide(BTNHAL_SCRIPTED_DS);

// Its source is the one scripted and read by every test of this fixture except OpenAndItsRefusals,
// whose rows build their own.
class TwainSessionTest : public ::testing::Test {
 protected:
  // Brings the session to a TWAIN state; false when it could not.
  bool ReachState(TwainSession& s, int state) {
    // Each state is reached through all the ones below it: 3 registers the identity under number
    // 1, 4 opens the module, 5 enables without an event, 6 comes from a transfer-ready notice
    // rather than a triplet, and 7 from one memory block answered TWRC_XFERDONE.
    if (state >= 3 && s.SetAppIdentity(AppIdentity(), 1) != 0) return false;
    if (state >= 4 && s.OpenDataSource(kSourcePath.c_str()) != 0) return false;
    if (state >= 5 && s.EnableDataSource(nullptr) != 0) return false;
    if (state >= 6) s.Notify(MSG_XFERREADY);
    if (state >= 7) {
      // The test's script is set aside and put back, so a script installed before ReachState
      // survives the climb to state 7.
      auto old = std::move(source.script);
      source.script = [](const Triplet& t, TW_MEMREF) -> std::optional<TW_UINT16> {
        if (t.dat == DAT_IMAGEMEMXFER) return TWRC_XFERDONE;
        return std::nullopt;
      };
      TW_IMAGEMEMXFER xfer{};
      s.TransferMemoryBlock(&xfer);
      source.script = std::move(old);
    }
    // Clearing the log leaves only what the test itself sends; for state 2 this and the state
    // check are all that happens.
    source.log.clear();
    return s.State() == state;
  }

  ScriptedSource source;
};

TEST_F(TwainSessionTest, EachOperationSendsItsTripletOnlyInItsStates) {
  // A zero response table for the two response setters; static, so the capture-less lambdas can
  // use it.
  static TW_ELEMENT8 table[256];
  // states lists where op must send its triplet; in every other state from 2 to 7 it must return
  // kTwainSeqError and send nothing.
  struct Row {
    const char* name;
    std::set<int> states;
    Triplet triplet;
    std::function<TW_UINT32(TwainSession&)> op;
  } rows[] = {
      {"CloseDataSource", {4, 5, 6, 7}, {DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS}, [](TwainSession& s) { return s.CloseDataSource(); }},
      {"EnableDataSource", {4}, {DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS}, [](TwainSession& s) { return s.EnableDataSource(nullptr); }},
      {"DisableDataSource", {5, 6, 7}, {DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS}, [](TwainSession& s) { return s.DisableDataSource(); }},
      {"ProcessEvent", {5, 6, 7}, {DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT}, [](TwainSession& s) { MSG m{}; bool b; TW_UINT16 w; return s.ProcessEvent(&m, &b, &w); }},
      {"GetSetupMemXfer", {4, 5, 6}, {DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET}, [](TwainSession& s) { TW_SETUPMEMXFER x; return s.GetSetupMemXfer(&x); }},
      {"GetImageInfo", {6, 7}, {DG_IMAGE, DAT_IMAGEINFO, MSG_GET}, [](TwainSession& s) { TW_IMAGEINFO x; return s.GetImageInfo(&x); }},
      {"GetPageInfo", {6, 7}, {DG_IMAGE, PXDS_DAT_PAGEINFO, MSG_GET}, [](TwainSession& s) { PXDS_PAGEINFO p{}; return s.GetPageInfo(&p); }},
      {"TransferMemoryBlock", {6, 7}, {DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET}, [](TwainSession& s) { TW_IMAGEMEMXFER x{}; return s.TransferMemoryBlock(&x); }},
      {"EndTransfer", {5, 6, 7}, {DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER}, [](TwainSession& s) { bool m; TW_UINT32 e; return s.EndTransfer(&m, &e); }},
      {"ResetTransfers", {5, 6, 7}, {DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET}, [](TwainSession& s) { return s.ResetTransfers(); }},
      {"SetCustomDsData", {4}, {DG_CONTROL, DAT_CUSTOMDSDATA, MSG_SET}, [](TwainSession& s) { return s.SetCustomDsData(0, nullptr); }},
      {"SetGrayResponse", {4}, {DG_IMAGE, DAT_GRAYRESPONSE, MSG_SET}, [](TwainSession& s) { return s.SetGrayResponse(table); }},
      {"SetRgbResponse", {4}, {DG_IMAGE, DAT_RGBRESPONSE, MSG_SET}, [](TwainSession& s) { return s.SetRgbResponse(table); }},
      {"SetImageLayout", {4}, {DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET}, [](TwainSession& s) { return s.SetImageLayout(TW_IMAGELAYOUT{}); }},
      {"GetImageLayout", {4, 5, 6}, {DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET}, [](TwainSession& s) { TW_IMAGELAYOUT l; return s.GetImageLayout(&l); }},
      {"SendUserInterfaceMessage", {4, 5, 6, 7}, {DG_CONTROL, DAT_USERINTERFACE, PXDS_MSG_DOUBLEFEEDRESPONSE}, [](TwainSession& s) { return s.SendUserInterfaceMessage(PXDS_MSG_DOUBLEFEEDRESPONSE, 1); }},
      {"SetCapability", {4}, {DG_CONTROL, DAT_CAPABILITY, MSG_SET}, [](TwainSession& s) { return s.SetCapability(CAP_DUPLEXENABLED, TWTY_BOOL, TWON_ONEVALUE, false, TwainValue(1)); }},
      {"GetCapability", {4, 5, 6, 7}, {DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT}, [](TwainSession& s) { TW_UINT16 t; TwainValue v; return s.GetCapability(ICAP_UNITS, &t, &v); }},
      {"GetCapabilityValues", {4, 5, 6, 7}, {DG_CONTROL, DAT_CAPABILITY, MSG_GET}, [](TwainSession& s) { std::vector<TwainValue> l; TW_UINT16 t; return s.GetCapabilityValues(ICAP_UNITS, &l, &t); }},
      {"GetSourceNames", {4, 5, 6, 7}, {DG_CONTROL, DAT_CAPABILITY, MSG_GET}, [](TwainSession& s) { std::vector<std::string> l; return s.GetSourceNames(&l); }},
      {"SetStringCapability", {4}, {DG_CONTROL, DAT_CAPABILITY, MSG_SET}, [](TwainSession& s) { return s.SetStringCapability(ICAP_HALFTONES, "Bayer", TWTY_STR32); }},
  };
  // 21 operations in six states each, on a fresh session per case so no operation's state change
  // reaches the next.
  for (const auto& row : rows) {
    for (int state = 2; state <= 7; ++state) {
      SCOPED_TRACE(std::string(row.name) + " in state " + std::to_string(state));
      TwainSession s;
      ASSERT_TRUE(ReachState(s, state));
      TW_UINT32 result = row.op(s);
      if (row.states.count(state)) {
        // Only the first triplet is compared; what the operation sends after it is not checked.
        ASSERT_FALSE(source.log.empty());
        EXPECT_EQ(source.log.front(), row.triplet) << Describe(source.log.front());
      } else {
        EXPECT_EQ(result, kTwainSeqError);
        // gtest builds the message only when the expectation fails, that is when the log is not
        // empty, so front() is never read from an empty log.
        EXPECT_TRUE(source.log.empty()) << Describe(source.log.front());
      }
      // Sessions from state 4 up close their source before the next case starts.
      if (s.State() >= 4) s.CloseDataSource();
    }
  }
}

TEST_F(TwainSessionTest, StateMovesWithTheTriplets) {
  TwainSession s;
  ASSERT_TRUE(ReachState(s, 4));
  HANDLE event = nullptr;
  // Given a place for it, EnableDataSource hands back the session's transfer event.
  ASSERT_EQ(s.EnableDataSource(&event), 0u);
  EXPECT_EQ(event, s.TransferEvent());
  EXPECT_EQ(s.State(), 5);
  s.Notify(MSG_XFERREADY);
  EXPECT_EQ(s.State(), 6);
  // The transfer-ready notice both moves the state to 6 and signals that event.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  // More pages: back to 6; the last: 5.
  source.script = [](const Triplet& t, TW_MEMREF data) -> std::optional<TW_UINT16> {
    if (t.dat == DAT_PENDINGXFERS && t.msg == MSG_ENDXFER) {
      // Static, so the first ENDXFER answers one more pending page and every later one none.
      static int calls = 0;
      auto* p = static_cast<TW_PENDINGXFERS*>(data);
      // Count 1 keeps the session in 6 and sets more; 0 drops it to 5; EOJ 7 is passed through.
      p->Count = ++calls == 1 ? 1 : 0;
      p->EOJ = 7;
      return TWRC_SUCCESS;
    }
    return std::nullopt;
  };
  bool more = false;
  TW_UINT32 eoj = 0;
  ASSERT_EQ(s.EndTransfer(&more, &eoj), 0u);
  EXPECT_TRUE(more);
  EXPECT_EQ(eoj, 7u);
  EXPECT_EQ(s.State(), 6);
  ASSERT_EQ(s.EndTransfer(&more, &eoj), 0u);
  EXPECT_FALSE(more);
  EXPECT_EQ(s.State(), 5);
  ASSERT_EQ(s.DisableDataSource(), 0u);
  EXPECT_EQ(s.State(), 4);
  // A failed enable goes back to 4; a late transfer-ready does not move a
  // disabled source.
  source.script = [this](const Triplet& t, TW_MEMREF) -> std::optional<TW_UINT16> {
    // A refused enable keeps state 4; the result carries the condition in the high 16 bits over
    // TWRC_FAILURE in the low.
    if (t.msg == MSG_ENABLEDS) return source.Fail(TWCC_OPERATIONERROR);
    return std::nullopt;
  };
  EXPECT_EQ(s.EnableDataSource(nullptr), (TW_UINT32{TWCC_OPERATIONERROR} << 16) | TWRC_FAILURE);
  EXPECT_EQ(s.State(), 4);
  // In state 4 the notice moves nothing but is kept as the pending message.
  s.Notify(MSG_XFERREADY);
  EXPECT_EQ(s.State(), 4);
  EXPECT_EQ(s.PendingMessage(), MSG_XFERREADY);
  // An enable with values the source changed is an enable.
  source.script = [this](const Triplet& t, TW_MEMREF) -> std::optional<TW_UINT16> {
    // TWRC_CHECKSTATUS counts as enabled, so the state moves to 5 and the result packs
    // TWCC_BADVALUE over TWRC_CHECKSTATUS.
    if (t.msg != MSG_ENABLEDS) return std::nullopt;
    source.condition = TWCC_BADVALUE;
    return TWRC_CHECKSTATUS;
  };
  EXPECT_EQ(s.EnableDataSource(nullptr), (TW_UINT32{TWCC_BADVALUE} << 16) | TWRC_CHECKSTATUS);
  EXPECT_EQ(s.State(), 5);
  EXPECT_EQ(s.DisableDataSource(), 0u);
  EXPECT_EQ(s.CloseDataSource(), 0u);
  EXPECT_EQ(s.State(), 3);
  // Closing the manager takes the session to 2 and its Number back to 0.
  EXPECT_EQ(s.CloseDsm(), 0u);
  EXPECT_EQ(s.State(), 2);
  EXPECT_EQ(s.Number(), 0u);
}

// rc is what the source returns, cc the condition it reports, statusRc what the status request
// itself returns, expected the packed result; TWCC_PAPERJAM with TWRC_FAILURE packs to 0x140001,
// condition 0x14 in the high half and return code 1 in the low.
TEST_F(TwainSessionTest, PacksTheConditionCode) {
  struct Row {
    const char* name;
    TW_UINT16 rc;
    TW_UINT16 cc;
    TW_UINT16 statusRc;
    TW_UINT32 expected;
  } rows[] = {
      {"success", TWRC_SUCCESS, TWCC_SUCCESS, TWRC_SUCCESS, 0},
      {"failure with a condition", TWRC_FAILURE, TWCC_PAPERJAM, TWRC_SUCCESS, 0x140001},
      {"check status with a condition", TWRC_CHECKSTATUS, TWCC_BADVALUE, TWRC_SUCCESS, 0xA0002},
      {"check status without a condition", TWRC_CHECKSTATUS, TWCC_SUCCESS, TWRC_SUCCESS, 0},
      {"failure without a condition stays a failure", TWRC_FAILURE, TWCC_SUCCESS, TWRC_SUCCESS, TWRC_FAILURE},
      {"the status call fails", TWRC_FAILURE, TWCC_PAPERJAM, TWRC_FAILURE, TWRC_FAILURE},
      {"cancel as it is", TWRC_CANCEL, TWCC_SUCCESS, TWRC_SUCCESS, TWRC_CANCEL},
      {"transfer done as it is", TWRC_XFERDONE, TWCC_SUCCESS, TWRC_SUCCESS, TWRC_XFERDONE},
  };
  TwainSession s;
  ASSERT_TRUE(ReachState(s, 4));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Captures row by reference; the script is replaced before the next row, so it never outlives
    // its row.
    source.script = [&row, this](const Triplet& t, TW_MEMREF) -> std::optional<TW_UINT16> {
      if (t.dat != DAT_USERINTERFACE) return std::nullopt;
      source.condition = row.cc;
      return row.rc;
    };
    // The source's answer to the status request, which decides whether a condition can be packed
    // at all.
    source.statusRc = row.statusRc;
    EXPECT_EQ(s.SendUserInterfaceMessage(PXDS_MSG_RAWFORMAT, 3), row.expected);
  }
  // In state 3 a failure is a sequence error and the source is not asked.
  source.statusRc = TWRC_SUCCESS;
  source.script = [this](const Triplet& t, TW_MEMREF) -> std::optional<TW_UINT16> {
    if (t.msg == MSG_CLOSEDS) return source.Fail(TWCC_BUMMER);
    return std::nullopt;
  };
  // Fail leaves TWCC_BUMMER as the source's condition, yet the result is kTwainSeqError rather
  // than a packed condition.
  EXPECT_EQ(s.CloseDataSource(), kTwainSeqError);
  EXPECT_EQ(source.condition, TWCC_BUMMER);  // never read
}

TEST_F(TwainSessionTest, AnExceptionFromTheSourceIsABummer) {
  TwainSession s;
  ASSERT_TRUE(ReachState(s, 4));
  source.script = [](const Triplet& t, TW_MEMREF) -> std::optional<TW_UINT16> {
    if (t.dat == DAT_USERINTERFACE) throw std::runtime_error("source failed");
    return std::nullopt;
  };
  // An exception from the script comes back as kTwainBummer and leaves the state at 4.
  EXPECT_EQ(s.SendUserInterfaceMessage(PXDS_MSG_DEMOIRE, 0), kTwainBummer);
  EXPECT_EQ(s.State(), 4);
}

TEST_F(TwainSessionTest, OpenAndItsRefusals) {
  // setup scripts the row's own source, expected is the OpenDataSource result and units the unit a
  // successful open settles on, 0 where the open fails.
  struct Row {
    const char* name;
    std::function<void(ScriptedSource&)> setup;
    TW_UINT32 expected;
    TW_UINT16 units;
  } rows[] = {
      {"a plain source opens in inches", [](ScriptedSource&) {}, 0, TWUN_INCHES},
      {"CAP_INDICATORS unsupported still opens", [](ScriptedSource& src) { src.unsupported.insert(CAP_INDICATORS); }, 0, TWUN_INCHES},
      {"no DF_DS2", [](ScriptedSource& src) { src.identity.SupportedGroups = DG_CONTROL | DG_IMAGE; }, kTwainSeqError, 0},
      {"no identity", [](ScriptedSource& src) {
         src.script = [](const Triplet& t, TW_MEMREF) -> std::optional<TW_UINT16> {
           // A throw on the identity request refuses the open with kTwainSeqError.
           if (t.msg == PXDS_MSG_GETIDENTITY) throw std::runtime_error("no");
           return std::nullopt;
         };
       }, kTwainSeqError, 0},
      {"entry point refused", [](ScriptedSource& src) {
         src.script = [](const Triplet& t, TW_MEMREF) -> std::optional<TW_UINT16> {
           return t.dat == DAT_ENTRYPOINT ? std::optional<TW_UINT16>(TWRC_FAILURE) : std::nullopt;
         };
       }, kTwainSeqError, 0},
      {"held by another client", [](ScriptedSource& src) {
         src.script = [&src](const Triplet& t, TW_MEMREF) -> std::optional<TW_UINT16> {
           // 0x40001: the TWCC_MAXCONNECTIONS condition over TWRC_FAILURE, reported as is.
           return t.msg == MSG_OPENDS ? std::optional<TW_UINT16>(src.Fail(TWCC_MAXCONNECTIONS)) : std::nullopt;
         };
       }, 0x40001, 0},
      {"scanner gone", [](ScriptedSource& src) {
         src.script = [&src](const Triplet& t, TW_MEMREF) -> std::optional<TW_UINT16> {
           return t.msg == MSG_OPENDS ? std::optional<TW_UINT16>(src.Fail(TWCC_CHECKDEVICEONLINE)) : std::nullopt;
         };
       }, 0x170001, 0},
      {"indicators read back on", [](ScriptedSource& src) {
         src.script = [](const Triplet& t, TW_MEMREF) -> std::optional<TW_UINT16> {
           // The set succeeds but the source's value stays on, so the read back refuses the open
           // with kTwainBummer.
           if (t.cap == CAP_INDICATORS && t.msg == MSG_SET) return TWRC_SUCCESS;  // but keeps TRUE
           return std::nullopt;
         };
       }, kTwainBummer, 0},
      {"transfer mechanism refused", [](ScriptedSource& src) {
         src.script = [&src](const Triplet& t, TW_MEMREF) -> std::optional<TW_UINT16> {
           if (t.cap == ICAP_XFERMECH && t.msg == MSG_SET) return src.Fail(TWCC_BADVALUE);
           return std::nullopt;
         };
       }, kTwainBadValue, 0},
      {"inches refused, centimetres offered after pixels", [](ScriptedSource& src) {
         src.script = [&src](const Triplet& t, TW_MEMREF data) -> std::optional<TW_UINT16> {
           if (t.cap != ICAP_UNITS) return std::nullopt;
           // Inches refused, pixels and centimetres offered: the session settles on centimetres,
           // skipping pixels.
           if (t.msg == MSG_SET && Starts(t.container, OneValue(TWTY_UINT16, TWUN_INCHES))) return src.Fail(TWCC_BADVALUE);
           if (t.msg == MSG_GET) {
             auto* cap = static_cast<TW_CAPABILITY*>(data);
             cap->ConType = TWON_ENUMERATION;
             cap->hContainer = src.Hand(List(TWON_ENUMERATION, TWTY_UINT16, 2, 0, U16Items({TWUN_PIXELS, TWUN_CENTIMETERS})));
             return TWRC_SUCCESS;
           }
           return std::nullopt;
         };
       }, 0, TWUN_CENTIMETERS},
      {"pixels only", [](ScriptedSource& src) {
         src.script = [&src](const Triplet& t, TW_MEMREF data) -> std::optional<TW_UINT16> {
           if (t.cap != ICAP_UNITS) return std::nullopt;
           // Every unit set refused and only pixels offered, so the open fails with
           // kTwainBadValue.
           if (t.msg == MSG_SET) return src.Fail(TWCC_BADVALUE);
           if (t.msg == MSG_GET) {
             auto* cap = static_cast<TW_CAPABILITY*>(data);
             cap->ConType = TWON_ONEVALUE;
             cap->hContainer = src.Hand(OneValue(TWTY_UINT16, TWUN_PIXELS));
             return TWRC_SUCCESS;
           }
           return std::nullopt;
         };
       }, kTwainBadValue, 0},
      {"an unknown unit read back", [](ScriptedSource& src) {
         src.script = [&src](const Triplet& t, TW_MEMREF data) -> std::optional<TW_UINT16> {
           if (t.cap == ICAP_UNITS && t.msg == MSG_GETCURRENT) {
             auto* cap = static_cast<TW_CAPABILITY*>(data);
             cap->ConType = TWON_ONEVALUE;
             // A unit value of 9 read back is refused with kTwainBummer, and so is pixels in the
             // next row.
             cap->hContainer = src.Hand(OneValue(TWTY_UINT16, 9));
             return TWRC_SUCCESS;
           }
           return std::nullopt;
         };
       }, kTwainBummer, 0},
      {"pixels read back", [](ScriptedSource& src) {
         src.script = [&src](const Triplet& t, TW_MEMREF data) -> std::optional<TW_UINT16> {
           if (t.cap == ICAP_UNITS && t.msg == MSG_GETCURRENT) {
             auto* cap = static_cast<TW_CAPABILITY*>(data);
             cap->ConType = TWON_ONEVALUE;
             cap->hContainer = src.Hand(OneValue(TWTY_UINT16, TWUN_PIXELS));
             return TWRC_SUCCESS;
           }
           return std::nullopt;
         };
       }, kTwainBummer, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedSource src;  // this row's own source
    row.setup(src);
    TwainSession s;
    // Session number 3, which the opened source's identity Id must show.
    ASSERT_EQ(s.SetAppIdentity(AppIdentity(), 3), 0u);
    TW_UINT32 result = s.OpenDataSource(kSourcePath.c_str());
    EXPECT_EQ(result, row.expected);
    if (result == 0) {
      EXPECT_EQ(s.State(), 4);
      EXPECT_EQ(s.Units(), row.units);
      EXPECT_EQ(s.SourceIdentity().Id, 3u);
      EXPECT_STREQ(s.SourceIdentity().ProductName, "PX480n");
      EXPECT_EQ(s.CloseDataSource(), 0u);
    } else {
      EXPECT_EQ(s.State(), 3);
      bool opened = false, closed = false;
      for (const auto& t : src.log) {
        opened |= t.msg == MSG_OPENDS;
        closed |= t.msg == MSG_CLOSEDS;
      }
      // An OPENDS without a CLOSEDS, or the reverse, fails this.
      EXPECT_EQ(closed, opened) << "an open source is closed again";
    }
    // Whatever happened, the library is released.
    EXPECT_EQ(GetModuleHandleW(kSourcePath.c_str()), nullptr);
  }
}

TEST_F(TwainSessionTest, ConvertsToAndFromCentimetres) {
  // Inches refused; the offered list is the current value alone.
  source.caps[ICAP_UNITS] = OneValue(TWTY_UINT16, TWUN_CENTIMETERS);
  source.script = [this](const Triplet& t, TW_MEMREF) -> std::optional<TW_UINT16> {
    if (t.cap == ICAP_UNITS && t.msg == MSG_SET && Starts(t.container, OneValue(TWTY_UINT16, TWUN_INCHES)))
      return source.Fail(TWCC_BADVALUE);
    return std::nullopt;
  };
  TwainSession s;
  ASSERT_TRUE(ReachState(s, 4));
  ASSERT_EQ(s.Units(), TWUN_CENTIMETERS);
  // Cleared so later triplets get the source's defaults.
  source.script = nullptr;

  // 300 dpi in centimetres is 300 × 100 / 254 ≈ 118.11 dots per cm: whole 118, and the raw value
  // within 2/65536 of exact.
  ASSERT_EQ(s.SetCapability(ICAP_XRESOLUTION, TWTY_FIX32, TWON_ONEVALUE, false, TwainValue(300)), 0u);
  TW_FIX32 sent;
  // The item of the last logged set starts after the 2-byte type.
  std::memcpy(&sent, source.log.back().container.data() + 2, 4);
  const int64_t raw = int64_t{sent.Whole} * kOne + sent.Frac;
  EXPECT_EQ(sent.Whole, 118);
  EXPECT_NEAR(static_cast<double>(raw) / kOne, 300.0 * 100 / 254, 1.0 / kOne * 2);
  // Read back as dots per inch again.
  TW_UINT16 type = 0;
  TwainValue read;
  // Read back it is converted to dots per inch again: 300.
  ASSERT_EQ(s.GetCapability(ICAP_XRESOLUTION, &type, &read), 0u);
  EXPECT_EQ(type, TWTY_FIX32);
  EXPECT_EQ(read.ToInt64(), 300);
  // A length goes the other way.
  ASSERT_EQ(s.SetCapability(ICAP_PHYSICALWIDTH, TWTY_FIX32, TWON_ONEVALUE, false, TwainValue::Fixed(kOne * 17 / 2)), 0u);
  std::memcpy(&sent, source.log.back().container.data() + 2, 4);
  EXPECT_EQ(sent.Whole, 21);
  EXPECT_NEAR(sent.Frac / 65536.0, 0.59, 0.0001);

  TW_IMAGELAYOUT layout{};
  layout.Frame.Right = TwainValue::Fixed(kOne * 17 / 2).ToFix32();
  layout.Frame.Bottom = TW_FIX32{11, 0};
  TW_IMAGELAYOUT atSource{};
  // Stores the layout set and returns it on MSG_GET, so the read back passes through both
  // conversions.
  source.script = [&atSource](const Triplet& t, TW_MEMREF data) -> std::optional<TW_UINT16> {
    if (t.dat != DAT_IMAGELAYOUT) return std::nullopt;
    if (t.msg == MSG_SET) atSource = *static_cast<TW_IMAGELAYOUT*>(data);
    if (t.msg == MSG_GET) *static_cast<TW_IMAGELAYOUT*>(data) = atSource;
    return TWRC_SUCCESS;
  };
  ASSERT_EQ(s.SetImageLayout(layout), 0u);
  EXPECT_EQ(atSource.Frame.Right.Whole, 21);
  EXPECT_NEAR(atSource.Frame.Right.Frac / 65536.0, 0.59, 0.0001);
  EXPECT_EQ(atSource.Frame.Bottom.Whole, 27);  // 27.94 cm
  TW_IMAGELAYOUT back{};
  ASSERT_EQ(s.GetImageLayout(&back), 0u);
  // Back in inches: 8.5 within 0.001.
  EXPECT_NEAR(TwainValue(back.Frame.Right).Number() / 65536.0, 8.5, 0.001);
  EXPECT_EQ(s.CloseDataSource(), 0u);
}

TEST_F(TwainSessionTest, ContainersSent) {
  TwainSession s;
  ASSERT_TRUE(ReachState(s, 4));
  // op sends one set, expected is its result, container the expected leading bytes and size the
  // full size: 22 for numeric sets, 2 plus the item size for strings; a fixed 2.5 for an INT32
  // goes as 3 and a bool of 5 as 1.
  struct Row {
    const char* name;
    std::function<TW_UINT32()> op;
    TW_UINT32 expected;
    std::vector<uint8_t> container;  // its leading bytes
    size_t size;
  } rows[] = {
      {"one value", [&s] { return s.SetCapability(ICAP_PIXELTYPE, TWTY_UINT16, TWON_ONEVALUE, false, TwainValue(2)); },
       0, {TWTY_UINT16, 0, 2, 0}, 22},
      {"a fixed value rounded for an integer item", [&s] { return s.SetCapability(ICAP_THRESHOLD, TWTY_INT32, TWON_ONEVALUE, false, TwainValue::Fixed(kOne * 5 / 2)); },
       0, {TWTY_INT32, 0, 3, 0, 0, 0}, 22},
      {"an empty array", [&s] { return s.SetCapability(CAP_DOUBLEFEEDDETECTION, TWTY_UINT16, TWON_ARRAY, true, TwainValue(0)); },
       0, {TWTY_UINT16, 0, 0, 0, 0, 0}, 22},
      {"an array of one", [&s] { return s.SetCapability(CAP_DOUBLEFEEDDETECTION, TWTY_UINT16, TWON_ARRAY, false, TwainValue(2)); },
       0, {TWTY_UINT16, 0, 1, 0, 0, 0, 2, 0}, 22},
      {"an enumeration of one", [&s] { return s.SetCapability(ICAP_BITDEPTH, TWTY_UINT16, TWON_ENUMERATION, false, TwainValue(8)); },
       0, {TWTY_UINT16, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 22},
      {"an enumeration with the flag", [&s] { return s.SetCapability(ICAP_BITDEPTH, TWTY_UINT16, TWON_ENUMERATION, true, TwainValue(8)); },
       0, {TWTY_UINT16, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 22},
      {"a bool", [&s] { return s.SetCapability(CAP_DUPLEXENABLED, TWTY_BOOL, TWON_ONEVALUE, false, TwainValue(5)); },
       0, {TWTY_BOOL, 0, 1, 0}, 22},
      {"a halftone name sized for its type", [&s] { return s.SetStringCapability(ICAP_HALFTONES, "Bayer", TWTY_STR32); },
       0, {TWTY_STR32, 0, 'B', 'a', 'y', 'e', 'r', 0}, 2 + 34},
      {"a long name cut to its item", [&s] { return s.SetStringCapability(PXDS_CAP_SOURCENAME, std::string(300, 'x'), TWTY_STR255); },
       0, {TWTY_STR255, 0, 'x', 'x'}, 2 + 256},
  };
  // Cleared before each row, so exactly one triplet must come from each op.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    source.log.clear();
    EXPECT_EQ(row.op(), row.expected);
    ASSERT_EQ(source.log.size(), 1u);
    const auto& got = source.log.front().container;
    EXPECT_EQ(got.size(), row.size);
    ASSERT_GE(got.size(), row.container.size());
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + row.container.size()), row.container);
  }
  // After the loop the log holds the last row's triplet, the 300-character name cut to 255 with a
  // 0 at its end.
  EXPECT_EQ(source.log.front().container.back(), 0) << "a cut name stays terminated";
  // Item types that hold no number, and unknown containers, go nowhere.
  source.log.clear();
  // A number for a string item, a TWON_RANGE container and a string for a numeric type are refused
  // with kTwainBadValue before any triplet goes out.
  EXPECT_EQ(s.SetCapability(ICAP_HALFTONES, TWTY_STR32, TWON_ONEVALUE, false, TwainValue(1)), kTwainBadValue);
  EXPECT_EQ(s.SetCapability(ICAP_PIXELTYPE, TWTY_UINT16, TWON_RANGE, false, TwainValue(1)), kTwainBadValue);
  EXPECT_EQ(s.SetStringCapability(ICAP_HALFTONES, "Bayer", TWTY_UINT16), kTwainBadValue);
  EXPECT_TRUE(source.log.empty());
  TwainValue cached;
  // The cache keeps the 5 given for duplex, not the 1 put in the container.
  EXPECT_TRUE(s.CachedValue(CAP_DUPLEXENABLED, &cached));
  EXPECT_EQ(cached.Number(), 5);
  s.CloseDataSource();
}

TEST_F(TwainSessionTest, ContainersReceivedAreCheckedBeforeTheyAreRead) {
  TwainSession s;
  ASSERT_TRUE(ReachState(s, 4));
  std::vector<uint8_t> answer;
  TW_UINT16 conType = 0;
  bool missing = false;
  std::vector<TW_HANDLE> handed;
  // Answers capability requests on ICAP_BITDEPTH with the row's bytes under the row's container
  // type, or a null handle when missing is set; each handle given is kept to check it was freed.
  source.script = [&](const Triplet& t, TW_MEMREF data) -> std::optional<TW_UINT16> {
    if (t.dat != DAT_CAPABILITY || t.cap != ICAP_BITDEPTH) return std::nullopt;
    auto* cap = static_cast<TW_CAPABILITY*>(data);
    cap->ConType = conType;
    TW_HANDLE handle = missing ? nullptr : source.Hand(answer);
    cap->hContainer = handle;
    handed.push_back(handle);
    return TWRC_SUCCESS;
  };
  // current and value are the GetCapability result and its number; values and list are the
  // GetCapabilityValues result and its numbers.
  struct Row {
    const char* name;
    TW_UINT16 conType;
    std::vector<uint8_t> bytes;
    TW_UINT32 current;                     // GetCapability
    int64_t value;
    TW_UINT32 values;                      // GetCapabilityValues
    std::vector<int64_t> list;
  } rows[] = {
      {"one value", TWON_ONEVALUE, OneValue(TWTY_UINT16, 8), 0, 8, 0, {8}},
      {"a signed one value", TWON_ONEVALUE, OneValue(TWTY_INT16, 0xFFFF), 0, -1, 0, {-1}},
      {"an enumeration", TWON_ENUMERATION, List(TWON_ENUMERATION, TWTY_UINT16, 3, 2, U16Items({1, 8, 24})), 0, 24, 0, {1, 8, 24}},
      {"an array", TWON_ARRAY, List(TWON_ARRAY, TWTY_UINT16, 2, 0, U16Items({8, 16})), 0, 8, 0, {8, 16}},
      {"a range", TWON_RANGE, Range(TWTY_UINT16, 100, 300, 100, 200), 0, 200, 0, {100, 200, 300}},
      {"a range with step 0", TWON_RANGE, Range(TWTY_UINT16, 100, 300, 0, 200), 0, 200, 0, {200}},
      {"a range stepping backwards", TWON_RANGE, Range(TWTY_INT32, 100, 300, static_cast<uint32_t>(-5), 150), 0, 150, 0, {150}},
      {"a huge range", TWON_RANGE, Range(TWTY_UINT32, 0, 1000000, 1, 5), 0, 5, kTwainBadValue, {}},
      {"an empty array", TWON_ARRAY, List(TWON_ARRAY, TWTY_UINT16, 0, 0, {}), kTwainBadValue, 0, 0, {}},
      {"an enumeration's index beyond its items", TWON_ENUMERATION, List(TWON_ENUMERATION, TWTY_UINT16, 2, 9, U16Items({1, 8})), kTwainBadValue, 0, kTwainBadValue, {}},
      {"an array smaller than its count", TWON_ARRAY, List(TWON_ARRAY, TWTY_UINT16, 1000, 0, U16Items({1, 8})), kTwainBadValue, 0, kTwainBadValue, {}},
      {"a count that wraps", TWON_ARRAY, List(TWON_ARRAY, TWTY_UINT32, 0x40000001, 0, {1, 0, 0, 0}), kTwainBadValue, 0, kTwainBadValue, {}},
      {"a one value cut short", TWON_ONEVALUE, {TWTY_INT32, 0, 1}, kTwainBadValue, 0, kTwainBadValue, {}},
      {"an unknown item type", TWON_ONEVALUE, OneValue(0x99, 1), kTwainBadValue, 0, kTwainBadValue, {}},
      {"an unknown container", 0x77, OneValue(TWTY_UINT16, 1), kTwainBadValue, 0, kTwainBadValue, {}},
      {"a string where a number belongs", TWON_ONEVALUE, OneValue(TWTY_STR32, 0), kTwainBadValue, 0, kTwainBadValue, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // INT16 0xFFFF reads as -1; index 2 over 1, 8, 24 gives 24; a range 100 to 300 step 100 lists
    // 100, 200, 300; step 0 or a negative step lists only the current value; a million-step range
    // gives its current value but refuses the list.
    conType = row.conType;
    // The source's memory is exactly the container's bytes.
    answer = row.bytes;
    TW_UINT16 type = 0;
    TwainValue value;
    EXPECT_EQ(s.GetCapability(ICAP_BITDEPTH, &type, &value), row.current);
    // The value is read only when the call succeeded.
    if (row.current == 0) {
      EXPECT_EQ(value.ToInt64(), row.value);
    }
    std::vector<TwainValue> list;
    EXPECT_EQ(s.GetCapabilityValues(ICAP_BITDEPTH, &list, &type), row.values);
    std::vector<int64_t> numbers;
    for (auto v : list) numbers.push_back(v.ToInt64());
    EXPECT_EQ(numbers, row.list);
  }
  // Every container the source handed over was freed.
  for (TW_HANDLE h : handed) EXPECT_EQ(GlobalSize(h), 0u);
  missing = true;
  TW_UINT16 type = 0;
  TwainValue value;
  // A success with no container handle is kTwainBummer.
  EXPECT_EQ(s.GetCapability(ICAP_BITDEPTH, &type, &value), kTwainBummer);
  s.CloseDataSource();
}

TEST_F(TwainSessionTest, SourceNamesAreReadAtThePublishedStride) {
  TwainSession s;
  ASSERT_TRUE(ReachState(s, 4));
  // Builds an enumeration of names with current index 1, each in an item of its type's size, 34,
  // 66, 130 or 256 bytes; unterminated items are padded with 'z'.
  auto names = [](TW_UINT16 type, std::vector<std::string> texts, bool terminated) {
    const size_t stride = type == TWTY_STR32 ? 34 : type == TWTY_STR64 ? 66 : type == TWTY_STR128 ? 130 : 256;
    std::vector<uint8_t> items;
    for (const auto& t : texts) {
      std::vector<uint8_t> item(stride, terminated ? 0 : 'z');
      std::memcpy(item.data(), t.data(), std::min(t.size(), stride));
      items.insert(items.end(), item.begin(), item.end());
    }
    return List(TWON_ENUMERATION, type, static_cast<uint32_t>(texts.size()), 1, items);
  };
  std::vector<uint8_t> answer;
  source.script = [&](const Triplet& t, TW_MEMREF data) -> std::optional<TW_UINT16> {
    if (t.cap != PXDS_CAP_SOURCENAME) return std::nullopt;
    auto* cap = static_cast<TW_CAPABILITY*>(data);
    cap->ConType = TWON_ENUMERATION;
    cap->hContainer = source.Hand(answer);
    return TWRC_SUCCESS;
  };
  // All four string types, so the reader must step by each type's own item size.
  for (TW_UINT16 type : {TWTY_STR32, TWTY_STR64, TWTY_STR128, TWTY_STR255}) {
    SCOPED_TRACE(type);
    answer = names(type, {"Flatbed", "ADF Front", "ADF Duplex"}, true);
    std::vector<std::string> list;
    ASSERT_EQ(s.GetSourceNames(&list), 0u);
    EXPECT_EQ(list, (std::vector<std::string>{"Flatbed", "ADF Front", "ADF Duplex"}));
    std::string current;
    TW_UINT16 itemType = 0;
    ASSERT_EQ(s.GetSourceName(&current, &itemType), 0u);
    EXPECT_EQ(current, "ADF Front");
    EXPECT_EQ(itemType, type);
  }
  // A name that fills its item without a terminator ends with the item.
  answer = names(TWTY_STR32, {"A", "B"}, false);
  std::vector<std::string> list;
  ASSERT_EQ(s.GetSourceNames(&list), 0u);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], "A" + std::string(33, 'z'));
  s.CloseDataSource();
}

TEST_F(TwainSessionTest, FeederChoicesAndTransferCountProbes) {
  TwainSession s;
  ASSERT_TRUE(ReachState(s, 4));
  source.caps[CAP_FEEDERENABLED] = OneValue(TWTY_BOOL, 1);
  std::vector<TwainValue> choices;
  // Starting from 1, the other value FALSE is tried, kept because it reads back, and the current
  // value is set again afterwards.
  ASSERT_EQ(s.GetFeederChoices(&choices), 0u);
  ASSERT_EQ(choices.size(), 2u);  // the source took FALSE and read it back
  EXPECT_EQ(choices[0].Number(), 1);
  EXPECT_EQ(choices[1].Number(), 0);
  EXPECT_EQ(source.caps[CAP_FEEDERENABLED], OneValue(TWTY_BOOL, 1)) << "set back";
  // A source that refuses the other value: one choice.
  source.script = [this](const Triplet& t, TW_MEMREF) -> std::optional<TW_UINT16> {
    // Refusing every feeder set leaves only the current value.
    if (t.cap == CAP_FEEDERENABLED && t.msg == MSG_SET) return source.Fail(TWCC_BADVALUE);
    return std::nullopt;
  };
  ASSERT_EQ(s.GetFeederChoices(&choices), 0u);
  EXPECT_EQ(choices.size(), 1u);

  // CAP_XFERCOUNT: only what reads back.
  source.caps[CAP_XFERCOUNT] = OneValue(TWTY_INT16, 1);
  source.script = [this](const Triplet& t, TW_MEMREF) -> std::optional<TW_UINT16> {
    // container[2] is the low byte of the one-value item after the type, so a set of 2 is refused
    // while others pass.
    if (t.cap == CAP_XFERCOUNT && t.msg == MSG_SET && t.container[2] == 2) return source.Fail(TWCC_BADVALUE);
    return std::nullopt;
  };
  std::vector<TwainValue> counts;
  TW_UINT16 type = 0;
  // Of the counts tried only -1 and the current 1 come back, and 1 is set again afterwards.
  ASSERT_EQ(s.GetCapabilityValues(CAP_XFERCOUNT, &counts, &type), 0u);
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0].Number(), -1);
  EXPECT_EQ(counts[1].Number(), 1);
  EXPECT_EQ(source.caps[CAP_XFERCOUNT], OneValue(TWTY_INT16, 1)) << "the previous value is set again";
  s.CloseDataSource();
}

TEST_F(TwainSessionTest, MemoryFunctionsGivenToTheSource) {
  TwainSession s;
  ASSERT_TRUE(ReachState(s, 4));
  // The entry point record carries its own size and SessionDsmEntry as the manager entry.
  EXPECT_EQ(source.entry.Size, sizeof(TW_ENTRYPOINT));
  const DSMENTRYPROC entry = source.entry.DSM_Entry;  // a copy: the record is packed
  EXPECT_EQ(entry, &SessionDsmEntry);
  // A zero-byte request gives null; 64 bytes give a zero-filled block whose handle lies below
  // 2^31.
  EXPECT_EQ(source.entry.DSM_MemAllocate(0), nullptr);
  TW_HANDLE h = source.entry.DSM_MemAllocate(64);
  ASSERT_NE(h, nullptr);
  EXPECT_LT(reinterpret_cast<uintptr_t>(h), uintptr_t{1} << 31);
  auto* p = static_cast<uint8_t*>(source.entry.DSM_MemLock(h));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[63], 0);
  source.entry.DSM_MemUnlock(h);
  source.entry.DSM_MemFree(h);
  EXPECT_EQ(GlobalSize(h), 0u);
  // Lock, unlock and free accept null; lock gives null.
  EXPECT_EQ(source.entry.DSM_MemLock(nullptr), nullptr);
  source.entry.DSM_MemUnlock(nullptr);
  source.entry.DSM_MemFree(nullptr);
  s.CloseDataSource();
}

TEST_F(TwainSessionTest, TransferClampsWhatTheSourceClaimsToHaveWritten) {
  TwainSession s;
  ASSERT_TRUE(ReachState(s, 6));
  source.script = [](const Triplet& t, TW_MEMREF data) -> std::optional<TW_UINT16> {
    if (t.dat != DAT_IMAGEMEMXFER) return std::nullopt;
    // Claims 2^30 bytes written into a 100-byte buffer.
    static_cast<TW_IMAGEMEMXFER*>(data)->BytesWritten = 1 << 30;
    return TWRC_XFERDONE;
  };
  uint8_t buffer[100];
  TW_IMAGEMEMXFER xfer{};
  xfer.Memory = {TWMF_APPOWNS | TWMF_POINTER, sizeof buffer, buffer};
  EXPECT_EQ(s.TransferMemoryBlock(&xfer), static_cast<TW_UINT32>(TWRC_XFERDONE));
  const TW_UINT32 written = xfer.BytesWritten;  // a copy: the record is packed
  // Clamped to the buffer size; TWRC_XFERDONE moves the state to 7.
  EXPECT_EQ(written, sizeof buffer);
  EXPECT_EQ(s.State(), 7);
  s.CloseDataSource();
}

TEST(SessionDsmEntry, RefusesBadCallsAndIgnoresUnknownSessions) {
  // The table is one instance for the process, so this test inserts under 41 and removes it at the
  // end to leave it empty for the others.
  auto& table = TwainSessionTable::Instance();
  auto owned = std::make_unique<TwainSession>();
  TwainSession* s = owned.get();
  ASSERT_EQ(s->SetAppIdentity(AppIdentity(), 41), 0u);
  ASSERT_TRUE(table.Insert(41, std::move(owned)));
  TW_IDENTITY origin{}, dest{};
  dest.Id = 41;
  TW_CALLBACK callback{};
  callback.Message = MSG_CLOSEDSREQ;
  // Null origin or destination, a callback triplet without its record and a status request are
  // refused, and none of them signals the session's event.
  EXPECT_EQ(SessionDsmEntry(nullptr, &dest, DG_CONTROL, DAT_NULL, MSG_XFERREADY, nullptr), TWRC_FAILURE);
  EXPECT_EQ(SessionDsmEntry(&origin, nullptr, DG_CONTROL, DAT_NULL, MSG_XFERREADY, nullptr), TWRC_FAILURE);
  EXPECT_EQ(SessionDsmEntry(&origin, &dest, DG_CONTROL, DAT_CALLBACK, MSG_INVOKE_CALLBACK, nullptr), TWRC_FAILURE);
  EXPECT_EQ(SessionDsmEntry(&origin, &dest, DG_CONTROL, DAT_STATUS, MSG_GET, &callback), TWRC_FAILURE);
  EXPECT_EQ(WaitForSingleObject(s->TransferEvent(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  TW_IDENTITY stranger{};
  stranger.Id = 42;
  // A destination with no session is answered with success and touches no session.
  EXPECT_EQ(SessionDsmEntry(&origin, &stranger, DG_CONTROL, DAT_NULL, MSG_XFERREADY, nullptr), TWRC_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(s->TransferEvent(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // A callback with MSG_CLOSEDSREQ becomes the pending message and signals the event.
  EXPECT_EQ(SessionDsmEntry(&origin, &dest, DG_CONTROL, DAT_CALLBACK, MSG_INVOKE_CALLBACK, &callback), TWRC_SUCCESS);
  EXPECT_EQ(s->PendingMessage(), MSG_CLOSEDSREQ);
  EXPECT_EQ(WaitForSingleObject(s->TransferEvent(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
  table.Remove(41);
}

TEST(SessionTable, NumbersAreTheLowestFree) {
  auto& table = TwainSessionTable::Instance();
  // Starts from an empty table; numbers are handed out lowest free first from 1, and Insert
  // refuses a taken number.
  EXPECT_EQ(table.FreeNumber(), 1u);
  table.Insert(1, std::make_unique<TwainSession>());
  table.Insert(2, std::make_unique<TwainSession>());
  EXPECT_EQ(table.FreeNumber(), 3u);
  table.Remove(1);
  // After removing 1 the gap is reused before 3.
  EXPECT_EQ(table.FreeNumber(), 1u);
  EXPECT_FALSE(table.Insert(2, std::make_unique<TwainSession>()));
  table.Remove(2);
  EXPECT_EQ(table.Size(), 0u);
}

// The source's thread reports transfer-ready while the launcher's thread
// opens and closes sessions: no message may reach a session being freed
// (the sanitizer builds watch for it).
TEST(SessionDsmEntry, TransferReadyFromAnotherThreadWhileSessionsComeAndGo) {
  auto& table = TwainSessionTable::Instance();
  std::atomic<bool> stop{false};
  std::atomic<long> delivered{0};
  // Posts transfer-ready to numbers 1 to 4 without pause while this thread inserts and removes
  // sessions under the same numbers.
  std::thread source([&] {
    TW_IDENTITY origin{}, dest{};
    while (!stop) {
      for (TW_UINT32 id = 1; id <= 4; ++id) {
        dest.Id = id;
        SessionDsmEntry(&origin, &dest, DG_CONTROL, DAT_NULL, MSG_XFERREADY, nullptr);
        ++delivered;
      }
    }
  });
  // At least 3000 rounds, and on until 20,000 notices have been posted.
  for (int i = 0; i < 3000 || delivered.load() < 20000; ++i) {
    TW_UINT32 n = table.FreeNumber();
    auto session = std::make_unique<TwainSession>();
    ASSERT_EQ(session->SetAppIdentity(AppIdentity(), n), 0u);
    table.Insert(n, std::move(session));
    // Every third round removes session 1 if it exists, else the one just inserted; reset frees
    // the removed session at once on this thread.
    if (i % 3 == 0) table.Remove(table.FreeNumber() > 1 ? 1 : n).reset();
    // With more than three sessions all four numbers are cleared.
    if (table.Size() > 3) {
      for (TW_UINT32 k = 1; k <= 4; ++k) table.Remove(k).reset();
    }
  }
  stop = true;
  source.join();
  // Empties the table for the tests that follow.
  for (TW_UINT32 k = 1; k <= 4; ++k) table.Remove(k);
  EXPECT_GT(delivered.load(), 0);
}

}  // namespace
