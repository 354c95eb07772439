// The debug log: set-up from the registry, thread slots, the buffered
// writer, the line bound, and the private files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "CDebugLog.h"
#include "DebugLog.h"
#include "DeviceContext.h"
#include "LogTestSupport.h"
#include "platform/environment.h"
#include "platform/privatefiles.h"
#include "platform/textconv.h"
#include "platform/thread.h"
#include "px_test.h"

namespace {

using classic_test::DebugKey;
using classic_test::ReadLines;

std::string Root() { return px::test::Root().string(); }

// TearDown takes the log down and deletes the debug key, so no test's level, path or buffering
// reaches the next test.
class DebugLogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    LogTakeDown();
    classic_test::DeleteDebugKey();
  }
  // The log is taken down before the key is written, so that LogSetup reads the new key and not
  // the old one.
  static void SetUpLog(const DebugKey& key) {
    LogTakeDown();
    classic_test::WriteDebugKey(key);
    LogSetup();
  }
  // Matches a substring anywhere in any line, because each line starts with a time stamp the test
  // cannot predict.
  static bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

// The expected level is the larger of debugLevel and driverLevel: 0 and 2 give 2, 3 and 1 give 3.
// A backslashed save path ends up as a slash path, with one separator whether or not the key ends
// in one.
TEST_F(DebugLogTest, SetUpReadsTheDebugKey) {
  struct Case {
    const char* name;
    bool key;
    DebugKey values;
    DWORD level;
    std::string file;  // where the log is written, empty: nowhere
  } cases[] = {
      {"no key", false, {}, 0, ""},
      {"driver level above debug level", true, {.debugLevel = 0, .driverLevel = 2}, 2,
       classic_test::PrivateFolder() + "HXDrv.txt"},
      {"driver level below debug level", true, {.debugLevel = 3, .driverLevel = 1}, 3,
       classic_test::PrivateFolder() + "HXDrv.txt"},
      {"save path without separator", true,
       {.savePath = px::Utf8ToWide(Root() + "\\logs"), .debugLevel = 1}, 1, Root() + "/logs/HXDrv.txt"},
      {"save path with separator", true,
       {.savePath = px::Utf8ToWide(Root() + "\\logs2\\"), .debugLevel = 1}, 1, Root() + "/logs2/HXDrv.txt"},
      {"level 0", true, {.debugLevel = 0}, 0, ""},
  };
  // The two save-path cases write into these folders, so they must exist first.
  std::filesystem::create_directories(Root() + "/logs");
  std::filesystem::create_directories(Root() + "/logs2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no log, no key and no old file, so the existence check sees only this
    // case's output.
    LogTakeDown();
    classic_test::DeleteDebugKey();
    std::filesystem::remove(classic_test::PrivateFolder() + "HXDrv.txt");
    if (c.key) classic_test::WriteDebugKey(c.values);
    LogSetup();
    EXPECT_EQ(LogLevel(), c.level);
    LogMessage(1, "line of %s", c.name);
    // The log is taken down before reading, so buffered lines have reached the file.
    LogTakeDown();
    if (c.file.empty()) {
      EXPECT_FALSE(std::filesystem::exists(classic_test::PrivateFolder() + "HXDrv.txt"));
    } else {
      auto lines = ReadLines(c.file);
      EXPECT_TRUE(Contains(lines, "============Debug Start============"));
      EXPECT_TRUE(Contains(lines, std::string("line of ") + c.name));
      EXPECT_TRUE(Contains(lines, "Driver dll ("));
    }
  }
}

