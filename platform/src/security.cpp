// Security identifiers and the process token (platform/security.h).
#include "platform/security.h"

#include <grp.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/handles.h"
#include "platform/process.h"

namespace {

// The layout of a SID, as Windows keeps it.
struct SidRecord {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  // Room for the eight sub-authorities AllocateAndInitializeSid accepts; only the first
  // SubAuthorityCount entries are meaningful, and SidLength counts just those.
  DWORD SubAuthority[8];
};

constexpr BYTE kMaxSubAuthorities = 8;

// Revision, count and the six authority bytes take 8 bytes, then 4 per sub-authority: a SID with
// two sub-authorities is 16 bytes, so EqualSid never compares the unused slots.
size_t SidLength(const SidRecord* sid) { return 8 + sizeof(DWORD) * sid->SubAuthorityCount; }

// The authority number goes in the last of the six authority bytes, the others staying zero, so
// MakeSid(5, ...) gives an S-1-5 SID; sub-authorities fill from index 0 and set the count as they
// go.
SidRecord MakeSid(BYTE authority, std::initializer_list<DWORD> subs) {
  SidRecord sid{};
  sid.Revision = 1;
  sid.IdentifierAuthority.Value[5] = authority;
  for (DWORD s : subs) sid.SubAuthority[sid.SubAuthorityCount++] = s;
  return sid;
}

struct TokenGroup {
  SidRecord sid;
  DWORD attributes;
};

// Holds the groups as they were when OpenProcessToken made it; a later change of user kind or Unix
// groups is not seen through this handle.
class TokenObject : public px::KernelObject {
 public:
  const char* Kind() const override { return "token"; }
  std::vector<TokenGroup> groups;
};

bool InAdminGroup() {
  const char* name = std::getenv(px::kAdminGroupEnvVar);
  // The admin group is named by the environment variable, or "sudo" when it is unset or empty; an
  // unknown group makes nobody an admin.
  const struct group* admins = getgrnam(name && *name ? name : "sudo");
  if (!admins) return false;
  const int n = getgroups(0, nullptr);
  if (n < 0) return false;
  std::vector<gid_t> gids(static_cast<size_t>(n) + 1);
  const int got = getgroups(n, gids.data());
  // Kept to what the second call actually returned (nothing on failure), then the effective group
  // is added, since getgroups need not list it.
  gids.resize(got < 0 ? 0 : static_cast<size_t>(got));
  gids.push_back(getegid());
  for (gid_t g : gids) {
    if (g == admins->gr_gid) return true;
  }
  return false;
}

// The groups of this process's token, in the order Windows lists them.
std::vector<TokenGroup> ProcessGroups() {
  constexpr DWORD kOn = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
  std::vector<TokenGroup> groups;
  groups.push_back({MakeSid(1, {0}), kOn});  // Everyone
  const px::UserKind kind = px::CurrentUserKind();
  // An elevated user gets Administrators enabled and marked as owner; an admin who is not elevated
  // gets it deny-only, so CheckTokenMembership, which needs SE_GROUP_ENABLED, answers not a
  // member.
  if (kind == px::UserKind::Elevated) {
    groups.push_back({MakeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}), kOn | 0x8 /*owner*/});
  } else if (kind == px::UserKind::Admin) {
    groups.push_back({MakeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}), SE_GROUP_USE_FOR_DENY_ONLY});
  }
  groups.push_back({MakeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}), kOn});
  const int n = getgroups(0, nullptr);
  std::vector<gid_t> gids(n > 0 ? static_cast<size_t>(n) : 0);
  // If the group count changed between the two calls, no Unix groups are listed at all rather than
  // a partial set.
  if (n > 0 && getgroups(n, gids.data()) != n) gids.clear();
  // Each Unix group becomes S-1-22-2-<gid>: gid 27 gives S-1-22-2-27.
  for (gid_t g : gids) groups.push_back({MakeSid(22, {2, static_cast<DWORD>(g)}), kOn});
  return groups;
}

}  // namespace

namespace px {

UserKind CurrentUserKind() {
  // The environment overrides detection; any value other than the three names falls through to the
  // effective uid and the admin group.
  const char* forced = std::getenv(kUserKindEnvVar);
  if (forced && std::strcmp(forced, "elevated") == 0) return UserKind::Elevated;
  if (forced && std::strcmp(forced, "admin") == 0) return UserKind::Admin;
  if (forced && std::strcmp(forced, "user") == 0) return UserKind::User;
  if (geteuid() == 0) return UserKind::Elevated;
  return InAdminGroup() ? UserKind::Admin : UserKind::User;
}

void SetUserKindForTests(UserKind kind) {
  const char* text = kind == UserKind::Elevated ? "elevated" : kind == UserKind::Admin ? "admin" : "user";
  // Set in the environment rather than held in memory, so CurrentUserKind and processes started
  // afterwards see the same kind.
  setenv(kUserKindEnvVar, text, 1);
}

}  // namespace px

