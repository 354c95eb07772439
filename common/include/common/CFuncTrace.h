// Function trace: one traced call in the log.  The entry line ("<name>
// Entered.") goes to the feature channel when the trace is made; when the
// owning CFuncTraceHolder leaves its scope the trace writes the output
// parameters, read at that moment, on the data channel and the exit line
// ("<name> Exited" and the return code) on the feature channel.
//
//   CFuncTraceHolder trace(CreateFuncTrace(L"CUSBDevice::Open"));
//   if (trace) {
//     trace->SetReturnHResult(&hr, L"LONG lPID = 0x%08X", lPID);
//     trace->AddOutputParams({{L"*lpStatus = 0x%08X", lpStatus, CFuncTrace::KindDword32}});
//   }
#pragma once

#include <cstdarg>
#include <initializer_list>
#include <map>
#include <string>

#include "common/CLogInterface.h"

class CFuncTrace {
 public:
  // How an output parameter's variable is read.
  enum ParamKind : LONG {
    KindUInt8 = 0,
    KindInt8 = 1,
    KindByte = 2,
    KindUInt16 = 3,
    KindInt32 = 4,
    KindInt16 = 5,
    KindDword32 = 6,
    KindFloat = 7,
    KindDouble = 8,
    KindInt64 = 9,
    KindUInt64 = 10,
    KindWString = 11,   // a std::wstring
    KindPointer = 12,   // a pointer-sized value, e.g. a wide C string for "%s"
  };
  struct OutputParam {
    const wchar_t* format;
    const void* pointer;
    LONG kind;
  };

  CFuncTrace(const wchar_t* functionName, CLogInterface* logObject, const wchar_t* featureName,
             const DWORD* featureFlag, const wchar_t* dataFeatureName, const DWORD* dataFlag);
  virtual ~CFuncTrace();
  CFuncTrace(const CFuncTrace&) = delete;
  CFuncTrace& operator=(const CFuncTrace&) = delete;

  // One message on the data channel, when it wants info.
  void LogV(const wchar_t* format, va_list args);
  void Log(const wchar_t* format, ...);

  // Registers the variable holding the return code; a format, when given,
  // is written at once (by custom the input parameters).
  void SetReturnHResult(const HRESULT* result, const wchar_t* format = nullptr, ...);
  void SetReturnBool(const bool* result, const wchar_t* format = nullptr, ...);
  void SetReturnInt(const LONG* result, const wchar_t* format = nullptr, ...);
  void SetReturnWString(const std::wstring* result, const wchar_t* format = nullptr, ...);
  void SetReturnPointer(const void* const* result, const wchar_t* format = nullptr, ...);
  void SetReturnDword(const DWORD* result, const wchar_t* format = nullptr, ...);

  // Registers output parameters under the indexes 0, 1, ...; the list ends
  // at the first entry without format or pointer.
  void AddOutputParams(std::initializer_list<OutputParam> params);

 private:
  void Write(LogEntryClass level, const wchar_t* channel, const std::wstring& line);
  std::wstring FormatParam(const OutputParam& param);

  CLogInterface* m_pLogObject;
  const wchar_t* m_pszFeatureName;
  const wchar_t* m_pszDataFeatureName;
  const DWORD* m_pFeatureFlag;
  const wchar_t* m_pszFunctionName;
  const DWORD* m_pDataFlag;
  const HRESULT* m_pHResult = nullptr;
  const bool* m_pBool = nullptr;
  const LONG* m_pInt = nullptr;
  const std::wstring* m_pString = nullptr;
  const void* const* m_pPointer = nullptr;
  const DWORD* m_pDword = nullptr;
  std::map<LONG, OutputParam> m_outputParams;
};

// Owns one trace and ends it when the scope ends; holds null when the call
// is not traced.
class CFuncTraceHolder {
 public:
  explicit CFuncTraceHolder(CFuncTrace* trace = nullptr) : m_pTrace(trace) {}
  virtual ~CFuncTraceHolder() { Reset(); }
  CFuncTraceHolder(const CFuncTraceHolder&) = delete;
  CFuncTraceHolder& operator=(const CFuncTraceHolder&) = delete;

  void Reset(CFuncTrace* trace = nullptr) {
    delete m_pTrace;
    m_pTrace = trace;
  }
  CFuncTrace* operator->() const { return m_pTrace; }
  CFuncTrace* Get() const { return m_pTrace; }
  explicit operator bool() const { return m_pTrace != nullptr; }

 private:
  CFuncTrace* m_pTrace;
};