// With deleteLog 7, LogSetup deletes a log created 7 or more days ago. Ages 7 and 8 lose the old
// line, and age 6 keeps it.
TEST_F(DebugLogTest, DeleteLogMeasuresTheLogsCreationDay) {
  const std::string path = classic_test::PrivateFolder() + "HXDrv.txt";
  for (int age : {7, 6, 8}) {
    SCOPED_TRACE(age);
    SetUpLog({.debugLevel = 1, .buffered = 0});
    LogMessage(1, "old line");
    LogTakeDown();
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // A FILETIME counts 100 ns ticks, so one day is 86400 s times 10,000,000, which is
    // 864,000,000,000. Age 7 subtracts 6,048,000,000,000 ticks.
    uint64_t t = ((uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime) - uint64_t(age) * 864000000000ull;
    FILETIME created{DWORD(t), DWORD(t >> 32)};
    std::wstring wpath = px::Utf8ToWide(path);
    // Backdating the creation time makes the next setup judge the file as that many days old.
    ASSERT_TRUE(px::SetFileCreationTime(wpath.c_str(), &created));
    SetUpLog({.debugLevel = 1, .buffered = 0, .deleteLog = 7});
    LogTakeDown();
    EXPECT_EQ(Contains(ReadLines(path), "old line"), age < 7);
    std::filesystem::remove(path);
  }
}

// Slot 0 goes to the thread that ran LogSetup, and ids 1000 to 1006 take slots 1 to 7, so 1002
// sits in slot 3. A ninth thread is refused a slot, and its line is written with no indent.
TEST_F(DebugLogTest, ANinthThreadGetsNoSlotAndNoIndent) {
  SetUpLog({.debugLevel = 1, .buffered = 0});
  // Slot 0 is this thread; seven more threads fill the others.
  std::vector<DWORD> ids;
  for (DWORD id = 1000; id < 1007; ++id) {
    EXPECT_TRUE(LogRegisterThread(id)) << id;
    ids.push_back(id);
  }
  // The flag starts true, so a false value can only come from the ninth thread's refused
  // registration.
  std::atomic<bool> registered{true};
  std::thread ninth([&] {
    registered = LogRegisterThread(GetCurrentThreadId());
    LogMessage(1, "ninth thread line");
  });
  ninth.join();
  EXPECT_FALSE(registered);
  EXPECT_TRUE(LogUnregisterThread(1002));  // slot 3
  std::thread again([&] {
    registered = LogRegisterThread(GetCurrentThreadId());
    LogMessage(1, "slot three line");
  });
  again.join();
  EXPECT_TRUE(registered);
  LogTakeDown();
  auto lines = ReadLines(classic_test::PrivateFolder() + "HXDrv.txt");
  // The indent is the count of characters between the end of the " : " after the stamp and the
  // text. For example, slot 3 gives 12. The lambda returns -1 when the text is absent.
  auto indentOf = [&](const std::string& text) {
    for (const auto& l : lines) {
      size_t at = l.find(text);
      if (at == std::string::npos) continue;
      size_t stamp = l.find(" : ");
      return int(at - (stamp + 3));
    }
    return -1;
  };
  EXPECT_EQ(indentOf("ninth thread line"), 0);
  EXPECT_EQ(indentOf("slot three line"), 12);
}

// LogTakeDown has to flush the buffer, so the last buffered line is the file's last line.
TEST_F(DebugLogTest, ABufferedLineJustBeforeTakeDownReachesTheFile) {
  SetUpLog({.debugLevel = 1, .buffered = 1});
  LogMessage(1, "last words");
  LogTakeDown();
  auto lines = ReadLines(classic_test::PrivateFolder() + "HXDrv.txt");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("last words"), std::string::npos);
}

// Four threads write bodies of 300, 400, 500 and 600 letters, 'a' to 'd', both buffered and
// unbuffered. Lines must be bounded by kLogLineMax, end in CR LF, never mix letters from two
// threads, and arrive exactly kLines times per thread.
TEST_F(DebugLogTest, LongLinesFromFourThreadsAreCutWholeAndNeverTorn) {
  for (DWORD buffered : {1u, 0u}) {
    SCOPED_TRACE(buffered ? "buffered" : "unbuffered");
    std::filesystem::remove(classic_test::PrivateFolder() + "HXDrv.txt");
    SetUpLog({.debugLevel = 1, .buffered = buffered});
    const int kLines = buffered ? 3000 : 300;  // the ring wraps several times
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([t, kLines] {
        LogRegisterThread(GetCurrentThreadId());
        // For example, t = 2 gives a body of 500 'c' characters.
        std::string body(300 + t * 100, char('a' + t));
        for (int i = 0; i < kLines; ++i) LogMessage(1, "<T%d %05d %s>", t, i, body.c_str());
        LogUnregisterThread(GetCurrentThreadId());
      });
    for (auto& th : threads) th.join();
    LogTakeDown();
    // The file is read in binary so that each CR LF stays visible to the split below.
    std::ifstream in(classic_test::PrivateFolder() + "HXDrv.txt", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int counts[4] = {};
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find("\r\n", start);
      ASSERT_NE(end, std::string::npos) << "every line ends in CR LF";
      std::string line = all.substr(start, end - start);
      // The bound covers the line together with its two-byte CR LF ending.
      EXPECT_LE(line.size() + 2, kLogLineMax);
      size_t mark = line.find("<T");
      if (mark != std::string::npos) {
        int t = line[mark + 2] - '0';
        ASSERT_GE(t, 0);
        ASSERT_LT(t, 4);
        // The rest of a cut line is the thread's own letter only.
        std::string tail = line.substr(mark + 10);
        EXPECT_EQ(tail.find_first_not_of(std::string(1, char('a' + t)) + " "), std::string::npos) << line;
        ++counts[t];
      }
      // Skips the CR LF to reach the next line.
      start = end + 2;
    }
    for (int t = 0; t < 4; ++t) EXPECT_EQ(counts[t], kLines) << t;
  }
}

