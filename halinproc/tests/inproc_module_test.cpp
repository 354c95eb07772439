// The module: its registration keys (per machine and per user), what
// unregistration leaves, and when it may unload.
#include "InProcTestSupport.h"
#include "platform/winreg.h"

namespace inproctest {
namespace {

// The versioned ProgID is what the class key names and what the version-independent ProgID's
// CurVer points to.
constexpr wchar_t kProgId[] = L"ZYNHALPX480nInProc.ZYNHALPX480nInProc.1";
constexpr wchar_t kIndependentProgId[] = L"ZYNHALPX480nInProc.ZYNHALPX480nInProc";

std::wstring Clsid() { return px::GuidToString(pxids::kInProcClass); }

// The key is opened for reading only to test that it exists, and the handle is closed at once.
bool KeyExists(HKEY hive, const std::wstring& key) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(hive, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

std::wstring Value(HKEY hive, const std::wstring& key, const wchar_t* name = nullptr) {
  wchar_t text[4096] = {};
  DWORD size = sizeof text;
  if (RegGetValueW(hive, key.c_str(), name, RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS) return L"<none>";
  return text;
}

class InProcModule : public InProcTest {
 protected:
  // These tests run without the fake host; they only touch registration, loading and unloading.
  bool WantsHost() const override { return false; }
  void SetUp() override {
    InProcTest::SetUp();
    // The module is loaded by its path so its exports can be called directly rather than through
    // COM.
    m_module = LoadLibraryW(px::Utf8ToWide(HALINPROC_MODULE).c_str());
    ASSERT_NE(m_module, nullptr) << px::LastLoadError();
    m_install = reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(GetProcAddress(m_module, "DllInstall"));
    m_unregister = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m_module, "DllUnregisterServer"));
    m_canUnload = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m_module, "DllCanUnloadNow"));
    // All three exports must resolve before any test uses them.
    ASSERT_TRUE(m_install && m_unregister && m_canUnload);
  }
  void TearDown() override {
    FreeLibrary(m_module);
    InProcTest::TearDown();
  }
  HMODULE m_module = nullptr;
  HRESULT (*m_install)(BOOL, LPCWSTR) = nullptr;
  HRESULT (*m_unregister)() = nullptr;
  HRESULT (*m_canUnload)() = nullptr;
};

TEST_F(InProcModule, RegistrationKeys) {
  // The fixture registered the module per machine with the registration
  // command.
  const std::wstring cls = L"CLSID\\" + Clsid();
  // The class key's default value holds the class name.
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, cls), L"ZYNHALPX480nInProc Class");
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, cls + L"\\InprocServer32"), px::Utf8ToWide(HALINPROC_MODULE));
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, cls + L"\\InprocServer32", L"ThreadingModel"), L"Both");
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, cls + L"\\ProgID"), kProgId);
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, cls + L"\\VersionIndependentProgID"), kIndependentProgId);
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, cls + L"\\Programmable"));
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, cls + L"\\TypeLib"), px::GuidToString(pxids::kInProcTypeLib));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, cls + L"\\Implemented Categories\\" + kZynModuleCategoryText));
  // The ProgID the class names leads back to the class.
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, std::wstring(kProgId) + L"\\CLSID"), Clsid());
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, std::wstring(kIndependentProgId) + L"\\CurVer"), kProgId);
  CLSID fromProgId = GUID_NULL;
  // CLSIDFromProgID resolves the version-independent ProgID through the registry, following CurVer
  // to the class.
  EXPECT_EQ(CLSIDFromProgID(kIndependentProgId, &fromProgId), S_OK);
  EXPECT_TRUE(IsEqualCLSID(fromProgId, pxids::kInProcClass));
  const std::wstring appId = px::GuidToString(pxids::kInProcAppId);
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, L"AppID\\" + appId), L"halinproc");
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, L"AppID\\halinproc.DLL", L"AppID"), appId);
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"TypeLib\\" + px::GuidToString(pxids::kInProcTypeLib) + L"\\1.0"));
  const std::wstring iid = px::GuidToString(pxids::kInProcInterface);
  // The interface's proxy-stub class is the interface's own GUID, and that GUID is registered as a
  // class served by the same module.
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, L"Interface\\" + iid + L"\\ProxyStubClsid32"), iid);
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, L"CLSID\\" + iid + L"\\InprocServer32"), px::Utf8ToWide(HALINPROC_MODULE));
  // Per machine.
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, L"Software\\Classes\\" + cls));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"Software\\Classes\\" + cls));
}