extern "C" BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                                         DWORD s0, DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6,
                                         DWORD s7, PSID* pSid) {
  if (!pIdentifierAuthority || !pSid || nSubAuthorityCount == 0 || nSubAuthorityCount > kMaxSubAuthorities) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* sid = new (std::nothrow) SidRecord{};
  if (!sid) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  // All eight arguments are gathered but only the first nSubAuthorityCount are copied; the rest
  // stay zero from the value-initialised record.
  const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  sid->Revision = 1;
  sid->SubAuthorityCount = nSubAuthorityCount;
  sid->IdentifierAuthority = *pIdentifierAuthority;
  std::memcpy(sid->SubAuthority, subs, sizeof(DWORD) * nSubAuthorityCount);
  *pSid = sid;
  return TRUE;
}

extern "C" PVOID FreeSid(PSID pSid) {
  delete static_cast<SidRecord*>(pSid);
  return nullptr;
}

// Only the revision and the count are checked; a null pointer is invalid.
extern "C" BOOL IsValidSid(PSID pSid) {
  const auto* sid = static_cast<const SidRecord*>(pSid);
  return sid && sid->Revision == 1 && sid->SubAuthorityCount <= kMaxSubAuthorities;
}

extern "C" BOOL EqualSid(PSID pSid1, PSID pSid2) {
  if (!IsValidSid(pSid1) || !IsValidSid(pSid2)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto* a = static_cast<const SidRecord*>(pSid1);
  const auto* b = static_cast<const SidRecord*>(pSid2);
  SetLastError(ERROR_SUCCESS);
  return SidLength(a) == SidLength(b) && std::memcmp(a, b, SidLength(a)) == 0;
}

// No thread ever has its own token: callers get ERROR_NO_TOKEN and fall back to the process token.
extern "C" BOOL OpenThreadToken(HANDLE, DWORD, BOOL, PHANDLE TokenHandle) {
  if (TokenHandle) *TokenHandle = nullptr;
  SetLastError(ERROR_NO_TOKEN);
  return FALSE;
}

extern "C" BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD, PHANDLE TokenHandle) {
  if (!TokenHandle) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *TokenHandle = nullptr;
  // Only this process's token is available, whether asked for through the pseudo-handle or through
  // a real handle whose process id is this one.
  if (ProcessHandle != GetCurrentProcess() && GetProcessId(ProcessHandle) != GetCurrentProcessId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  auto token = std::make_shared<TokenObject>();
  token->groups = ProcessGroups();
  *TokenHandle = px::InsertHandle(token);
  return TRUE;
}

extern "C" BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                    LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength) {
  auto token = px::LookupHandleAs<TokenObject>(TokenHandle);
  if (!token) return FALSE;
  if (TokenInformationClass != TokenGroups || !ReturnLength) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The TOKEN_GROUPS header and array first, the SIDs after it.
  const size_t count = token->groups.size();
  // Room for at least one entry even with no groups; with three groups the buffer needs the
  // header, three SID_AND_ATTRIBUTES and three whole 40-byte SID records.
  const size_t head = offsetof(TOKEN_GROUPS, Groups) + sizeof(SID_AND_ATTRIBUTES) * (count ? count : 1);
  const size_t need = head + count * sizeof(SidRecord);
  *ReturnLength = static_cast<DWORD>(need);
  if (!TokenInformation || TokenInformationLength < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* out = static_cast<TOKEN_GROUPS*>(TokenInformation);
  BYTE* sids = static_cast<BYTE*>(TokenInformation) + head;
  out->GroupCount = static_cast<DWORD>(count);
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(sids, &token->groups[i].sid, sizeof(SidRecord));
    // Each Sid points into the caller's own buffer, so the result stays valid only as long as that
    // buffer does.
    out->Groups[i].Sid = sids;
    out->Groups[i].Attributes = token->groups[i].attributes;
    sids += sizeof(SidRecord);
  }
  return TRUE;
}

extern "C" BOOL CheckTokenMembership(HANDLE TokenHandle, PSID SidToCheck, PBOOL IsMember) {
  if (!IsMember || !IsValidSid(SidToCheck)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *IsMember = FALSE;
  std::vector<TokenGroup> groups;
  // A null handle checks groups computed afresh for this process; a token handle checks the
  // snapshot it was opened with.
  if (TokenHandle) {
    auto token = px::LookupHandleAs<TokenObject>(TokenHandle);
    if (!token) return FALSE;
    groups = token->groups;
  } else {
    groups = ProcessGroups();
  }
  for (auto& g : groups) {
    if ((g.attributes & SE_GROUP_ENABLED) && EqualSid(&g.sid, SidToCheck)) {
      *IsMember = TRUE;
      break;
    }
  }
  return TRUE;
}
