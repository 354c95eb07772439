/*
 * Loads lldcore at run time, binds its Control and Read exports, and turns each answer into an
 * LLDOutcome by reading the result document the call hands back. Bstr owns every BSTR the library
 * fills in and frees it when the call's scope ends. Outcome weighs the library's BOOL against the
 * document's ErrorCode. Control and Read call the bound pointers directly, so Load must have
 * succeeded first.
 */
#include "LLDClient.h"

#include <cstdio>

#include "lldcore/LLDError.h"
#include "lldcore/LLDResultDocument.h"
#include "platform/module.h"
#include "platform/oleauto.h"
#include "platform/textconv.h"

namespace pxscan {

namespace {

// Owns one BSTR; Text reads it by SysStringLen, so a null BSTR gives an empty string and embedded
// nulls are kept.
struct Bstr {
  BSTR value = nullptr;
  ~Bstr() { SysFreeString(value); }
  std::wstring Text() const { return value ? std::wstring(value, SysStringLen(value)) : L""; }
};

// The document's code wins when it parses; a FALSE answer whose document says OK (or that has
// none) still comes out as LLDERR_LLD_FAILURE, so ok is false only with a non-OK code.
LLDOutcome Outcome(BOOL ok, const Bstr& result) {
  LLDOutcome outcome;
  LLDError code = LLDERR_OK;
  std::wstring description;
  if (LLDParseResultDocument(result.Text(), &code, &description)) {
    outcome.code = code;
    outcome.description = px::WideToUtf8(description);
  } else {
    outcome.code = ok ? LLDERR_OK : LLDERR_LLD_FAILURE;
    outcome.description = ok ? "OK" : "lldcore answered without a result document";
  }
  outcome.ok = ok && outcome.code == LLDERR_OK;
  if (!ok && outcome.code == LLDERR_OK) outcome.code = LLDERR_LLD_FAILURE;
  return outcome;
}

}  // namespace

// E.g. code 0x8001 gives "... (error 0x8001)", code 32 gives "... (error 32)".
std::string DescribeOutcome(const LLDOutcome& outcome) {
  char code[32];
  // LLD's own codes read best in hex, the device's small codes in decimal.
  std::snprintf(code, sizeof(code), outcome.code >= 0x8000 ? "0x%X" : "%u", outcome.code);
  return outcome.description + " (error " + code + ")";
}

std::vector<std::wstring> ParseDeviceList(const std::wstring& doc) {
  std::vector<std::wstring> paths;
  static const std::wstring open = L"<![CDATA[";
  static const std::wstring close = L"]]>";
  // Each CDATA section holds one path; an unterminated section ends the scan, and the search
  // resumes after "]]>".
  for (size_t at = doc.find(open); at != std::wstring::npos; at = doc.find(open, at)) {
    at += open.size();
    const size_t end = doc.find(close, at);
    if (end == std::wstring::npos) break;
    paths.push_back(doc.substr(at, end - at));
    at = end + close.size();
  }
  return paths;
}

LLDClient::~LLDClient() {
  if (m_module != nullptr) FreeLibrary(m_module);
}

bool LLDClient::Load(const std::wstring& moduleName, std::string* error) {
  m_module = LoadLibraryW(moduleName.c_str());
  if (m_module == nullptr) {
    *error = "cannot load " + px::WideToUtf8(moduleName) + ": " + px::LastLoadError();
    return false;
  }
  m_control = reinterpret_cast<PFN_LLD_CONTROL>(GetProcAddress(m_module, "Control"));
  m_read = reinterpret_cast<PFN_LLD_READ>(GetProcAddress(m_module, "Read"));
  // Both exports are required; the module is freed and nulled so the destructor does not free it
  // again.
  if (m_control == nullptr || m_read == nullptr) {
    *error = px::WideToUtf8(moduleName) + " does not export Control and Read";
    FreeLibrary(m_module);
    m_module = nullptr;
    return false;
  }
  return true;
}

LLDOutcome LLDClient::Control(uint64_t handle, DWORD code, const std::wstring* in,
                              std::wstring* out, const void* pIn, SIZE_T sizeIn, void* pOut,
                              SIZE_T* sizeOut) {
  Bstr strIn, strOut, result;
  if (in != nullptr) strIn.value = SysAllocStringLen(in->data(), UINT(in->size()));
  const BOOL ok = m_control(reinterpret_cast<PVOID>(static_cast<uintptr_t>(handle)), code,
                            strIn.value, out != nullptr ? &strOut.value : nullptr,
                            const_cast<void*>(pIn), sizeIn, pOut, sizeOut, &result.value);
  if (out != nullptr) *out = strOut.Text();
  return Outcome(ok, result);
}

LLDOutcome LLDClient::Read(uint64_t handle, uint8_t* buffer, size_t* size, std::string* metadata,
                           DWORD* boundary) {
  Bstr meta;
  SIZE_T actual = *size;
  *boundary = LLD_BOUNDARY_JOB_END;
  const BOOL ok = m_read(reinterpret_cast<PVOID>(static_cast<uintptr_t>(handle)), buffer, &actual,
                         &meta.value, boundary);
  // On failure the metadata BSTR is taken as the result document.
  if (!ok) {
    *size = 0;
    return Outcome(FALSE, meta);
  }
  *size = actual;
  *metadata = px::WideToUtf8(meta.Text());
  LLDOutcome outcome;
  outcome.ok = true;
  outcome.description = "OK";
  return outcome;
}

}  // namespace pxscan
