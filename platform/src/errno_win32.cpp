/*
 * Translates a Linux errno into a Win32 error code through a fixed table. EEXIST returns the code
 * the caller supplies, and any errno missing from the table gives ERROR_GEN_FAILURE.
 */
#include "errno_win32.h"

#include <cerrno>

#include "platform/fsutil.h"

namespace px {
namespace {

struct ErrnoRow {
  int error;
  DWORD win32;
};

constexpr ErrnoRow kErrnoTable[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},       {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EACCES, ERROR_ACCESS_DENIED},        {EPERM, ERROR_ACCESS_DENIED},
    {EROFS, ERROR_ACCESS_DENIED},         {EISDIR, ERROR_ACCESS_DENIED},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},     {ENOSPC, ERROR_DISK_FULL},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},  {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EBUSY, ERROR_SHARING_VIOLATION},     {EXDEV, ERROR_NOT_SUPPORTED},
};

}  // namespace

DWORD ErrorFromErrno(int error, DWORD exists) {
  // EEXIST has no single mapping here, so the caller passes in the code it wants for it.
  if (error == EEXIST) return exists;
  for (const ErrnoRow& row : kErrnoTable)
    if (row.error == error) return row.win32;
  return ERROR_GEN_FAILURE;
}

}  // namespace px
