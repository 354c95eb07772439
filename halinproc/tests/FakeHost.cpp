/*
 * Runs a scanner host in a child of the test program and gives the test side its controls. The
 * child registers one Factory per host class as a multi-use local server, sets the named ready
 * event and serves until the named stop event is set. Each CFakeHost the factories make writes one
 * line per call to the log file, with return codes taken from DWORDs that Script stored. Calls and
 * CallsWith read that log back, and SetMetaBlock sets the bytes a Read copies out.
 */
#include "FakeHost.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/StackIdentifiers.h"
#include "platform/atlcom.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "px_test.h"
#include "zyn/ZYNFramework.h"

namespace fakehost {
namespace {

constexpr wchar_t kScriptKey[] = L"Software\\PxFakeHost";
constexpr wchar_t kReadyEvent[] = L"PxFakeHostReady";
constexpr wchar_t kStopEvent[] = L"PxFakeHostStop";

std::filesystem::path LogPath() { return px::test::Root() / "fakehost.log"; }
std::filesystem::path MetaPath() { return px::test::Root() / "fakehost-meta.bin"; }

std::mutex g_logLock;
// Shared by all factories in the child, so the first object made gets id 1 whatever its instance.
std::atomic<int> g_objects{0};

void Record(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_logLock);
  // The stream is a temporary closed at the end of this statement, so each line is in the file
  // once Record returns.
  std::ofstream(LogPath(), std::ios::app) << line << "\n";
}

// A missing key or value, or one that is not a DWORD, reads as 0, which the callers then return as
// S_OK.
DWORD Answer(const std::wstring& name) {
  DWORD value = 0, size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, kScriptKey, name.c_str(), RRF_RT_REG_DWORD, nullptr, &value, &size) !=
      ERROR_SUCCESS)
    return 0;
  return value;
}

std::string Text(BSTR text) {
  return text == nullptr ? "NULL" : px::WideToUtf8(std::wstring(text, SysStringLen(text)));
}

class CFakeHost : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<IZYNHAL> {
 public:
  BEGIN_COM_MAP(CFakeHost)
  COM_INTERFACE_ENTRY2(IDispatch, IZYNHAL)
  COM_INTERFACE_ENTRY(IZYNHAL)
  END_COM_MAP()

  void Start(int instance) {
    m_id = ++g_objects;
    Record("create " + std::to_string(m_id) + " " + std::to_string(instance));
  }
  void FinalRelease() { Record(std::to_string(m_id) + " release"); }