TEST_F(InProcModule, UnregistrationLeavesNothing) {
  ASSERT_EQ(m_unregister(), S_OK);
  for (const std::wstring& key :
       {std::wstring(kProgId), std::wstring(kIndependentProgId), L"CLSID\\" + Clsid(),
        L"TypeLib\\" + px::GuidToString(pxids::kInProcTypeLib), L"AppID\\" + px::GuidToString(pxids::kInProcAppId),
        std::wstring(L"AppID\\halinproc.DLL"), L"Interface\\" + px::GuidToString(pxids::kInProcInterface),
        L"CLSID\\" + px::GuidToString(pxids::kInProcInterface)}) {
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, key)) << px::WideToUtf8(key);
  }
  // The roots every class shares stay.
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID"));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"AppID"));
  void* p = nullptr;
  // With the class key gone, COM can no longer find the class.
  EXPECT_EQ(CoCreateInstance(pxids::kInProcClass, nullptr, CLSCTX_INPROC_SERVER, IID_IZYNHAL, &p),
            REGDB_E_CLASSNOTREG);
}

TEST_F(InProcModule, InstallPerUserOnlyForUser) {
  ASSERT_EQ(m_unregister(), S_OK);
  const std::wstring cls = L"Software\\Classes\\CLSID\\" + Clsid() + L"\\InprocServer32";
  struct Row {
    const wchar_t* command;
    bool perUser;
  };
  // "USER" and "user" both register per user, so the word matches in any case. "users" and the
  // empty command register per machine, so only the exact word counts.
  for (const Row& row : {Row{L"USER", true}, Row{L"user", true}, Row{L"users", false}, Row{L"", false}}) {
    SCOPED_TRACE(px::WideToUtf8(row.command));
    ASSERT_EQ(m_install(TRUE, row.command), S_OK);
    EXPECT_EQ(KeyExists(HKEY_CURRENT_USER, cls), row.perUser);
    EXPECT_EQ(KeyExists(HKEY_LOCAL_MACHINE, cls), !row.perUser);
    // The merged view shows the threading model either way.
    EXPECT_EQ(Value(HKEY_CLASSES_ROOT, L"CLSID\\" + Clsid() + L"\\InprocServer32", L"ThreadingModel"), L"Both");
    // Uninstalling with the same command removes the keys from whichever hive received them.
    ASSERT_EQ(m_install(FALSE, row.command), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID\\" + Clsid()));
  }
}

TEST_F(InProcModule, UnloadsOnlyWithoutObjects) {
  IZYNHAL* hal = Create();
  ASSERT_NE(hal, nullptr);
  // The module refuses to unload while any object it created is alive.
  EXPECT_EQ(m_canUnload(), S_FALSE);
  hal->Release();
  EXPECT_EQ(m_canUnload(), S_OK);
  // The next class object starts the diagnostics again; an object logs.
  hal = Create();
  ASSERT_NE(hal, nullptr);
  // The object has no host, so this control call fails with E_FAIL and logs that no service is
  // open. That log entry shows the diagnostics restarted.
  EXPECT_EQ(Control(hal, 0x80000001), E_FAIL);
  hal->Release();
  EXPECT_NE(LogText().find("No HAL Service opened"), std::string::npos);
}

TEST_F(InProcModule, CopyRegistersItsOwnPath) {
  const std::filesystem::path copy = px::test::Root() / "elsewhere" / "libhalinproc-copy.so";
  std::filesystem::create_directories(copy.parent_path());
  std::filesystem::copy_file(HALINPROC_MODULE, copy);
  // A result of 0 means registration succeeded. Registering the copy rewrites InprocServer32 to
  // the copy's own path.
  ASSERT_EQ(px::test::RunRegsvr(L"\"" + px::Utf8ToWide(copy.string()) + L"\""), 0u);
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, L"CLSID\\" + Clsid() + L"\\InprocServer32"), px::Utf8ToWide(copy.string()));
}

}  // namespace
}  // namespace inproctest
