// The interfaces and classes of the COM test module, shared with the tests.
#pragma once

#include "platform/com.h"

struct ITestWidget : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE GetValue(LONG* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetValue(LONG value) = 0;

 protected:
  ~ITestWidget() = default;
};

struct ITestCounter : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Next(LONG* value) = 0;

 protected:
  ~ITestCounter() = default;
};

// The widget's event interface: a connection point nobody fires from the
// other side of a process.
struct ITestWidgetEvents : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Changed(LONG value) = 0;

 protected:
  ~ITestWidgetEvents() = default;
};

inline constexpr IID IID_ITestWidget{0x6A0C1D21, 0x3E55, 0x4B6E, {0x9A, 0x10, 0x2F, 0x41, 0x77, 0x0C, 0x51, 0x01}};
inline constexpr IID IID_ITestCounter{0x6A0C1D21, 0x3E55, 0x4B6E, {0x9A, 0x10, 0x2F, 0x41, 0x77, 0x0C, 0x51, 0x02}};
inline constexpr IID IID_ITestWidgetEvents{
    0x6A0C1D21, 0x3E55, 0x4B6E, {0x9A, 0x10, 0x2F, 0x41, 0x77, 0x0C, 0x51, 0x03}};
// Aggregatable, dual, with a connection point.
inline constexpr CLSID CLSID_TestWidget{0x6A0C1D21, 0x3E55, 0x4B6E, {0x9A, 0x10, 0x2F, 0x41, 0x77, 0x0C, 0x51, 0x11}};
// Refuses aggregation.
inline constexpr CLSID CLSID_TestCounter{
    0x6A0C1D21, 0x3E55, 0x4B6E, {0x9A, 0x10, 0x2F, 0x41, 0x77, 0x0C, 0x51, 0x12}};
inline constexpr GUID LIBID_TestLib{0x6A0C1D21, 0x3E55, 0x4B6E, {0x9A, 0x10, 0x2F, 0x41, 0x77, 0x0C, 0x51, 0x21}};

// Exported by the module for the tests: its objects alive now.
typedef LONG (*PxComTestLiveObjectsFn)();

// ---- Across processes --------------------------------------------------------
// The interface the local-server tests call; its proxy and stub live in the
// test module (class CLSID_TestArgsPS, named by ProxyStubClsid32).
struct ITestArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Ping() = 0;
  // Shaped like the host's Control: what the server does depends on code.
  virtual HRESULT STDMETHODCALLTYPE Control(LONG code, BSTR textIn, BSTR* textOut, VARIANT* bufIn,
                                            VARIANT* bufOut) = 0;
  virtual HRESULT STDMETHODCALLTYPE Add(LONG a, LONGLONG b, LONG* sum) = 0;
  // what: 0 the server's process id, 1 the caller's (from its identity),
  // 2 the server's live objects, 3 waits *value ms of the platform clock,
  // 4 waits for the event "Global\PxComTestRelease".
  virtual HRESULT STDMETHODCALLTYPE Info(LONG what, LONG* value) = 0;

 protected:
  ~ITestArgs() = default;
};
inline constexpr IID IID_ITestArgs{0x6A0C1D21, 0x3E55, 0x4B6E, {0x9A, 0x10, 0x2F, 0x41, 0x77, 0x0C, 0x51, 0x04}};
// An interface nobody marshals.
inline constexpr IID IID_ITestUnmarshalled{
    0x6A0C1D21, 0x3E55, 0x4B6E, {0x9A, 0x10, 0x2F, 0x41, 0x77, 0x0C, 0x51, 0x05}};
inline constexpr CLSID CLSID_TestArgsPS{0x6A0C1D21, 0x3E55, 0x4B6E, {0x9A, 0x10, 0x2F, 0x41, 0x77, 0x0C, 0x51, 0x13}};
// The class the test server program serves.
inline constexpr CLSID CLSID_TestServer{0x6A0C1D21, 0x3E55, 0x4B6E, {0x9A, 0x10, 0x2F, 0x41, 0x77, 0x0C, 0x51, 0x14}};
