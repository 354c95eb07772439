/*
 * Tests the logging layer by installing a CaptureSink as the module's log object and checking the
 * channel, level and text of every record the printers and function traces produce. Channel flags
 * live in process-wide cells that CLogInterface::RegisterFeature hands out by name. SetFlags
 * writes those cells, and TearDown clears the sink and zeroes every registered cell, so each test
 * starts silent. Scanner and Derived are the CLogClient subclasses being driven, and Texts()
 * flattens the captured records into "channel|level|text" strings for whole-vector comparison.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/CFuncTrace.h"
#include "common/CLogClient.h"
#include "common/MSXML6StoreBSTR.h"
#include "common/Utilities.h"
#include "platform/textconv.h"

namespace {

// Stands in for the module's diagnostics sink: keeps every record.
class CaptureSink : public CLogInterface {
 public:
  // One captured call; a null text is stored as an empty string so Texts() can always concatenate
  // it.
  struct Record {
    LogEntryClass level;
    std::wstring stamp, channel, text;
  };
  // The two DWORD arguments are ignored; the mutex matters because
  // ABlockBoundAgainWhileAnotherThreadLogs calls Log from a second thread.
  void Log(LogEntryClass level, DWORD, DWORD, const wchar_t* stamp, const wchar_t* channel,
           const wchar_t* text) override {
    std::lock_guard<std::mutex> hold(lock);
    records.push_back({level, stamp, channel, text ? text : L""});
  }
  // Flags come from the registry cells, as the diagnostics sink leaves them.
  std::mutex lock;
  std::vector<Record> records;
};

// Logs on the "CScannerTest" channel and its data channel "CScannerTest.Data"; which of Report's
// four printers emit depends only on the bits in those two cells.
class Scanner : public CLogClient {
 public:
  Scanner() : CLogClient(L"CScannerTest") {}
  // Example: feature cell Error|Info and data cell Error give "error n" at level 1, "info text" at
  // level 4 and data "7" at level 1, while the warning is dropped because its bit is off.
  void Report(int n) {
    PXLOG_ERROR(L"error %d", n);
    PXLOG_WARN(L"warning %d", n);
    PXLOG_INFO(L"info %s", L"text");
    PXLOGDATA_ERROR(L"%d", 7);
  }
  HRESULT Traced(DWORD* status) {
    HRESULT hr = E_FAIL;
    // *status is assigned after the output parameters are registered, yet the expected trace shows
    // 0x1F, so the values are read when the trace ends.
    CFuncTraceHolder trace(CreateFuncTrace(L"CScannerTest::Traced"));
    // Without the Info bit on the data channel no return value is registered, which is why the
    // "feature only" exit line ends with a full stop.
    if (trace && (_getDataFlag() & LogEntryInfo)) {
      trace->SetReturnHResult(&hr, L"LONG lPID = 0x%08X", 0x1234);
      trace->AddOutputParams({{L"*lpStatus = 0x%08X", status, CFuncTrace::KindDword32},
                              {L"second = %d", nullptr, CFuncTrace::KindInt32},
                              {L"never = %d", status, CFuncTrace::KindInt32}});
    }
    *status = 0x1F;
    return hr;
  }
};

class Derived : public Scanner {
 public:
  // After this call records carry "CDerivedTest" and follow that cell; with only CScannerTest's
  // Error bit set, Report(1) still yields just the warning.
  Derived() { SetLogFeature(L"CDerivedTest"); }
};

class LoggingTest : public ::testing::Test {
 protected:
  // The sink is a member, so TearDown must detach it before the fixture and its sink are
  // destroyed.
  void SetUp() override { GetModuleLogObjectPtr()->Set(&sink); }
  void TearDown() override {
    GetModuleLogObjectPtr()->Set(nullptr);
    // Cells outlive each test, so without this reset flags set here would switch on logging in
    // later tests.
    for (const auto& name : CLogInterface::GetRegisteredFeatures()) {
      StoreFlagCell(CLogInterface::RegisterFeature(name), 0);
    }
  }
  // RegisterFeature returns the existing cell for a known name, so this writes the same word every
  // object of that channel reads.
  static void SetFlags(const wchar_t* channel, DWORD flags) {
    StoreFlagCell(CLogInterface::RegisterFeature(channel), flags);
  }
  std::vector<std::wstring> Texts() {
    std::vector<std::wstring> texts;
    // Levels appear as numbers: LogEntryError as 1 and LogEntryInfo as 4, as the expected tables
    // show.
    for (const auto& r : sink.records) texts.push_back(r.channel + L"|" + std::to_wstring(r.level) + L"|" + r.text);
    return texts;
  }
  CaptureSink sink;
};

TEST(ChannelRegistry, CellsAreStableAndListedOnceInOrder) {
  auto before = CLogInterface::GetRegisteredFeatures().size();
  DWORD* a = CLogInterface::RegisterFeature(L"RegistryA");
  DWORD* b = CLogInterface::RegisterFeature(L"RegistryB");
  EXPECT_EQ(*a, 0u);
  EXPECT_EQ(CLogInterface::RegisterFeature(L"RegistryA"), a);
  // The list grows by three: RegistryA, RegistryB and the differently cased registrya.
  EXPECT_NE(CLogInterface::RegisterFeature(L"registrya"), a);  // names are case-sensitive
  auto list = CLogInterface::GetRegisteredFeatures();
  ASSERT_EQ(list.size(), before + 3);
  EXPECT_EQ(list[before], L"RegistryA");
  EXPECT_EQ(list[before + 1], L"RegistryB");
  StoreFlagCell(b, 7);
  // The base sink hands out cells as they stand and writes nothing into them.
  CaptureSink sink;
  EXPECT_EQ(sink.GetFeatureFlagPtr(L"RegistryB"), b);
  EXPECT_EQ(*b, 7u);
}

TEST(ChannelRegistry, FormattersAndTimeStamp) {
  wchar_t buffer[32];
  // The return value is the count of characters written, 3 for "-12"; a 4-character buffer cannot
  // hold "toolong", so the result is -1.
  EXPECT_EQ(FormatBufferCLocale(buffer, 32, L"%d", -12), 3);
  EXPECT_STREQ(buffer, L"-12");
  EXPECT_EQ(FormatBufferCLocale(buffer, 4, L"%s", L"toolong"), -1);
  EXPECT_EQ(CLogInterface::FormatText(L"%s=%d", L"a", 5), L"a=5");
  EXPECT_EQ(FormatStringCLocale(L"%d", 123456), L"123456");
  // The milliseconds follow a colon, not a dot.
  std::wregex stamp(LR"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:\d{3})");
  EXPECT_TRUE(std::regex_match(CLogInterface::GetTimeStamp(), stamp));
}

TEST_F(LoggingTest, PrintersFollowTheChannelFlags) {
  Scanner scanner;
  // A fresh cell is 0, so Report below produces no record.
  EXPECT_EQ(scanner._getFeatureFlag(), 0u);
  scanner.Report(1);
  EXPECT_TRUE(sink.records.empty());
  EXPECT_EQ(scanner.GetFeatureName(), L"CScannerTest");
  EXPECT_EQ(scanner.GetDataFeatureName(), L"CScannerTest.Data");

  // A change of the cell reaches every object of the class at once.
  SetFlags(L"CScannerTest", LogEntryError | LogEntryInfo);
  SetFlags(L"CScannerTest.Data", LogEntryError);
  // Created after the flags were set; both objects read the same cell and log identically.
  Scanner second;
  scanner.Report(2);
  second.Report(3);
  std::vector<std::wstring> expected = {
      L"CScannerTest|1|error 2", L"CScannerTest|4|info text", L"CScannerTest.Data|1|7",
      L"CScannerTest|1|error 3", L"CScannerTest|4|info text", L"CScannerTest.Data|1|7"};
  EXPECT_EQ(Texts(), expected);

  // Without a sink nothing is logged and nothing fails.
  GetModuleLogObjectPtr()->Set(nullptr);
  EXPECT_EQ(scanner.GetLogObject(), nullptr);
  scanner.Report(4);
  EXPECT_EQ(sink.records.size(), expected.size());
}

TEST_F(LoggingTest, DerivedClassLogsUnderItsOwnName) {
  SetFlags(L"CDerivedTest", LogEntryWarning);
  SetFlags(L"CScannerTest", LogEntryError);
  Derived derived;
  derived.Report(1);
  ASSERT_EQ(sink.records.size(), 1u);
  EXPECT_EQ(sink.records[0].channel, L"CDerivedTest");
  EXPECT_EQ(sink.records[0].text, L"warning 1");
}

TEST_F(LoggingTest, SetLogObject2LogsThroughAnotherHolder) {
  CaptureSink other;
  CLogInterfacePtr otherHolder;
  otherHolder.Set(&other);
  SetFlags(L"CScannerTest", LogEntryError);
  Scanner scanner;
  // Redirects only this object's records; the module's sink stays empty.
  scanner.SetLogObject2(&otherHolder);
  scanner.Report(5);
  EXPECT_TRUE(sink.records.empty());
  ASSERT_EQ(other.records.size(), 1u);
  EXPECT_EQ(other.records[0].text, L"error 5");
}

// lldcore binds its API channel again at every open while calls on other
// threads log and trace through it: the binding takes nothing from under
// them, and every line keeps the block's own names.
TEST_F(LoggingTest, ABlockBoundAgainWhileAnotherThreadLogs) {
  SetFlags(L"CScannerTest", LogEntryError | LogEntryInfo);
  SetFlags(L"CScannerTest.Data", LogEntryInfo);
  Scanner scanner;
  constexpr int kRounds = 200;
  std::atomic<int> logged{0};
  std::atomic<bool> bound{false};
  std::thread logger([&] {
    DWORD status = 0;
    // Keeps logging until the binding loop has finished and at least kRounds rounds have run, so
    // both threads overlap.
    while (!bound.load() || logged.load() < kRounds) {
      scanner.Report(1);
      scanner.Traced(&status);
      ++logged;
    }
  });
  // Rebinding continues past kRounds until the logger has completed kRounds rounds, so each side
  // sees the other's activity.
  for (int i = 0; i < kRounds || logged.load() < kRounds; ++i) scanner.SetLogObject2(GetModuleLogObjectPtr());
  bound = true;
  logger.join();
  std::lock_guard<std::mutex> hold(sink.lock);
  ASSERT_FALSE(sink.records.empty());
  // Any other channel name would mean a rebinding mixed another object's names into a line.
  for (const auto& r : sink.records)
    ASSERT_TRUE(r.channel == L"CScannerTest" || r.channel == L"CScannerTest.Data") << px::WideToUtf8(r.channel);
}

struct TraceCase {
  const char* name;
  DWORD featureFlag, dataFlag;
  std::vector<std::wstring> lines;
};

TEST_F(LoggingTest, FunctionTraceLines) {
  // "data only" shows that the exit line still appears on the feature channel when only the data
  // channel has Info; 0x80004005 is E_FAIL.
  const TraceCase cases[] = {
      {"both channels", 4, 4,
       {L"CScannerTest|4|CScannerTest::Traced Entered.",
        L"CScannerTest.Data|4|CScannerTest::Traced: LONG lPID = 0x00001234",
        L"CScannerTest.Data|4|CScannerTest::Traced: *lpStatus = 0x0000001F",
        L"CScannerTest|4|CScannerTest::Traced Exited: (0x80004005)"}},
      // Without the data channel no result is registered: a full stop.
      {"feature only", 4, 0,
       {L"CScannerTest|4|CScannerTest::Traced Entered.", L"CScannerTest|4|CScannerTest::Traced Exited."}},
      {"data only", 1, 4,
       {L"CScannerTest.Data|4|CScannerTest::Traced: LONG lPID = 0x00001234",
        L"CScannerTest.Data|4|CScannerTest::Traced: *lpStatus = 0x0000001F",
        L"CScannerTest|4|CScannerTest::Traced Exited: (0x80004005)"}},
      {"neither", 1, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink.records.clear();
    SetFlags(L"CScannerTest", c.featureFlag);
    SetFlags(L"CScannerTest.Data", c.dataFlag);
    Scanner scanner;
    DWORD status = 0;
    EXPECT_EQ(scanner.Traced(&status), E_FAIL);
    EXPECT_EQ(Texts(), c.lines);
  }
}

TEST_F(LoggingTest, FunctionTraceResultForms) {
  DWORD feature = 4, data = 4;
  auto exitLine = [&](auto setup) {
    sink.records.clear();
    {
      // Built directly against the capture sink and the local flag words, so no registry cell is
      // involved.
      auto* trace = new CFuncTrace(L"F", &sink, L"Feat", &feature, L"Feat.Data", &data);
      // The inner block ends the holder, so the exit record is written before back() is read.
      CFuncTraceHolder holder(trace);
      setup(*trace);
    }
    return sink.records.back().text;
  };
  DWORD dword = 0x1F;
  LONG value = -3;
  bool flag = true;
  HRESULT hr = S_OK;
  std::wstring text = L"done";
  // A DWORD result is padded to eight places with spaces: 0x1F becomes "0x      1F".
  EXPECT_EQ(exitLine([&](CFuncTrace& t) { t.SetReturnDword(&dword); }), L"F Exited: (0x      1F)");
  EXPECT_EQ(exitLine([&](CFuncTrace& t) { t.SetReturnInt(&value); }), L"F Exited: (-3)");
  EXPECT_EQ(exitLine([&](CFuncTrace& t) { t.SetReturnBool(&flag); }), L"F Exited: (TRUE)");
  EXPECT_EQ(exitLine([&](CFuncTrace& t) { t.SetReturnWString(&text); }), L"F Exited: (done)");
  // The later SetReturnHResult replaces the integer form, so S_OK prints as 0x00000000.
  EXPECT_EQ(exitLine([&](CFuncTrace& t) {
              t.SetReturnInt(&value);
              t.SetReturnHResult(&hr);
            }),
            L"F Exited: (0x00000000)");
  exitLine([&](CFuncTrace& t) {
    // Kind 99 matches no known type and prints "[Unknown Param Type]"; records[1] is this line
    // because records[0] is "Entered.".
    t.AddOutputParams({{L"a = %d", &value, CFuncTrace::KindInt32},
                       {L"b = %d", &value, 99},
                       {L"c = %s", &text, CFuncTrace::KindWString}});
    value = 8;  // read at return, not when registered
  });
  EXPECT_EQ(sink.records[1].text, L"F: a = 8, [Unknown Param Type], c = done");
}

TEST_F(LoggingTest, LargeFilesAreNumberedAndNeverOverwritten) {
  std::wstring folder;
  ASSERT_TRUE(GetCommonAppDataFolder(L"Tolvane", L"Diagnostics\\LOGDATA", folder, true, true));
  SetFlags(L"CScannerTest", LogEntryInfo);
  Scanner scanner;
  ASSERT_NE(scanner.GetLogObject(), nullptr);
  std::wstring prefix = scanner.GetLargeFilePrefix();
  ASSERT_EQ(prefix.rfind(folder, 0), 0u);
  // A file already there under the next name is someone else's: skipped.
  std::filesystem::path taken = px::WideToUtf8(prefix + L"-0001-CScannerTest-Settings.xml");
  std::ofstream(taken) << "theirs";

  // Numbers go 0000, then 0002 because 0001 is taken, then 0003 for "Quiet"; the empty-text call
  // below takes no number and logs "<NULLSTRING>" instead.
  scanner._LogDataFileXML(L"Settings", L"<A/>", LogEntryInfo);
  // The level passed becomes the record's level, so this line appears at 1.
  scanner._LogDataFileXML(L"Settings", L"<B/>", LogEntryError);
  scanner._LogDataFile(L"Empty", L"", LogEntryInfo);
  scanner._LogLargeFile(L"Quiet", L"q", L"bin", static_cast<LogEntryClass>(3));

  std::ifstream first(px::WideToUtf8(prefix + L"-0000-CScannerTest-Settings.xml"));
  std::string content;
  std::getline(first, content);
  EXPECT_EQ(content, "<A/>");
  std::ifstream theirs(taken);
  std::getline(theirs, content);
  EXPECT_EQ(content, "theirs");
  std::ifstream second(px::WideToUtf8(prefix + L"-0002-CScannerTest-Settings.xml"));
  std::getline(second, content);
  EXPECT_EQ(content, "<B/>");
  EXPECT_TRUE(std::filesystem::exists(px::WideToUtf8(prefix + L"-0003-CScannerTest-Quiet.bin")));

  std::vector<std::wstring> expected = {
      L"CScannerTest.Data|4|LARGE FILE " + prefix + L"-0000-CScannerTest-Settings.xml",
      L"CScannerTest.Data|1|LARGE FILE " + prefix + L"-0002-CScannerTest-Settings.xml",
      L"CScannerTest|4|<NULLSTRING>", L"CScannerTest.Data|4|LARGE FILE "};
  EXPECT_EQ(Texts(), expected);
}

TEST_F(LoggingTest, StoreLogsUnderItsLeafName) {
  MSXML6StoreBSTR quiet;
  // The cell for "MSXML6StoreBSTR" is still 0, so the parse failure is not logged.
  EXPECT_FALSE(quiet.LoadXml(L"<A>"));
  EXPECT_TRUE(sink.records.empty());  // the error bit is off

  SetFlags(L"MSXML6StoreBSTR", LogEntryError | LogEntryInfo);
  MSXML6StoreBSTR store;
  EXPECT_FALSE(store.LoadXml(L"<A>\n<B>"));
  ASSERT_EQ(sink.records.size(), 1u);
  EXPECT_EQ(sink.records[0].channel, L"MSXML6StoreBSTR");
  EXPECT_EQ(sink.records[0].level, LogEntryError);
  // The unclosed <B> on the second line of the text is what the reported line number points to.
  EXPECT_EQ(sink.records[0].text.rfind(L"Parse error in line 2: ", 0), 0u);
  // The context view is a log line, never a dialog.
  ASSERT_TRUE(store.LoadXml(L"<A><B>1</B></A>"));
  // With nothing selected yet this logs "Context is Null."; records[0] is the parse error, so it
  // lands at index 1.
  store.ShowContextXml();
  ASSERT_TRUE(store.SelectNodes(L"B"));
  store.ShowContextXml();
  EXPECT_EQ(sink.records[1].text, L"Document from Context: Context is Null.");
  EXPECT_EQ(sink.records[2].text, L"Document from Context: <B>1</B>");
}

}  // namespace
