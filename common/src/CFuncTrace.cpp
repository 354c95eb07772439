/*
 * Traces one function call on two log channels: construction writes an "Entered." line on the
 * feature channel, Log adds lines on the data channel, and destruction writes the recorded output
 * parameters on the data channel and an "Exited" line with the return value on the feature
 * channel. The SetReturn setters and AddOutputParams store only pointers to the caller's
 * variables, which the destructor reads, so those variables must live until the trace is
 * destroyed. Flag cells are read at each write, so a level change made during the call takes
 * effect at once.
 */
#include "common/CFuncTrace.h"

#include <cstdint>

#include "platform/thread.h"

// A null function name becomes an empty text so every line can be built from it; with a null log
// object Write drops every line.
CFuncTrace::CFuncTrace(const wchar_t* functionName, CLogInterface* logObject, const wchar_t* featureName,
                       const DWORD* featureFlag, const wchar_t* dataFeatureName, const DWORD* dataFlag)
    : m_pLogObject(logObject),
      m_pszFeatureName(featureName),
      m_pszDataFeatureName(dataFeatureName),
      m_pFeatureFlag(featureFlag),
      m_pszFunctionName(functionName ? functionName : L""),
      m_pDataFlag(dataFlag) {
  // A trace line must never cost the traced call anything: a failure to
  // build or write one (an allocation, the log writer) loses the line only.
  try {
    if (m_pFeatureFlag && (LoadFlagCell(m_pFeatureFlag) & LogEntryInfo)) {
      Write(LogEntryInfo, m_pszFeatureName, std::wstring(m_pszFunctionName) + L" Entered.");
    }
  } catch (...) {
  }
}

void CFuncTrace::Write(LogEntryClass level, const wchar_t* channel, const std::wstring& line) {
  if (m_pLogObject == nullptr) return;
  m_pLogObject->Log(level, GetCurrentProcessId(), GetCurrentThreadId(), CLogInterface::GetTimeStamp().c_str(),
                    channel ? channel : L"", line.c_str());
}

void CFuncTrace::LogV(const wchar_t* format, va_list args) {
  // Data lines need a format, a data flag cell and its info bit; the feature flag plays no part
  // here.
  if (format == nullptr || m_pDataFlag == nullptr || !(LoadFlagCell(m_pDataFlag) & LogEntryInfo)) return;
  try {
    Write(LogEntryInfo, m_pszDataFeatureName,
          std::wstring(m_pszFunctionName) + L": " + CLogInterface::FormatTextV(format, args));
  } catch (...) {
  }
}

void CFuncTrace::Log(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  LogV(format, args);
  va_end(args);
}

// Each setter records where the return value will be, not the value itself, and writes a data line
// at once only when a format is given.
#define PX_DEFINE_SETTER(name, type, member) \
  void CFuncTrace::name(const type* result, const wchar_t* format, ...) { \
    member = result;                                                   \
    if (format == nullptr) return;                                     \
    va_list args;                                                      \
    va_start(args, format);                                            \
    LogV(format, args);                                                \
    va_end(args);                                                      \
  }
PX_DEFINE_SETTER(SetReturnHResult, HRESULT, m_pHResult)
PX_DEFINE_SETTER(SetReturnBool, bool, m_pBool)
PX_DEFINE_SETTER(SetReturnInt, LONG, m_pInt)
PX_DEFINE_SETTER(SetReturnWString, std::wstring, m_pString)
PX_DEFINE_SETTER(SetReturnPointer, void* const, m_pPointer)
PX_DEFINE_SETTER(SetReturnDword, DWORD, m_pDword)
#undef PX_DEFINE_SETTER

void CFuncTrace::AddOutputParams(std::initializer_list<OutputParam> params) {
  // Parameters are stored from index 0 up to the first one lacking a format or a pointer; a second
  // call starts again at 0.
  LONG index = 0;
  for (const OutputParam& p : params) {
    if (p.format == nullptr || p.pointer == nullptr) break;
    m_outputParams[index++] = p;
  }
}

