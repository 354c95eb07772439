/*
 * Provides file mappings backed by shared objects that AcquireObject hands out, never by files on
 * disk. CreateFileMappingW and OpenFileMappingW wrap an object in a handle that carries FILE_MAP_*
 * rights. MapViewOfFile checks those rights and the bounds, mmaps the object's data descriptor and
 * registers the pages with the SIGBUS guard. Each view is kept in one process-wide, mutex-guarded
 * map keyed by the address handed to the caller. UnmapViewOfFile and FlushViewOfFile need that
 * exact address, while CheckMappedView accepts any address inside a view and tells whether its
 * file still covers it.
 */
#include "platform/mapping.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "kernel_object.h"
#include "mapguard.h"

namespace px {
namespace {

// Several handles may share one SyncObject, each with its own rights; MapViewOfFile checks the
// handle's rights, not anything on the object.
class MappingHandle : public KernelObject {
 public:
  MappingHandle(std::shared_ptr<SyncObject> obj, DWORD access) : obj_(std::move(obj)), access_(access) {}
  const char* Kind() const override { return "mapping"; }
  const std::shared_ptr<SyncObject>& object() const { return obj_; }
  DWORD access() const { return access_; }

 private:
  std::shared_ptr<SyncObject> obj_;
  DWORD access_;  // FILE_MAP_* rights of this handle
};

// What undoing one mmap needs: base and length describe the page-aligned mapping, which may begin
// before the address the caller got.
struct View {
  void* base;
  size_t length;
  std::shared_ptr<SyncObject> mapping;  // a view keeps its mapping alive
  int region = -1;                      // its guard (mapguard.h)
  // CheckMappedView compares this with the file's current size; once st_size drops below it, part
  // of the view has no file behind it.
  uint64_t file_end = 0;                // where its pages end in the file
};

struct Views {
  std::mutex lock;
  std::map<uintptr_t, View> by_address;
};

// Allocated once and never destroyed, so calls made while the process exits still find the table.
Views& AllViews() {
  static auto* v = new Views;
  return *v;
}

size_t PageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Only the low byte holds the page protection, so higher flag bits are ignored; any other
// protection gives 0, which CreateFileMappingW turns into ERROR_INVALID_PARAMETER.
DWORD RightsFromProtect(DWORD protect) {
  switch (protect & 0xFF) {
    case PAGE_READONLY:
      return FILE_MAP_READ;
    case PAGE_READWRITE:
      return FILE_MAP_READ | FILE_MAP_WRITE;
    case PAGE_WRITECOPY:
      return FILE_MAP_READ | FILE_MAP_COPY;
    default:
      return 0;
  }
}

// Folds FILE_MAP_* and GENERIC_* bits into FILE_MAP_READ, WRITE and COPY, with write implying
// read; for example FILE_MAP_ALL_ACCESS yields READ|WRITE and loses its COPY bit, and no
// recognised bit yields 0.
DWORD NormaliseAccess(DWORD access) {
  DWORD rights = 0;
  if (access & (FILE_MAP_READ | GENERIC_READ)) rights |= FILE_MAP_READ;
  if (access & (FILE_MAP_WRITE | GENERIC_WRITE | GENERIC_ALL)) rights |= FILE_MAP_WRITE | FILE_MAP_READ;
  // FILE_MAP_COPY shares its bit with SECTION_QUERY, which FILE_MAP_ALL_ACCESS
  // carries: it asks for a copy-on-write view only without write access.
  if ((access & FILE_MAP_COPY) && !(rights & FILE_MAP_WRITE)) rights |= FILE_MAP_COPY | FILE_MAP_READ;
  return rights;
}

}  // namespace
}  // namespace px

namespace px {
namespace {
// What CreatorAndHostDescriptor points at: known by its address alone.
const char g_creatorAndHost = 0;
}  // namespace

// Compared by address only; nothing is ever read through the pointer.
PVOID CreatorAndHostDescriptor() { return const_cast<char*>(&g_creatorAndHost); }

}  // namespace px

