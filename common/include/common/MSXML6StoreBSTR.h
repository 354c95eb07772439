// The XML store with CComBSTR results, for code that hands texts across as
// BSTRs (lldcore's exports).  Behaves as MSXML6StoreSTL in every operation.
#pragma once

#include "common/MSXML6Store.h"
#include "platform/oleauto.h"

class MSXML6StoreBSTR : public MSXML6StoreTmpl<CComBSTR, wchar_t>, public MSXML6StoreBase {
 public:
  MSXML6StoreBSTR() : MSXML6Root(L"MSXML6StoreBSTR") {}
  // With a non-zero argument the store starts with an empty document.
  explicit MSXML6StoreBSTR(int initialize) : MSXML6Root(L"MSXML6StoreBSTR") {
    if (initialize) Initialize();
  }
  ~MSXML6StoreBSTR() override = default;

 protected:
  // The caller's BSTR is freed and replaced by a new one it owns.
  void AssignText(CComBSTR& out, const std::wstring& text) override {
    out.Empty();
    out.Attach(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())));
  }
};
