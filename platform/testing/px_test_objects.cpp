// Where the platform keeps a named object, for the tests that play a peer
// writing into its file: taken from the platform's own escaping and record
// layout, so that a change there changes what the tests write.
#include <cstddef>

#include "access.h"
#include "kernel_object.h"
#include "platform/root.h"
#include "px_test.h"

namespace px::test {

std::filesystem::path ObjectFile(const std::wstring& name) {
  std::wstring rest = name;
  for (const std::wstring prefix : {L"Global\\", L"Local\\"})
    if (rest.compare(0, prefix.size(), prefix) == 0) rest.erase(0, prefix.size());
  return px::RootFolder() / "kernel" / "global" / px::EscapeObjectName(rest);
}

const off_t kObjectValueWord = offsetof(px::ObjectRecord, value);
const off_t kObjectFlagsWord = offsetof(px::ObjectRecord, flags);
const off_t kObjectWithoutPlaceByte = px::kWithoutPlaceByte;

}  // namespace px::test
