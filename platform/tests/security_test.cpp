/*
 * Checks how the platform emulates administrator rights. For each user kind set through
 * SetUserKindForTests, Ask reads two answers from the process token, enabled membership and
 * whether the Administrators SID is listed, and compares them with the expected row. Further tests
 * check that child processes report the kind set in their parent, that SIDs compare by value, and
 * that calls with bad arguments fail.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/handles.h"
#include "platform/process.h"
#include "platform/security.h"
#include "px_test.h"

namespace {

// Builds the BUILTIN\Administrators SID from two sub-authorities; each caller must release it with
// FreeSid.
PSID AdminsSid() {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID sid = nullptr;
  EXPECT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                       &sid));
  return sid;
}

// What the two administrator questions answer: enabled membership, and
// Administrators listed in the token whatever its attributes.
struct Answers {
  bool member;
  bool listed;
};

// A null token in CheckTokenMembership means the calling thread's effective token, so the answer
// through the process token must match it.
Answers Ask() {
  Answers a{false, false};
  PSID admins = AdminsSid();
  BOOL member = FALSE;
  EXPECT_TRUE(CheckTokenMembership(nullptr, admins, &member));
  a.member = member != FALSE;
  HANDLE token = nullptr;
  // No impersonation token is expected on this thread, so the null-token query above consults the
  // process token.
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  // The first call, with no buffer, fails with ERROR_INSUFFICIENT_BUFFER and only fills in the
  // size the second call needs.
  EXPECT_FALSE(GetTokenInformation(token, TokenGroups, nullptr, 0, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  std::vector<BYTE> buffer(size);
  EXPECT_TRUE(GetTokenInformation(token, TokenGroups, buffer.data(), size, &size));
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    if (EqualSid(groups->Groups[i].Sid, admins)) a.listed = true;
  }
  BOOL viaToken = FALSE;
  EXPECT_TRUE(CheckTokenMembership(token, admins, &viaToken));
  EXPECT_EQ(viaToken != FALSE, a.member);
  CloseHandle(token);
  FreeSid(admins);
  return a;
}

// A non-elevated administrator has Administrators among its groups yet is not an enabled member;
// only the elevated kind has both.
TEST(SecurityTest, ThreeKindsOfUser) {
  struct Row {
    px::UserKind kind;
    const char* name;
    bool member, listed;
  } rows[] = {
      {px::UserKind::User, "standard user", false, false},
      {px::UserKind::Admin, "administrator, not elevated", false, true},
      {px::UserKind::Elevated, "elevated administrator", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    px::SetUserKindForTests(row.kind);
    EXPECT_EQ(px::CurrentUserKind(), row.kind);
    const Answers a = Ask();
    EXPECT_EQ(a.member, row.member);
    EXPECT_EQ(a.listed, row.listed);
  }
}

// The child's exit code carries the user kind it sees, so the parent can compare it with the kind
// it set.
PX_TEST_CHILD(report_user_kind) { return static_cast<int>(px::CurrentUserKind()); }

TEST(SecurityTest, ChildrenInheritTheKind) {
  px::SetUserKindForTests(px::UserKind::Admin);
  EXPECT_EQ(px::test::WaitChild(px::test::StartChild("report_user_kind")), static_cast<int>(px::UserKind::Admin));
  px::SetUserKindForTests(px::UserKind::Elevated);
  EXPECT_EQ(px::test::WaitChild(px::test::StartChild("report_user_kind")), static_cast<int>(px::UserKind::Elevated));
}

TEST(SecurityTest, SidsCompareByValueAndBadArgumentsFail) {
  PSID a = AdminsSid();
  PSID b = AdminsSid();
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID users = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 0, 0, 0, 0, 0, 0,
                                       &users));
  EXPECT_TRUE(EqualSid(a, b));
  EXPECT_FALSE(EqualSid(a, users));
  PSID none = nullptr;
  // Both sub-authority counts are rejected, and the out pointer stays null through both failures.
  EXPECT_FALSE(AllocateAndInitializeSid(&nt, 0, 0, 0, 0, 0, 0, 0, 0, 0, &none));
  EXPECT_FALSE(AllocateAndInitializeSid(&nt, 9, 0, 0, 0, 0, 0, 0, 0, 0, &none));
  EXPECT_EQ(none, nullptr);
  BOOL member = TRUE;
  // 0x7777 names no open handle, so each token call must fail on it.
  EXPECT_FALSE(CheckTokenMembership(reinterpret_cast<HANDLE>(0x7777), a, &member));
  HANDLE token = nullptr;
  EXPECT_FALSE(OpenProcessToken(reinterpret_cast<HANDLE>(0x7777), TOKEN_QUERY, &token));
  EXPECT_FALSE(GetTokenInformation(reinterpret_cast<HANDLE>(0x7777), TokenGroups, nullptr, 0, nullptr));
  FreeSid(a);
  FreeSid(b);
  FreeSid(users);
}

}  // namespace