extern "C" HANDLE CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES attributes, DWORD flProtect, DWORD dwMaximumSizeHigh,
                                     DWORD dwMaximumSizeLow, LPCWSTR lpName) {
  if (hFile != INVALID_HANDLE_VALUE) {
    // Mappings of files on disk are not offered.
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  DWORD rights = px::RightsFromProtect(flProtect);
  // Joins the two halves, so high 1 and low 0 give 4 GiB.
  uint64_t size = (uint64_t{dwMaximumSizeHigh} << 32) | dwMaximumSizeLow;
  if (rights == 0 || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  px::ObjectRequest req;
  req.kind = px::ObjectKind::kMapping;
  req.create = true;
  req.size = size;
  // Creator-and-host is asked for only when the descriptor pointer is exactly the marker above.
  req.creator_and_host = attributes && attributes->lpSecurityDescriptor == px::CreatorAndHostDescriptor();
  std::shared_ptr<px::SyncObject> obj;
  DWORD status = px::AcquireObject(lpName, req, &obj);
  if (!obj) return nullptr;
  HANDLE h = px::InsertHandle(std::make_shared<px::MappingHandle>(std::move(obj), rights));
  // The status AcquireObject answered becomes the last error, so it can be nonzero even though a
  // handle is returned.
  SetLastError(status);
  return h;
}

// Only existing named objects open here; the inherit flag is ignored, and the rights come from the
// desired access alone.
extern "C" HANDLE OpenFileMappingW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
  if (!lpName || !*lpName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  px::ObjectRequest req;
  req.kind = px::ObjectKind::kMapping;
  std::shared_ptr<px::SyncObject> obj;
  px::AcquireObject(lpName, req, &obj);
  if (!obj) return nullptr;
  HANDLE h = px::InsertHandle(std::make_shared<px::MappingHandle>(std::move(obj), px::NormaliseAccess(dwDesiredAccess)));
  SetLastError(ERROR_SUCCESS);
  return h;
}

extern "C" LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                                DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap) {
  auto m = px::LookupHandleAs<px::MappingHandle>(hFileMappingObject);
  if (!m) return nullptr;
  DWORD wanted = px::NormaliseAccess(dwDesiredAccess);
  if (wanted == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Copy-on-write views are private to the process; they need read rights.
  DWORD needed = (wanted & FILE_MAP_COPY) ? FILE_MAP_READ : wanted;
  // A handle created with PAGE_READONLY holds FILE_MAP_READ, so a FILE_MAP_WRITE request fails
  // here while FILE_MAP_COPY succeeds.
  if ((m->access() & needed) != needed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const auto& obj = m->object();
  uint64_t size = obj->size();
  uint64_t offset = (uint64_t{dwFileOffsetHigh} << 32) | dwFileOffsetLow;
  // Written as size - offset, which is safe once offset < size holds, so offset plus a huge byte
  // count cannot wrap past the check.
  if (offset >= size || dwNumberOfBytesToMap > size - offset) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Zero bytes means everything from offset to the object's end.
  uint64_t length = dwNumberOfBytesToMap ? dwNumberOfBytesToMap : size - offset;
  // mmap needs a page-aligned offset: with 4096-byte pages, offset 5000 and 100 bytes give aligned
  // 4096, map_len 1004, and the caller gets base + 904.
  uint64_t aligned = offset - offset % px::PageSize();
  size_t map_len = static_cast<size_t>(offset + length - aligned);
  // Copy-on-write views are writable but MAP_PRIVATE, so their writes stay in this process.
  int prot = PROT_READ | ((wanted & (FILE_MAP_WRITE | FILE_MAP_COPY)) ? PROT_WRITE : 0);
  int flags = (wanted & FILE_MAP_COPY) ? MAP_PRIVATE : MAP_SHARED;
  const uint64_t file_offset = obj->data_offset() + aligned;
  // A peer may have cut the file short already; later it is the guard's.
  struct stat st {};
  // mmap itself succeeds over a file that is too short, and only the first touch would fault, so
  // the size is checked before mapping.
  if (obj->CutShort() || fstat(obj->data_fd(), &st) != 0 || static_cast<uint64_t>(st.st_size) < file_offset + map_len) {
    SetLastError(ERROR_FILE_CORRUPT);
    return nullptr;
  }
  void* base = mmap(nullptr, map_len, prot, flags, obj->data_fd(), static_cast<off_t>(file_offset));
  if (base == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Registered before the pointer reaches the caller; -1 leaves the view unguarded but it is still
  // returned.
  const int region = px::GuardSharedRegion(base, map_len, prot);
  auto* view = static_cast<char*>(base) + (offset - aligned);
  auto& views = px::AllViews();
  std::lock_guard<std::mutex> g(views.lock);
  // Keyed by the caller's pointer rather than base, and holding obj keeps the mapping object alive
  // for as long as the view exists.
  views.by_address[reinterpret_cast<uintptr_t>(view)] = px::View{base, map_len, obj, region, file_offset + map_len};
  return view;
}

namespace px {
namespace {

// Finds the view handed out at address and, when take is set, removes it
// from the list.  False (with ERROR_INVALID_ADDRESS) for no such view.
bool FindView(LPCVOID address, bool take, View* out) {
  auto& views = AllViews();
  std::lock_guard<std::mutex> g(views.lock);
  auto it = views.by_address.find(reinterpret_cast<uintptr_t>(address));
  if (it == views.by_address.end()) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return false;
  }
  *out = it->second;
  if (take) views.by_address.erase(it);
  return true;
}

}  // namespace
}  // namespace px

extern "C" BOOL UnmapViewOfFile(LPCVOID lpBaseAddress) {
  px::View view;
  if (!px::FindView(lpBaseAddress, true, &view)) return FALSE;
  // The guard is dropped before munmap so the region is never registered while unmapped.
  px::UnguardSharedRegion(view.region);
  munmap(view.base, view.length);
  return TRUE;  // the mapping goes with view, outside the list's lock
}

extern "C" BOOL FlushViewOfFile(LPCVOID lpBaseAddress, SIZE_T) {
  px::View view;
  if (!px::FindView(lpBaseAddress, false, &view)) return FALSE;
  // The whole view is synced, whatever size the caller passed.
  msync(view.base, view.length, MS_SYNC);
  return TRUE;
}

namespace px {

// upper_bound finds the first key above a, and the entry before it is the nearest view starting at
// or below a; an address counts when it lies below base + length.
BOOL CheckMappedView(LPCVOID address) {
  auto& views = AllViews();
  std::lock_guard<std::mutex> g(views.lock);
  const auto a = reinterpret_cast<uintptr_t>(address);
  auto it = views.by_address.upper_bound(a);
  if (it != views.by_address.begin()) {
    --it;
    const View& v = it->second;
    if (a < reinterpret_cast<uintptr_t>(v.base) + v.length) {
      struct stat st {};
      // A view is whole only if the guard saw no fault, the object is not marked cut short, and
      // the file still reaches file_end.
      const bool whole = !SharedRegionCutShort(v.region) && !v.mapping->CutShort() &&
                         fstat(v.mapping->data_fd(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= v.file_end;
      if (whole) return TRUE;
      SetLastError(ERROR_FILE_CORRUPT);
      return FALSE;
    }
  }
  SetLastError(ERROR_INVALID_ADDRESS);
  return FALSE;
}

// Returns 0 for a handle that is not a mapping handle.
ULONGLONG MappingSize(HANDLE hFileMappingObject) {
  auto m = LookupHandleAs<MappingHandle>(hFileMappingObject);
  return m ? m->object()->size() : 0;
}

BOOL GetNamedObjectOwner(LPCWSTR name, DWORD* userId) {
  uid_t owner = 0;
  // A null name or userId fails with ERROR_INVALID_PARAMETER without looking anything up.
  DWORD status = name && userId ? NamedObjectOwner(name, &owner) : ERROR_INVALID_PARAMETER;
  if (status != ERROR_SUCCESS) {
    SetLastError(status);
    return FALSE;
  }
  *userId = static_cast<DWORD>(owner);
  return TRUE;
}

BOOL SetNamedObjectAccessDenied(LPCWSTR name, BOOL denied) {
  DWORD status = SetNamedObjectDenied(name, denied != FALSE);
  if (status != ERROR_SUCCESS) {
    SetLastError(status);
    return FALSE;
  }
  return TRUE;
}

}  // namespace px
