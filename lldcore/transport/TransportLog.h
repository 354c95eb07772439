// How the transport classes log: each carries the log-client block under its
// own feature name ("Device Driver", "USB Device", "Scanner Enumerator",
// "Scanner Base", "Hexlor Device") and tests its channel before it formats
// anything.  Dumps are built only when the data channel's info level is on.
#pragma once

#include <string>

#include "common/CLogClient.h"
#include "common/Utilities.h"

class CTransportLogClient : public CLogClient {
 public:
  explicit CTransportLogClient(const wchar_t* featureName) : CLogClient(featureName) {}

 protected:
  bool DataOn(DWORD level) { return (_getDataFlag() & level) && GetLogObject(); }
  // One data-channel entry at info level.  Callers on the image path test
  // DataOn first so that the text is not even built when nobody reads it.
  void LogData(const std::wstring& text) {
    if (DataOn(LogEntryInfo)) _LogDataFmtInfo(L"%s", text.c_str());
  }
};