std::wstring CFuncTrace::FormatParam(const OutputParam& p) {
  const void* v = p.pointer;
  // Values narrower than 32 bits are widened to int or unsigned and floats to double, as variadic
  // formatting expects; KindInt32 and KindDword32 share one 32-bit read, so the format alone
  // decides the sign.
  switch (p.kind) {
    case KindUInt8:
    case KindByte:
      return CLogInterface::FormatText(p.format, static_cast<unsigned>(*static_cast<const uint8_t*>(v)));
    case KindInt8:
      return CLogInterface::FormatText(p.format, static_cast<int>(*static_cast<const int8_t*>(v)));
    case KindUInt16:
      return CLogInterface::FormatText(p.format, static_cast<unsigned>(*static_cast<const uint16_t*>(v)));
    case KindInt16:
      return CLogInterface::FormatText(p.format, static_cast<int>(*static_cast<const int16_t*>(v)));
    case KindInt32:
    case KindDword32:
      return CLogInterface::FormatText(p.format, *static_cast<const uint32_t*>(v));
    case KindFloat:
      return CLogInterface::FormatText(p.format, static_cast<double>(*static_cast<const float*>(v)));
    case KindDouble:
      return CLogInterface::FormatText(p.format, *static_cast<const double*>(v));
    case KindInt64:
    case KindUInt64:
      return CLogInterface::FormatText(p.format, *static_cast<const uint64_t*>(v));
    case KindWString:
      return CLogInterface::FormatText(p.format, static_cast<const std::wstring*>(v)->c_str());
    case KindPointer:
      return CLogInterface::FormatText(p.format, static_cast<const wchar_t*>(*static_cast<const void* const*>(v)));
    default:
      return L"[Unknown Param Type]";
  }
}

CFuncTrace::~CFuncTrace() {
  std::wstring line = std::wstring(m_pszFunctionName) + L": ";
  try {
    // The values go out as one data line joined by ", ", e.g. "Open: 5, abc" for a "%d" of 5 and a
    // "%s" of abc.
    if (m_pDataFlag && (LoadFlagCell(m_pDataFlag) & LogEntryInfo) && !m_outputParams.empty()) {
      bool first = true;
      for (const auto& [index, param] : m_outputParams) {
        if (!first) line += L", ";
        first = false;
        line += FormatParam(param);
      }
      Write(LogEntryInfo, m_pszDataFeatureName, line);
    }
  } catch (...) {
    // A failure while building or writing reports the partial line with " Exception Caught."; if
    // that fails too, a fixed text goes to the feature channel.
    try {
      Write(LogEntryError, m_pszDataFeatureName, line + L" Exception Caught.");
    } catch (...) {
      try {
        Write(LogEntryError, m_pszFeatureName, L"Unhandled exception while trying to log output paramters");
      } catch (...) {
      }
    }
  }
  std::wstring exitLine = std::wstring(m_pszFunctionName) + L" Exited";
  try {
    // One return value is shown, chosen in this order whichever was set: HRESULT, bool, int, text,
    // pointer, DWORD; an HRESULT of 0x80004005 gives "Open Exited: (0x80004005)".
    if (m_pHResult) {
      exitLine += CLogInterface::FormatText(L": (0x%08X)", static_cast<uint32_t>(*m_pHResult));
    } else if (m_pBool) {
      exitLine += *m_pBool ? L": (TRUE)" : L": (FALSE)";
    } else if (m_pInt) {
      exitLine += CLogInterface::FormatText(L": (%d)", *m_pInt);
    } else if (m_pString) {
      exitLine += L": (" + *m_pString + L")";
    } else if (m_pPointer) {
      exitLine += CLogInterface::FormatText(L": (0x%8X)", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(*m_pPointer)));
    } else if (m_pDword) {
      exitLine += CLogInterface::FormatText(L": (0x%8X)", *m_pDword);
    } else {
      exitLine += L".";
    }
  } catch (...) {
    try {
      Write(LogEntryError, m_pszFeatureName, L"Unhandled exception while trying to log return code");
    } catch (...) {
    }
  }
  // Written even when formatting the return value failed; the line then ends at " Exited".
  try {
    Write(LogEntryInfo, m_pszFeatureName, exitLine);
  } catch (...) {
  }
}
