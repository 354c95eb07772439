// Support of the panel's tests: the application, a scripted scanner object,
// the image class key and the log.
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/CLogInterface.h"
#include "platform/oleauto.h"
#include "zyn/ZYNFramework.h"

namespace panel_test {

// The process's Qt application, made by the panel's own set-up (English).
void EnsureApplication();

// Every message box the panel shows: "<title>|<text>".
std::vector<QString>& Messages();
void CaptureMessages();

// A scanner object scripted per control code: answers, output texts and
// a log of every call; counts its references.
class ScriptedHAL : public IZYNHAL {
 public:
  struct Answer {
    HRESULT result = S_OK;
    const wchar_t* text = nullptr;  // written to strXMLOut when given
  };
  ScriptedHAL();
  virtual ~ScriptedHAL() = default;

  // Answers by command (low byte of the code).
  void Script(int command, Answer answer) { answers[command & 0xFF] = answer; }
  HRESULT lockResult = S_OK;
  HRESULT unlockResult = S_OK;
  std::vector<std::string> calls;
  LONG refs = 1;
  Answer answers[256];

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) override;
  HRESULT STDMETHODCALLTYPE UnlockScanner(LONG* lpStatus) override;
  HRESULT STDMETHODCALLTYPE Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn,
                                    VARIANT* pvBufOut) override;
  HRESULT STDMETHODCALLTYPE Read(BSTR, BSTR, LONG) override { return E_NOTIMPL; }

  // The calls of one kind ("Control 19 ...").
  std::vector<std::string> CallsStartingWith(const std::string& prefix) const;
};

// The scanner information document of a scanner with these values.
std::wstring InfoDocument(const std::wstring& serial, const std::wstring& firmware, int pad, int roller);
// A supported-settings document with one or two image sources.
std::wstring SupportedDocument(int imageSources);

// Writes one subkey of the image class key with these values.
void WriteClassSubkey(const std::wstring& subkey, const std::vector<std::pair<std::wstring, std::wstring>>& values);

// Keeps every line the module logs (every channel on).
class LogCapture : public CLogInterface {
 public:
  LogCapture();
  ~LogCapture() override;
  void Log(LogEntryClass level, DWORD, DWORD, const wchar_t*, const wchar_t* channel, const wchar_t* text) override;
  bool Contains(LogEntryClass level, const std::wstring& part) const;
  std::vector<std::wstring> lines;
  mutable std::mutex lock;
};

}  // namespace panel_test
