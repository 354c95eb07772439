// The log-client block: the logging operations every logging class carries.
//
// A class derives from CLogClient and passes its feature name (as a rule its
// own class name).  That gives it two channels: the feature channel, named by
// the feature name, and the data channel, the feature name + ".Data", for
// bulk data, trace parameters and the notices of large files.  A class
// derived from a logging class takes the block over with SetLogFeature, so an
// object always logs under its most-derived class's name.
//
// The printers test neither the flag word nor the log object: a log site
// tests both first (the PXLOG_ macros below do that), so nothing is formatted
// for a channel that is off.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "common/CLogInterface.h"

class CFuncTrace;

class CLogClient {
 public:
  explicit CLogClient(const wchar_t* featureName);
  virtual ~CLogClient();
  CLogClient(const CLogClient&) = delete;
  CLogClient& operator=(const CLogClient&) = delete;

  // Logs through another module's holder (a module without diagnostics of
  // its own); the channels are registered again with its sink on next use.
  virtual void SetLogObject2(CLogInterfacePtr* holder);

  virtual void _LogFmtError(const wchar_t* format, ...);
  virtual void _LogFmtWarn(const wchar_t* format, ...);
  virtual void _LogFmtInfo(const wchar_t* format, ...);
  virtual void _LogDataFmtError(const wchar_t* format, ...);
  virtual void _LogDataFmtWarn(const wchar_t* format, ...);
  virtual void _LogDataFmtInfo(const wchar_t* format, ...);

  // The live flag words of the two channels; the default word (0) while the
  // module has no sink.
  virtual DWORD _getFeatureFlag();
  virtual DWORD _getDataFlag();
  // The module's current sink, or null.  The first call that finds a sink
  // registers both channels and fixes the prefix of this object's large files.
  virtual CLogInterface* GetLogObject();
  virtual const std::wstring& GetFeatureName() const;
  virtual const std::wstring& GetDataFeatureName() const;

  // Writes a large text to its own numbered file in the LOGDATA folder and
  // names the file on the data channel at the given level.
  virtual void _LogLargeFile(const wchar_t* name, const wchar_t* text, const wchar_t* extension,
                             LogEntryClass level);
  virtual void _LogDataFile(const wchar_t* name, const wchar_t* text, LogEntryClass level);
  virtual void _LogDataFileXML(const wchar_t* name, const wchar_t* text, LogEntryClass level);

  // A trace of one call when either channel wants info and a sink exists;
  // null otherwise.  Hand it to a CFuncTraceHolder.
  CFuncTrace* CreateFuncTrace(const wchar_t* functionName);

  // The LOGDATA prefix ("<folder>/YYYY-MM-DD hh.mm.ss"), empty before the
  // block found a sink or when the folder is unknown.
  const std::wstring& GetLargeFilePrefix() const { return m_strLogDataPrefix; }

 protected:
  // A derived logging class names itself; its name replaces the base's.
  void SetLogFeature(const wchar_t* featureName);

 private:
  void LogV(LogEntryClass level, bool dataChannel, const wchar_t* format, va_list args);
  void InitializeBlock(CLogInterface* sink);

  // An object logs from many threads while another may bind it again
  // (SetLogObject2, as lldcore's open does): the holder and the flag cells
  // are read without the lock, so they are atomic; the names and the
  // LOGDATA prefix are written once, before readers see the block
  // initialised, and a later binding leaves them as they are.
  std::atomic<CLogInterfacePtr*> m_pLogHolder;
  DWORD m_dwDefaultFlag = 0;
  std::atomic<DWORD*> m_pFeatureFlag{nullptr};
  std::atomic<DWORD*> m_pDataFlag{nullptr};
  std::wstring m_strFeatureName;
  std::wstring m_strDataFeatureName;
  std::atomic<LONG> m_lLargeFileCounter{0};
  std::wstring m_strLogDataPrefix;
  std::atomic<bool> m_bLogDataReady{false};
  std::atomic<bool> m_bInitialized{false};

  const wchar_t* m_pszFeatureLiteral;
  std::mutex m_initLock;
};

// Log-site helpers for a member of a CLogClient-derived class.
#define PXLOG_AT(level, flagFn, printer, ...)                                     \
  do {                                                                           \
    if ((this->flagFn() & (level)) && this->GetLogObject()) this->printer(__VA_ARGS__); \
  } while (0)
#define PXLOG_ERROR(...) PXLOG_AT(LogEntryError, _getFeatureFlag, _LogFmtError, __VA_ARGS__)
#define PXLOG_WARN(...) PXLOG_AT(LogEntryWarning, _getFeatureFlag, _LogFmtWarn, __VA_ARGS__)
#define PXLOG_INFO(...) PXLOG_AT(LogEntryInfo, _getFeatureFlag, _LogFmtInfo, __VA_ARGS__)
#define PXLOGDATA_ERROR(...) PXLOG_AT(LogEntryError, _getDataFlag, _LogDataFmtError, __VA_ARGS__)
#define PXLOGDATA_WARN(...) PXLOG_AT(LogEntryWarning, _getDataFlag, _LogDataFmtWarn, __VA_ARGS__)
#define PXLOGDATA_INFO(...) PXLOG_AT(LogEntryInfo, _getDataFlag, _LogDataFmtInfo, __VA_ARGS__)
