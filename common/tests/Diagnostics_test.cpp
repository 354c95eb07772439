#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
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
#include "platform/eventlog.h"
#include "platform/module.h"
#include "platform/root.h"
#include "platform/textconv.h"
#include "platform/thread.h"
#include "px_test.h"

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
  // The writer and the configuration watcher run on their own threads:
  // a test waits until what they do shows, looked at every 10 ms.
  static bool Eventually(const std::function<bool()>& condition) {
    return px::test::WaitUntil(condition, std::chrono::minutes(1), std::chrono::milliseconds(10));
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

// ---- The log writer's file, which members of the group can reach ------------

// A member of the group (uid args[0], group args[1]) puts a FIFO ("fifo")
// or a link to args[3] ("link") at args[2].
PX_TEST_CHILD(LogPlanter) {
  if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(std::stoul(args.at(1)))) != 0 ||
      setuid(static_cast<uid_t>(std::stoul(args.at(0)))) != 0)
    return 100;
  if (args.at(2) == "fifo") return mkfifo(args.at(3).c_str(), 0666) == 0 ? 0 : 1;
  return symlink(args.at(4).c_str(), args.at(3).c_str()) == 0 ? 0 : 1;
}

using EmitFunction = LONG (*)(const wchar_t*, DWORD, DWORD, DWORD, const wchar_t*, const wchar_t*, const wchar_t*);

// What a member puts at the log's name in the shared log/ folder (or at the
// file PX480N_LOG_FILE names) is neither waited on nor followed: the record
// is dropped at once and the process logging goes on; once the name is
// free again the records go to a plain file.
TEST(LogWriter, WhatAMemberPutsAtTheLogsNameIsNeitherWaitedOnNorFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "playing other users takes the superuser";
  HMODULE writer = LoadLibraryW(px::Utf8ToWide(PX_LOGWRITER_PATH).c_str());
  ASSERT_NE(writer, nullptr);
  const auto emit = reinterpret_cast<EmitFunction>(GetProcAddress(writer, "Emit"));
  ASSERT_NE(emit, nullptr);
  const int made = px::OpenRootLogFile("events.log");  // log/ as the root has it: shared, sticky
  ASSERT_GE(made, 0);
  close(made);
  struct stat root {};
  ASSERT_EQ(stat(px::RootFolder().c_str(), &root), 0);
  chmod(px::RootFolder().c_str(), 0770);
  const fs::path victim = px::RootFolder() / "victim";
  std::ofstream(victim) << "untouched";
  const fs::path shared = px::RootFolder() / "log" / "shared.log";

  struct Row {
    const char* what;
    const char* planted;  // "fifo" or "link"
    fs::path log;
    const char* named;  // PX480N_LOG_FILE, or null for the root's log
  } rows[] = {{"FIFO at log/px480n.log", "fifo", px::RootFolder() / "log" / "px480n.log", nullptr},
              {"link at log/px480n.log", "link", px::RootFolder() / "log" / "px480n.log", nullptr},
              {"FIFO at the named file", "fifo", shared, "shared.log"},
              {"link at the named file", "link", shared, "shared.log"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.named) {
      setenv("PX480N_LOG_FILE", row.log.c_str(), 1);
    } else {
      unsetenv("PX480N_LOG_FILE");
    }
    fs::remove(row.log);
    ASSERT_EQ(px::test::WaitChild(px::test::StartChild(
                  "LogPlanter", {"5001", std::to_string(root.st_gid), row.planted, row.log.string(), victim.string()})),
              0);
    auto record = std::async(std::launch::async, [&] {
      return emit(L"Tolvane", 4, 1, 1, L"2026-01-01 00:00:00.000", L"PX480nTest.Planted", L"planted");
    });
    const bool returned = record.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!returned) {
      // Let the writer go: a reader at the FIFO.
      const int reader = open(row.log.c_str(), O_RDONLY | O_NONBLOCK);
      record.wait();
      close(reader);
    }
    EXPECT_TRUE(returned) << "the writer waits on what the member put there";
    EXPECT_EQ(record.get(), 0) << "a record written to what the member put there";
    std::ifstream in(victim);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "untouched");
    struct stat st {};
    ASSERT_EQ(lstat(row.log.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode) || S_ISLNK(st.st_mode));
    // Its own file again once the name is free.
    fs::remove(row.log);
    EXPECT_EQ(emit(L"Tolvane", 4, 1, 1, L"2026-01-01 00:00:00.000", L"PX480nTest.Planted", L"plain"), 1);
    ASSERT_EQ(lstat(row.log.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  unsetenv("PX480N_LOG_FILE");
  FreeLibrary(writer);
}

}  // namespace

