#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include "common/CLogClient.h"
#include "common/Diagnostics.h"
#include "OrnDiagConfig.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/root.h"
#include "platform/textconv.h"
#include "platform/thread.h"

namespace fs = std::filesystem;

namespace {

class Feeder : public CLogClient {
 public:
  Feeder() : CLogClient(L"CFeederTest") {}
  void Say(const wchar_t* text) { PXLOG_INFO(L"%s", text); }
};

// The diagnostics configuration and the log file of one test, in its root.
class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    px::SetTimeScale(50);  // the configuration is looked at every 20 ms
    config = px::RootFolder() / "diagnostics.conf";
    logFile = px::RootFolder() / "diagnostics.log";
    SetEnvironmentVariableW(L"PX480N_DIAG_CONFIG", px::Utf8ToWide(config.string()).c_str());
    SetEnvironmentVariableW(L"PX480N_LOG_FILE", px::Utf8ToWide(logFile.string()).c_str());
  }
  void TearDown() override {
    StopDiagnostics();
    px::SetTimeScale(1);
  }
  void WriteConfig(const std::string& emitter, const std::string& flags) {
    std::ofstream out(config.string() + ".new");
    out << "# test configuration\nemitter = " << emitter << "\n\n[PX480nTest]\n" << flags;
    out.close();
    fs::rename(config.string() + ".new", config);
  }
  std::string Log() {
    std::ifstream in(logFile);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits until the condition holds: polls every 10 ms of real time and
  // gives up after 10 s, long enough for a loaded machine (the writer and
  // the configuration watcher run on their own threads); a passing test
  // returns at the first round that sees the condition.
  template <class F>
  bool Eventually(F condition) {
    for (int i = 0; i < 1000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  }
  fs::path config, logFile;
};

TEST_F(DiagnosticsTest, WithoutConfigurationNoSinkIsPublished) {
  CLogInterfacePtr* holder = GetModuleLogObjectPtr();
  StartDiagnostics(L"Tolvane", L"PX480nTest");
  EXPECT_EQ(holder->Get(), nullptr);
  EXPECT_EQ(GetModuleLogObjectPtr(), holder);
  Feeder feeder;
  EXPECT_EQ(feeder.GetLogObject(), nullptr);
  StopDiagnostics();
  StopDiagnostics();  // nothing running: only the names go
}

TEST_F(DiagnosticsTest, RecordsReachTheLogWriterAndFollowTheConfiguration) {
  WriteConfig(PX_LOGWRITER_PATH, "CFeederTest = 7\nCFeederTest.Data = 0\n");
  StartDiagnostics(L"Tolvane", L"PX480nTest");
  CLogInterface* sink = GetModuleLogObjectPtr()->Get();
  ASSERT_NE(sink, nullptr);
  StartDiagnostics(L"Tolvane", L"Other");  // already running: nothing changes
  EXPECT_EQ(GetModuleLogObjectPtr()->Get(), sink);

  Feeder feeder;
  feeder.Say(L"first");
  EXPECT_NE(Log().find("\tTolvane\t4\t"), std::string::npos);
  EXPECT_NE(Log().find("\tPX480nTest.CFeederTest\tfirst\n"), std::string::npos);

  // Switched off in the file: every object of the class follows by itself.
  WriteConfig(PX_LOGWRITER_PATH, "CFeederTest = 0\n");
  ASSERT_TRUE(Eventually([&] { return feeder._getFeatureFlag() == 0; }));
  feeder.Say(L"second");
  EXPECT_EQ(Log().find("second"), std::string::npos);
  WriteConfig(PX_LOGWRITER_PATH, "* = 4\n");
  ASSERT_TRUE(Eventually([&] { return feeder._getFeatureFlag() == 4; }));
  Feeder other;
  other.Say(L"third");
  EXPECT_NE(Log().find("third"), std::string::npos);

  // A reload writes the words of the channels the file lists: one it does
  // not list keeps its word.
  WriteConfig(PX_LOGWRITER_PATH, "CFeederTest.Data = 2\n");
  ASSERT_TRUE(Eventually([&] { return feeder._getDataFlag() == 2; }));
  EXPECT_EQ(feeder._getFeatureFlag(), 4u);

  StopDiagnostics();
  EXPECT_EQ(GetModuleLogObjectPtr()->Get(), nullptr);
  feeder.Say(L"after");
  EXPECT_EQ(Log().find("after"), std::string::npos);
}

TEST_F(DiagnosticsTest, OnlyAUsableAndSafeLogWriterIsLoaded) {
  // A library without Emit: output stops until the path changes again.
  WriteConfig(PX_PLATFORM_PATH, "CFeederTest = 4\n");
  StartDiagnostics(L"Tolvane", L"PX480nTest");
  ASSERT_NE(GetModuleLogObjectPtr()->Get(), nullptr);
  Feeder feeder;
  feeder.Say(L"lost");
  EXPECT_EQ(Log().find("lost"), std::string::npos);

  // A writer that anyone could replace is refused, as is a relative path.
  fs::path copy = px::RootFolder() / "writable-writer.so";
  fs::copy_file(PX_LOGWRITER_PATH, copy);
  fs::permissions(copy, fs::perms::others_write, fs::perm_options::add);
  WriteConfig(copy.string(), "CFeederTest = 4\n# unsafe\n");
  Sleep(1000);  // several looks at the configuration
  feeder.Say(L"unsafe");
  WriteConfig("libpxlogwriter.so", "CFeederTest = 4\n# relative path\n");
  Sleep(1000);
  feeder.Say(L"relative");
  EXPECT_EQ(Log().find("unsafe"), std::string::npos);
  EXPECT_EQ(Log().find("relative"), std::string::npos);

  WriteConfig(PX_LOGWRITER_PATH, "CFeederTest = 4\n# usable again\n");
  ASSERT_TRUE(Eventually([&] {
    feeder.Say(L"back");
    return Log().find("back") != std::string::npos;
  }));
}

// Threads keep logging while the writer is swapped, unloaded and loaded
// again, and while diagnostics stop and start: no call may find its sink or
// its writer gone (the sanitizer build checks the memory).
TEST_F(DiagnosticsTest, LoggingGoesOnWhileTheWriterAndTheSinkChange) {
  WriteConfig(PX_LOGWRITER_PATH, "CFeederTest = 4\n");
  StartDiagnostics(L"Tolvane", L"PX480nTest");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      Feeder feeder;
      for (int i = 0; i < 3000 && !stop; ++i) feeder.Say(L"busy");
    });
  }
  for (int round = 0; round < 12; ++round) {
    WriteConfig(round % 2 ? PX_PLATFORM_PATH : PX_LOGWRITER_PATH,
                "CFeederTest = 4\n# round " + std::to_string(round) + "\n");
    Sleep(100);
    if (round % 4 == 3) {
      StopDiagnostics();
      StartDiagnostics(L"Tolvane", L"PX480nTest");
    }
  }
  WriteConfig(PX_LOGWRITER_PATH, "CFeederTest = 4\n# the end\n");
  const bool settled = Eventually([&] {
    Feeder feeder;
    feeder.Say(L"settled");
    return Log().find("settled") != std::string::npos;
  });
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_TRUE(settled);
}

// Two versions of the file written back to back fall within one tick of the
// file system's clock and may have the same size: the replacement must still
// be seen.
TEST_F(DiagnosticsTest, AReplacedConfigurationIsSeenEvenWithTheSameTimeAndSize) {
  WriteConfig("/a/emitter-one.so", "CFeederTest = 1\n");
  std::unique_ptr<COrnDiagConfig> watched = COrnDiagConfig::Create(config);
  ASSERT_NE(watched, nullptr);
  for (int version = 2; version <= 9; ++version) {
    WriteConfig("/a/emitter-" + std::string(version % 2 ? "one" : "two") + ".so",
                "CFeederTest = " + std::to_string(version) + "\n");
    EXPECT_TRUE(watched->Refresh()) << "version " << version;
    EXPECT_EQ(watched->GetChannelFlag(L"PX480nTest", L"CFeederTest"), static_cast<uint32_t>(version));
  }
  EXPECT_FALSE(watched->Refresh());
}

}  // namespace
