// Named events, semaphores and mappings.
#include <mutex>
#include <string>
#include <unordered_map>

#include "kernel_object.h"
#include "platform/sync.h"

namespace px {
namespace {

struct Registry {
  std::mutex lock;
  std::unordered_map<std::wstring, std::weak_ptr<SyncObject>> objects;
};

Registry& Names() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

DWORD AcquireNamedObject(LPCWSTR name, const ObjectRequest& request, std::shared_ptr<SyncObject>* out) {
  std::wstring key(name);
  if (key.size() > MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
  auto& r = Names();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.objects.find(key);
  if (it != r.objects.end()) {
    if (auto obj = it->second.lock()) {
      if (obj->kind() != request.kind) return ERROR_INVALID_HANDLE;
      *out = obj;
      return request.create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
    }
  }
  if (!request.create) return ERROR_FILE_NOT_FOUND;
  auto obj = MakeLocalObject(request);
  r.objects[key] = obj;
  *out = obj;
  return ERROR_SUCCESS;
}

}  // namespace px
