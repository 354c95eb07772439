// lldcore as a scanning application meets it: the library loaded at run
// time, its two exports bound by name, every answer with its result
// document taken apart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lldcore/LLDApi.h"

namespace pxscan {

// The outcome of one call: its ErrorCode and Description (UTF-8).
struct LLDOutcome {
  bool ok = false;
  uint32_t code = 0;
  std::string description;
};

// "<description> (error N)" or, for a device error code, "(error N)" in
// decimal and LLD codes in hex.
std::string DescribeOutcome(const LLDOutcome& outcome);

// The device paths of a device list document, in its order.
std::vector<std::wstring> ParseDeviceList(const std::wstring& doc);

class LLDClient {
 public:
  LLDClient() = default;
  ~LLDClient();
  LLDClient(const LLDClient&) = delete;
  LLDClient& operator=(const LLDClient&) = delete;

  // Loads lldcore (by default from beside this program) and binds Control
  // and Read.
  bool Load(const std::wstring& moduleName, std::string* error);

  LLDOutcome Control(uint64_t handle, DWORD code, const std::wstring* in = nullptr,
                     std::wstring* out = nullptr, const void* pIn = nullptr, SIZE_T sizeIn = 0,
                     void* pOut = nullptr, SIZE_T* sizeOut = nullptr);

  // One block into buffer; *size is the capacity on entry and the bytes
  // delivered on return; *metadata receives the block's metadata document
  // (UTF-8) on success.
  LLDOutcome Read(uint64_t handle, uint8_t* buffer, size_t* size, std::string* metadata,
                  DWORD* boundary);

 private:
  HMODULE m_module = nullptr;
  PFN_LLD_CONTROL m_control = nullptr;
  PFN_LLD_READ m_read = nullptr;
};

}  // namespace pxscan