// With no writer running, LogMessage still writes to the file, returns a positive count, and cuts
// the 5000 'z' characters below kLogLineMax.
TEST_F(DebugLogTest, LinesWithoutAWriterAreBoundedToo) {
  SetUpLog({.debugLevel = 1, .buffered = 0});
  LogTakeDown();  // later lines go straight to the file
  std::string longText(5000, 'z');
  EXPECT_GT(LogMessage(1, "%s", longText.c_str()), 0);
  auto lines = ReadLines(classic_test::PrivateFolder() + "HXDrv.txt");
  ASSERT_FALSE(lines.empty());
  EXPECT_LT(lines.back().size(), kLogLineMax);
  EXPECT_EQ(lines.back().find_first_not_of('z'), std::string::npos);
}

// The private folder is mode 0700 and the log and dump files are 0600, with only the permission
// bits compared.
TEST_F(DebugLogTest, LogAndDumpFilesArePrivateAndNoLinkIsFollowed) {
  SetUpLog({.debugLevel = 3, .buffered = 0});
  const std::string folder = classic_test::PrivateFolder();
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder + "HXDrv.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const char page[] = "page bytes";
  // DumpAppend appends rather than overwrites: two calls of sizeof page (11 bytes, counting the
  // NUL) leave 22 bytes.
  ASSERT_TRUE(DumpAppend("job-IPRaw00-001.raw", page, sizeof page));
  ASSERT_TRUE(DumpAppend("job-IPRaw00-001.raw", page, sizeof page));
  ASSERT_EQ(::stat((folder + "job-IPRaw00-001.raw").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, off_t(2 * sizeof page));
  EXPECT_TRUE(DumpDelete("job-IPRaw00-001.raw"));
  EXPECT_FALSE(std::filesystem::exists(folder + "job-IPRaw00-001.raw"));

  const std::string target = Root() + "/elsewhere.bin";
  { std::ofstream(target) << "keep"; }
  // A link planted in the private folder that points outside it makes DumpAppend fail, and the
  // target keeps its 4 bytes "keep".
  ASSERT_EQ(::symlink(target.c_str(), (folder + "planted.raw").c_str()), 0);
  EXPECT_FALSE(DumpAppend("planted.raw", page, sizeof page));
  EXPECT_EQ(std::filesystem::file_size(target), 4u);
}

// A link placed where the user's folder would be, named by the effective uid, makes
// UserPrivateFolder pick a different path. The decoy stays empty, and the log lands in the folder
// actually chosen.
TEST_F(DebugLogTest, APrivateFolderThatIsALinkIsNeverFollowed) {
  const std::string users = Root() + "/Users";
  std::filesystem::create_directories(users);
  std::filesystem::create_directories(Root() + "/decoy");
  const std::string planted = users + "/" + std::to_string(::geteuid());
  ASSERT_EQ(::symlink((Root() + "/decoy").c_str(), planted.c_str()), 0);
  const std::filesystem::path own = px::UserPrivateFolder();
  ASSERT_FALSE(own.empty());
  EXPECT_NE(own, std::filesystem::path(planted)) << "the user's folder is another of its own";
  SetUpLog({.debugLevel = 1});
  LogMessage(1, "kept");
  LogTakeDown();
  EXPECT_TRUE(std::filesystem::is_empty(Root() + "/decoy"));
  EXPECT_FALSE(std::filesystem::is_empty(own));
}

// GetDeviceError prefers lastError, then pendingCode, and when both are 0 it answers -2999, never
// 0.
TEST(DeviceErrorTest, AFailedStepNeverReportsSuccess) {
  struct Case {
    int32_t lastError, pendingCode, expected;
  } cases[] = {{-2013, -2022, -2013}, {0, -2022, -2022}, {0, 0, -2999}};
  for (const Case& c : cases) {
    DeviceContext context;
    context.lastError = c.lastError;
    context.pendingCode = c.pendingCode;
    EXPECT_EQ(GetDeviceError(context), c.expected);
  }
}

// Values i * 17 give 00 to ff in the first sixteen bytes. Bytes 16 to 19 are 272, 289, 306 and 323
// mod 256, which is 10 21 32 43, on the line at hex offset 0010.
TEST(LogHexDumpTest, SixteenBytesALine) {
  classic_test::WriteDebugKey({.debugLevel = 1, .buffered = 0});
  LogSetup();
  uint8_t bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = uint8_t(i * 17);
  LogHexDump(1, bytes, sizeof bytes);
  LogTakeDown();
  auto lines = ReadLines(classic_test::PrivateFolder() + "HXDrv.txt");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 2].find("0000 : 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff "),
            std::string::npos);
  EXPECT_NE(lines.back().find("0010 : 10 21 32 43 "), std::string::npos);
}

}  // namespace
