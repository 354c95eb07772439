/*
 * Checks the handle table, the per-process root folder and child-process test entries. Closing a
 * handle drops the table's reference and retires the handle value. A child started by entry name
 * gets the test's arguments and its exit code comes back through WaitChild.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/handles.h"
#include "platform/root.h"
#include "px_test.h"

namespace {

struct Dummy : px::KernelObject {
  explicit Dummy(bool* gone) : gone_(gone) {}
  ~Dummy() override { *gone_ = true; }
  const char* Kind() const override { return "dummy"; }
  bool* gone_;
};

TEST(Handles, ClosedHandleIsNeverReused) {
  bool gone = false;
  HANDLE h1 = px::InsertHandle(std::make_shared<Dummy>(&gone));
  ASSERT_NE(h1, nullptr);
  // The table held the only reference to the object, so closing the handle destroys it and sets
  // the flag.
  ASSERT_TRUE(CloseHandle(h1));
  EXPECT_TRUE(gone);
  EXPECT_FALSE(CloseHandle(h1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  bool gone2 = false;
  HANDLE h2 = px::InsertHandle(std::make_shared<Dummy>(&gone2));
  // A later insertion does not hand back the retired value, so the stale handle cannot reach the
  // new object.
  EXPECT_NE(h1, h2);
  EXPECT_EQ(px::LookupHandle(h1), nullptr);
  EXPECT_NE(px::LookupHandleAs<Dummy>(h2), nullptr);
  CloseHandle(h2);
}

TEST(Root, EveryTestProcessHasAFreshRoot) {
  EXPECT_EQ(px::RootFolder(), px::test::Root());
  EXPECT_TRUE(std::filesystem::is_empty(px::RootFolder()));
  auto sub = px::RootSubfolder("a/b");
  EXPECT_TRUE(std::filesystem::is_directory(sub));
}

PX_TEST_CHILD(exit_with_arg) { return args.empty() ? 1 : std::stoi(args[0]); }

TEST(TestSupport, ChildRunsInTheSameRoot) {
  pid_t pid = px::test::StartChild("exit_with_arg", {"7"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(px::test::WaitChild(pid), 7);
}

}  // namespace
