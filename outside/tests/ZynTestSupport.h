// Helpers of the framework tests: registering the framework module, making
// its objects.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/com.h"
#include "platform/module.h"
#include "platform/textconv.h"
#include "zyn/ZYNFramework.h"

namespace zyn::test {

// Registers libzynframework.so as the registration command does.
inline HRESULT RegisterFramework() {
  HMODULE module = LoadLibraryW(px::Utf8ToWide(ZYN_FRAMEWORK_MODULE).c_str());
  if (!module) return E_FAIL;
  auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
  HRESULT hr = reg ? reg() : E_FAIL;
  FreeLibrary(module);
  return hr;
}

template <class T>
T* Make(REFCLSID clsid, REFIID iid) {
  void* p = nullptr;
  HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, &p);
  EXPECT_EQ(hr, S_OK);
  return static_cast<T*>(p);
}

// A BSTR for the length of a scope.
class Text {
 public:
  explicit Text(const wchar_t* s) : s_(s ? SysAllocString(s) : nullptr) {}
  ~Text() { SysFreeString(s_); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  operator BSTR() const { return s_; }

 private:
  BSTR s_;
};

inline std::wstring NameOf(IZYNVBuffer* b) {
  BSTR s = nullptr;
  EXPECT_EQ(b->get_Name(&s), S_OK);
  std::wstring out = s ? std::wstring(s, SysStringLen(s)) : std::wstring();
  SysFreeString(s);
  return out;
}

}  // namespace zyn::test
