// Security identifiers and access tokens: enough for a program to ask
// whether its user is an administrator, and whether it runs elevated.
//
// A process has one token, opened with OpenProcessToken; threads never
// impersonate, so OpenThreadToken always fails with ERROR_NO_TOKEN, as it
// does on Windows for a thread without its own token.  The token's groups
// are Everyone (S-1-1-0), Users (S-1-5-32-545), the user's Linux groups
// (S-1-22-2-<gid>) and, for an administrator, Administrators (S-1-5-32-544):
//   - elevated: the effective user id is 0; Administrators is enabled, so
//     CheckTokenMembership answers TRUE;
//   - an administrator not elevated: a member of the administrators' Linux
//     group (env PX_ADMIN_GROUP, default "sudo"); Administrators is listed
//     for deny only (SE_GROUP_USE_FOR_DENY_ONLY), as under User Account
//     Control, so CheckTokenMembership answers FALSE;
//   - anybody else: no Administrators group.
// Tests choose the answer for a process and the processes it starts with
// px::SetUserKindForTests (env PX_USER_KIND: "user", "admin", "elevated").
//
// These answers only shape what a program shows; the real gates stay the
// host's peer check and the files' permissions.
#pragma once

#include "platform/wintypes.h"

typedef void* PSID;

typedef struct _SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

#define SECURITY_NT_AUTHORITY {{0, 0, 0, 0, 0, 5}}
#define SECURITY_WORLD_SID_AUTHORITY {{0, 0, 0, 0, 0, 1}}
#define SECURITY_BUILTIN_DOMAIN_RID 0x00000020L
#define DOMAIN_ALIAS_RID_ADMINS 0x00000220L
#define DOMAIN_ALIAS_RID_USERS 0x00000221L

typedef struct _SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
} SID_AND_ATTRIBUTES, *PSID_AND_ATTRIBUTES;

#define ANYSIZE_ARRAY 1
typedef struct _TOKEN_GROUPS {
  DWORD GroupCount;
  SID_AND_ATTRIBUTES Groups[ANYSIZE_ARRAY];
} TOKEN_GROUPS, *PTOKEN_GROUPS;

#define SE_GROUP_MANDATORY 0x00000001L
#define SE_GROUP_ENABLED_BY_DEFAULT 0x00000002L
#define SE_GROUP_ENABLED 0x00000004L
#define SE_GROUP_USE_FOR_DENY_ONLY 0x00000010L

typedef enum _TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenGroups = 2,
} TOKEN_INFORMATION_CLASS;

#define TOKEN_QUERY 0x0008
#define TOKEN_ALL_ACCESS 0x000F01FF

#ifndef ERROR_NO_TOKEN
#define ERROR_NO_TOKEN 1008L
#endif

extern "C" {

// A SID of nSubAuthorityCount (1 to 8) sub-authorities; free it with FreeSid.
BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                              DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2,
                              DWORD nSubAuthority3, DWORD nSubAuthority4, DWORD nSubAuthority5,
                              DWORD nSubAuthority6, DWORD nSubAuthority7, PSID* pSid);
PVOID FreeSid(PSID pSid);
BOOL EqualSid(PSID pSid1, PSID pSid2);
BOOL IsValidSid(PSID pSid);

// TokenHandle NULL: the calling process's token.  *IsMember is TRUE only for
// a group the token has enabled.
BOOL CheckTokenMembership(HANDLE TokenHandle, PSID SidToCheck, PBOOL IsMember);
// Always FALSE with ERROR_NO_TOKEN: no thread impersonates.
BOOL OpenThreadToken(HANDLE ThreadHandle, DWORD DesiredAccess, BOOL OpenAsSelf, PHANDLE TokenHandle);
// Only this process's token (GetCurrentProcess()); another process's fails
// with ERROR_ACCESS_DENIED.
BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle);
// TokenGroups: a TOKEN_GROUPS with the SIDs inside the same buffer.  Too
// small a buffer: FALSE, ERROR_INSUFFICIENT_BUFFER and the size needed.
BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                         LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength);

}  // extern "C"

namespace px {

enum class UserKind { User, Admin, Elevated };
inline constexpr const char* kUserKindEnvVar = "PX_USER_KIND";
inline constexpr const char* kAdminGroupEnvVar = "PX_ADMIN_GROUP";
// What this process's token says: PX_USER_KIND when set, else the real answer.
UserKind CurrentUserKind();
// Sets the answer for this process and (through PX_USER_KIND) its children.
void SetUserKindForTests(UserKind kind);

}  // namespace px
