/*
 * Gives a class logging under a feature name: the first use that finds a log object binds the
 * client, looking up the flag cells of the feature channel and its ".Data" channel and preparing a
 * file-name prefix for large data files. SetLogFeature and SetLogObject2 clear the bound state so
 * the next GetLogObject binds again; every binding runs under one lock. Flags are read through the
 * bound cells, so level changes reach the client without rebinding; until bound, the default flag
 * stands in.
 */
#include "common/CLogClient.h"

#include <cerrno>
#include <cstdio>

#include "common/CFuncTrace.h"
#include "common/Utilities.h"
#include "platform/textconv.h"
#include "platform/thread.h"
#include "platform/environment.h"

CLogClient::CLogClient(const wchar_t* featureName)
    : m_pLogHolder(GetModuleLogObjectPtr()), m_pszFeatureLiteral(featureName ? featureName : L"") {}

CLogClient::~CLogClient() { m_pLogHolder = nullptr; }

void CLogClient::SetLogFeature(const wchar_t* featureName) {
  std::lock_guard<std::mutex> hold(m_initLock);
  m_pszFeatureLiteral = featureName ? featureName : L"";
  m_pFeatureFlag = nullptr;
  m_pDataFlag = nullptr;
  m_bInitialized.store(false, std::memory_order_release);
}

void CLogClient::SetLogObject2(CLogInterfacePtr* holder) {
  std::lock_guard<std::mutex> hold(m_initLock);
  m_pLogHolder = holder;
  m_bInitialized.store(false, std::memory_order_release);
}

void CLogClient::InitializeBlock(CLogInterface* sink) {
  std::lock_guard<std::mutex> hold(m_initLock);
  // Checked again under the lock so that, of threads racing in through GetLogObject, only the
  // first binds.
  if (m_bInitialized.load(std::memory_order_acquire)) return;
  // A block bound again keeps its names: other threads may be writing a
  // line with them at this moment.  Only a new feature name (a derived
  // class naming itself while it is made) changes them.
  if (m_strDataFeatureName.empty() || m_strFeatureName != m_pszFeatureLiteral) {
    m_strFeatureName = m_pszFeatureLiteral;
    m_strDataFeatureName = m_strFeatureName + L".Data";
  }
  m_pFeatureFlag = sink->GetFeatureFlagPtr(m_strFeatureName);
  m_pDataFlag = sink->GetFeatureFlagPtr(m_strDataFeatureName);
  std::wstring folder;
  // The prefix is the diagnostics folder plus the UTC time of binding as year-month-day
  // hour.minute.second, made once per client even across rebinds; if the folder or the
  // 2048-character text fails, the next binding tries again.
  if (!m_bLogDataReady.load(std::memory_order_acquire) &&
      GetCommonAppDataFolder(L"Tolvane", L"Diagnostics\\LOGDATA", folder, false, true)) {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    wchar_t prefix[2048];
    if (FormatBufferCLocale(prefix, 2048, L"%s%04d-%02d-%02d %02d.%02d.%02d", folder.c_str(), now.wYear,
                            now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond) > 0) {
      m_strLogDataPrefix = prefix;
      m_bLogDataReady = true;
    }
  }
  m_bInitialized.store(true, std::memory_order_release);
}

CLogInterface* CLogClient::GetLogObject() {
  CLogInterfacePtr* holder = m_pLogHolder.load();
  CLogInterface* sink = holder ? holder->Get() : nullptr;
  if (sink && !m_bInitialized.load(std::memory_order_acquire)) InitializeBlock(sink);
  return sink;
}

DWORD CLogClient::_getFeatureFlag() {
  const DWORD* cell = m_pFeatureFlag.load();
  // A bound client reads its cell directly; otherwise it binds first, and on that path a cell
  // reading zero gives way to the default flag.
  if (m_bInitialized.load(std::memory_order_acquire) && cell) return LoadFlagCell(cell);
  if (GetLogObject() && (cell = m_pFeatureFlag.load()) != nullptr) {
    if (DWORD flag = LoadFlagCell(cell)) return flag;
  }
  return m_dwDefaultFlag;
}

DWORD CLogClient::_getDataFlag() {
  const DWORD* cell = m_pDataFlag.load();
  // Unlike the feature flag, this never binds the client; it stays at the default until another
  // call binds it.
  if (m_bInitialized.load(std::memory_order_acquire) && cell) return LoadFlagCell(cell);
  return m_dwDefaultFlag;
}

const std::wstring& CLogClient::GetFeatureName() const { return m_strFeatureName; }
const std::wstring& CLogClient::GetDataFeatureName() const { return m_strDataFeatureName; }

