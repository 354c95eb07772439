// The process's handle table.  Every HANDLE the platform hands out (events,
// semaphores, threads, processes, file mappings, files and devices) names an
// object in this table.  Handle values only ever increase and are never
// reused, so a stale handle cannot name a newer object.
#pragma once

#include <memory>

#include "platform/wintypes.h"

namespace px {

// Base of every object a HANDLE can name.  Kinds add their own state; the
// kernel part of the platform knows how to wait on the waitable ones.
class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // A short name of the kind ("event", "semaphore", "device", ...), for logs
  // and for refusing a handle of the wrong kind.
  virtual const char* Kind() const = 0;
};

// Puts obj in the table and answers its new handle (never NULL and never
// INVALID_HANDLE_VALUE).
HANDLE InsertHandle(std::shared_ptr<KernelObject> obj);
// The object a handle names, or null (with ERROR_INVALID_HANDLE set) when the
// handle is not open in this process.
std::shared_ptr<KernelObject> LookupHandle(HANDLE h);
// Takes a handle out of the table; the object goes when its last holder lets
// it go.  False when the handle was not open.
bool RemoveHandle(HANDLE h);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE h) {
  auto obj = std::dynamic_pointer_cast<T>(LookupHandle(h));
  if (!obj) SetLastError(ERROR_INVALID_HANDLE);
  return obj;
}

}  // namespace px

extern "C" BOOL CloseHandle(HANDLE hObject);