  HRESULT STDMETHODCALLTYPE LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) override {
    Record(std::to_string(m_id) + " Lock pid=" + std::to_string(lPID) + " timeout=" + std::to_string(dwTimeout));
    if (lpStatus != nullptr) *lpStatus = static_cast<LONG>(Answer(L"LockStatus"));
    return static_cast<HRESULT>(Answer(L"Lock"));
  }
  HRESULT STDMETHODCALLTYPE UnlockScanner(LONG* lpStatus) override {
    Record(std::to_string(m_id) + " Unlock");
    if (lpStatus != nullptr) *lpStatus = static_cast<LONG>(Answer(L"UnlockStatus"));
    return static_cast<HRESULT>(Answer(L"Unlock"));
  }
  HRESULT STDMETHODCALLTYPE Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn,
                                    VARIANT*) override {
    char cc[16];
    // Eight hex digits: code 14 is logged as 0x0000000E.
    std::snprintf(cc, sizeof cc, "0x%08X", static_cast<unsigned>(lCC));
    std::string buf = "none";
    if (pvBufIn != nullptr) buf = std::to_string(pvBufIn->vt) + ":" + std::to_string(pvBufIn->ulVal);
    Record(std::to_string(m_id) + " Control cc=" + cc + " in=" + Text(strXMLIn) + " buf=" + buf);
    // No output text is answered, so the caller has no string to free.
    if (strXMLOut != nullptr) *strXMLOut = nullptr;
    // Looked up by the low byte of the code in decimal: code 14 reads "Control.14", and so does
    // 0x10E.
    return static_cast<HRESULT>(Answer(L"Control." + std::to_wstring(lCC & 0xFF)));
  }
  HRESULT STDMETHODCALLTYPE Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) override {
    Record(std::to_string(m_id) + " Read raster=" + Text(strMMRasterName) + " meta=" + Text(strMMMetaData) +
           " level=" + std::to_string(lSessionBoundary));
    // A missing meta file reads as no bytes, and then nothing is copied.
    std::ifstream file(MetaPath(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Copies only when there are bytes and the caller named a buffer other than "None"; the view
    // starts at offset 0 and spans exactly the file's size.
    if (!bytes.empty() && strMMMetaData != nullptr && std::wstring(strMMMetaData) != L"None") {
      IZYNVBuffer* meta = nullptr;
      if (SUCCEEDED(CoCreateInstance(CLSID_VBuffer, nullptr, CLSCTX_INPROC_SERVER, IID_IZYNVBuffer,
                                     reinterpret_cast<void**>(&meta)))) {
        BYTE* view = nullptr;
        if (SUCCEEDED(meta->Open(strMMMetaData)) &&
            SUCCEEDED(meta->MapView(0, static_cast<LONGLONG>(bytes.size()), &view))) {
          std::memcpy(view, bytes.data(), bytes.size());
          meta->UnmapView(view);
        }
        meta->Release();
      }
    }
    return static_cast<HRESULT>(Answer(L"Read"));
  }

 private:
  int m_id = 0;
};

// The class object of one host instance.
class Factory : public IClassFactory {
 public:
  explicit Factory(int instance) : m_instance(instance) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Counts are not kept; each Factory stays in the static array for the child's whole run.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** ppv) override {
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    CComObject<CFakeHost>* object = nullptr;
    HRESULT hr = CComObject<CFakeHost>::CreateInstance(&object);
    if (FAILED(hr)) return hr;
    object->Start(m_instance);
    // The extra reference keeps the object alive across QueryInterface; if that fails, the Release
    // destroys it and logs its release, and on success the caller holds the only reference.
    object->AddRef();
    hr = object->QueryInterface(iid, ppv);
    object->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  int m_instance;
};

}  // namespace

PX_TEST_CHILD(FakeHost) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // Index i is the instance number each created object logs; a failed registration ends the child
  // with code 2.
  static Factory* factories[10];
  DWORD cookies[10] = {};
  for (int i = 0; i < 10; ++i) {
    factories[i] = new Factory(i);
    if (FAILED(CoRegisterClassObject(pxids::kHostClasses[i], factories[i], CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                     &cookies[i])))
      return 2;
  }
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, kStopEvent);
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, kReadyEvent);
  SetEvent(ready);
  WaitForSingleObject(stop, INFINITE);
  for (DWORD cookie : cookies) CoRevokeClassObject(cookie);
  CloseHandle(ready);
  CloseHandle(stop);
  return 0;
}

Process::Process() {
  // The event exists before the child starts, so a SetEvent that comes before the wait is not
  // lost; Serving is false when no child started or it was not ready within 30 seconds.
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, kReadyEvent);
  m_pid = px::test::StartChild("FakeHost");
  m_serving = m_pid > 0 && WaitForSingleObject(ready, 30000) == WAIT_OBJECT_0;
  CloseHandle(ready);
}

Process::~Process() {
  if (m_pid <= 0) return;
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, kStopEvent);
  SetEvent(stop);
  px::test::WaitChild(m_pid);
  CloseHandle(stop);
}

void Script(const wchar_t* name, DWORD value) {
  // Answer reads the registry at every call, so a new value applies to the running child's next
  // call.
  RegSetKeyValueW(HKEY_CURRENT_USER, kScriptKey, name, REG_DWORD, &value, sizeof value);
}

std::vector<std::string> Calls() {
  std::lock_guard<std::mutex> hold(g_logLock);
  std::vector<std::string> lines;
  std::ifstream file(LogPath());
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> CallsWith(const std::string& part) {
  std::vector<std::string> found;
  for (const std::string& line : Calls())
    if (line.find(part) != std::string::npos) found.push_back(line);
  return found;
}

// Truncates first, so an empty vector makes later Reads copy nothing.
void SetMetaBlock(const std::vector<unsigned char>& bytes) {
  std::ofstream(MetaPath(), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace fakehost