// Levels are not checked here; only a sink and a format are required.
void CLogClient::LogV(LogEntryClass level, bool dataChannel, const wchar_t* format, va_list args) {
  CLogInterface* sink = GetLogObject();
  if (sink == nullptr || format == nullptr) return;
  std::wstring text = CLogInterface::FormatTextV(format, args);
  sink->Log(level, GetCurrentProcessId(), GetCurrentThreadId(), CLogInterface::GetTimeStamp().c_str(),
            dataChannel ? m_strDataFeatureName.c_str() : m_strFeatureName.c_str(), text.c_str());
}

// A log line must never cost the caller its call: whatever fails while the
// line is formatted or written (an allocation, the sink) ends here, with a
// fixed text for the debugger.
#define PX_DEFINE_PRINTER(name, level, data)                                 \
  void CLogClient::name(const wchar_t* format, ...) {                         \
    va_list args;                                                             \
    va_start(args, format);                                                   \
    try {                                                                     \
      LogV(level, data, format, args);                                        \
    } catch (...) {                                                           \
      OutputDebugStringW(L"Unhandled exception in " L## #name L"\n");        \
    }                                                                         \
    va_end(args);                                                             \
  }
// Error, warning and info printers on the feature channel, then the same three on the data
// channel.
PX_DEFINE_PRINTER(_LogFmtError, LogEntryError, false)
PX_DEFINE_PRINTER(_LogFmtWarn, LogEntryWarning, false)
PX_DEFINE_PRINTER(_LogFmtInfo, LogEntryInfo, false)
PX_DEFINE_PRINTER(_LogDataFmtError, LogEntryError, true)
PX_DEFINE_PRINTER(_LogDataFmtWarn, LogEntryWarning, true)
PX_DEFINE_PRINTER(_LogDataFmtInfo, LogEntryInfo, true)
#undef PX_DEFINE_PRINTER

void CLogClient::_LogLargeFile(const wchar_t* name, const wchar_t* text, const wchar_t* extension,
                               LogEntryClass level) {
  if (name == nullptr || text == nullptr || extension == nullptr) return;
  // Binding here prepares the prefix the next check depends on.
  GetLogObject();
  if (!m_bLogDataReady) return;
  std::wstring fileName;
  if (*text) {
    // Files are created, never opened: an existing file (another process's,
    // or a link planted in the folder) is skipped for the next number.
    std::string content = px::WideToUtf8(text);
    // Each try takes the next number of a counter shared by the client's threads: number 3,
    // feature MSXML6StoreSTL, name cfg and extension xml give
    // "<prefix>-0003-MSXML6StoreSTL-cfg.xml". The text is written as UTF-8.
    for (int attempt = 0; attempt < 100; ++attempt) {
      LONG n = m_lLargeFileCounter.fetch_add(1);
      wchar_t path[2048];
      if (FormatBufferCLocale(path, 2048, L"%s-%04d-%s-%s.%s", m_strLogDataPrefix.c_str(), n,
                              m_strFeatureName.c_str(), name, extension) <= 0) {
        break;
      }
      fileName = path;
      std::FILE* file = std::fopen(px::WideToUtf8(fileName).c_str(), "wx");
      if (file == nullptr && errno == EEXIST) continue;
      if (file) {
        std::fwrite(content.data(), 1, content.size(), file);
        std::fclose(file);
      }
      break;
    }
  } else if ((_getFeatureFlag() & LogEntryInfo) && GetLogObject()) {
    _LogFmtInfo(L"<NULLSTRING>");
  }
  switch (level) {
    case LogEntryError:
      _LogDataFmtError(L"LARGE FILE %s", fileName.c_str());
      break;
    case LogEntryWarning:
      _LogDataFmtWarn(L"LARGE FILE %s", fileName.c_str());
      break;
    case LogEntryInfo:
      _LogDataFmtInfo(L"LARGE FILE %s", fileName.c_str());
      break;
    default:
      break;
  }
}

void CLogClient::_LogDataFile(const wchar_t* name, const wchar_t* text, LogEntryClass level) {
  _LogLargeFile(name, text, L"txt", level);
}

void CLogClient::_LogDataFileXML(const wchar_t* name, const wchar_t* text, LogEntryClass level) {
  _LogLargeFile(name, text, L"xml", level);
}

CFuncTrace* CLogClient::CreateFuncTrace(const wchar_t* functionName) {
  if (!((_getFeatureFlag() | _getDataFlag()) & LogEntryInfo)) return nullptr;
  CLogInterface* sink = GetLogObject();
  if (sink == nullptr) return nullptr;
  const DWORD* feature = m_pFeatureFlag.load();
  const DWORD* data = m_pDataFlag.load();
  // The caller owns the trace, null when neither channel has info enabled; it keeps pointers to
  // this client's names and default flag, so the client must outlive it.
  return new CFuncTrace(functionName, sink, m_strFeatureName.c_str(), feature ? feature : &m_dwDefaultFlag,
                        m_strDataFeatureName.c_str(), data ? data : &m_dwDefaultFlag);
}
