// What btnhal reads that others wrote: a capability container a data source
// handed back (first byte: the container type, the rest its memory), or a
// type library's bytes (first byte 0xFF).  Neither may read outside the
// bytes given, whatever they claim.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "TwainContainer.h"
#include "platform/typelib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] == 0xFF) {
    px::TypeLibData lib;
    if (px::ReadTypeLib(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), &lib) == S_OK) {
      ITypeLib* object = nullptr;
      px::CreateTypeLib(lib, &object);
      for (UINT i = 0; i < object->GetTypeInfoCount(); ++i) {
        ITypeInfo* info = nullptr;
        if (object->GetTypeInfo(i, &info) != S_OK) continue;
        TYPEATTR* attr = nullptr;
        info->GetTypeAttr(&attr);
        for (UINT k = 0; k < attr->cVars; ++k) {
          VARDESC* vd = nullptr;
          if (info->GetVarDesc(k, &vd) != S_OK) continue;
          ITypeInfo* ref = nullptr;
          if (vd->elemdescVar.tdesc.vt == VT_USERDEFINED && info->GetRefTypeInfo(vd->elemdescVar.tdesc.hreftype, &ref) == S_OK)
            ref->Release();
          info->ReleaseVarDesc(vd);
        }
        info->ReleaseTypeAttr(attr);
        info->Release();
      }
      object->Release();
    }
    return 0;
  }
  // Copied so that the bytes end where the container's memory would.
  std::vector<uint8_t> memory(data + 1, data + size);
  TwainContainer container;
  const TW_UINT16 conType = static_cast<TW_UINT16>(TWON_ARRAY + data[0] % 5);
  if (ReadTwainContainer(conType, memory.data(), memory.size(), &container) != 0) return 0;
  TwainValue value;
  TwainContainerCurrent(container, &value);
  std::vector<TwainValue> values;
  TwainContainerValues(container, &values);
  return 0;
}
