// File mappings backed by memory ("page-file backed" mappings).  Named ones
// are shared by every process of the root, with the namespaces and lifetime
// of named events (platform/sync.h); a view keeps its mapping alive after
// the handle is closed, as on Windows.  Views may start at any offset: the
// pages around it are mapped and the pointer handed out points at the
// offset itself.
#pragma once

#include "platform/sync.h"
#include "platform/wintypes.h"

#define PAGE_NOACCESS 0x01u
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define PAGE_WRITECOPY 0x08u
#define SEC_COMMIT 0x08000000u
#define SEC_RESERVE 0x04000000u

#define FILE_MAP_COPY 0x0001u
#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_ALL_ACCESS 0x000F001Fu
#define SECTION_QUERY 0x0001u

#ifndef ERROR_INVALID_ADDRESS
#define ERROR_INVALID_ADDRESS 487L
#endif

extern "C" {

// hFile must be INVALID_HANDLE_VALUE (memory-backed); the size must not be 0.
// On a name that exists the existing mapping is answered, with its own size,
// and the last error is ERROR_ALREADY_EXISTS.  The attributes' descriptor
// may be px::CreatorAndHostDescriptor(); any other gives a new mapping the
// platform's standard access (sync.h).
HANDLE CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES lpFileMappingAttributes, DWORD flProtect,
                          DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, LPCWSTR lpName);
HANDLE OpenFileMappingW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
// dwNumberOfBytesToMap 0 maps to the end.  A view past the end of the
// mapping, or with more access than the handle has, fails with
// ERROR_ACCESS_DENIED; one of a mapping whose file another process cut
// short, with ERROR_FILE_CORRUPT.
LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                     DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap);
BOOL UnmapViewOfFile(LPCVOID lpBaseAddress);
BOOL FlushViewOfFile(LPCVOID lpBaseAddress, SIZE_T dwNumberOfBytesToFlush);

}  // extern "C"

namespace px {

// Whether the view holding `address` still holds what was written there:
// TRUE while it does; FALSE with ERROR_FILE_CORRUPT once another process
// cut the mapping's file short under it (a member of the scanner group may
// write, and so truncate, a named mapping's file).  Touching such a view
// never faults: its lost pages read as zeros and take writes that nobody
// sees.  ERROR_INVALID_ADDRESS for an address in no view.
BOOL CheckMappedView(LPCVOID address);

// A security descriptor for a named mapping that holds one user's
// documents on their way to the host (a client's raster blocks and meta
// buffer): as a DACL that allows the creator and the host's account alone,
// with no entry for the scanner group.  The host's account is the root's
// owner, whom the host service runs as in every layout (the superuser's
// root, or a desktop owner's serving members).  Another member's open of
// the mapping, for reading or writing, fails with ERROR_ACCESS_DENIED.  It
// takes effect when the create makes the mapping, not on a name that
// exists already.
PVOID CreatorAndHostDescriptor();

// The size of the mapping a handle names, or 0 (with the last error set).
ULONGLONG MappingSize(HANDLE hFileMappingObject);

// The user id owning a named object (event, semaphore or mapping): the
// user whose process created it.  FALSE with ERROR_FILE_NOT_FOUND when no
// such object exists.
BOOL GetNamedObjectOwner(LPCWSTR name, DWORD* userId);

// Makes a named object unreachable for later opens by any process (they
// fail with ERROR_ACCESS_DENIED), or reachable again; for tests of the paths
// where a peer refuses access.  Works for events and semaphores too.
BOOL SetNamedObjectAccessDenied(LPCWSTR name, BOOL denied);

}  // namespace px
