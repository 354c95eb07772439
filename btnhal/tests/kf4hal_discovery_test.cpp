// Discovery in the device database: the installed friendly names, profile
// seeding for numbered instances, an installed scanner that is not plugged
// in, and the symbolic-name rewrite.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "PX480nScanner.h"
#include "model/px480n.h"
#include "platform/fileio.h"
#include "platform/com.h"
#include "platform/fsutil.h"
#include "platform/module.h"
#include "platform/setupapi.h"
#include "platform/shellfolders.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "zyn/ZYNFramework.h"

namespace {

// The using-declaration makes DispatchScanCommand public here, so the tests can send scan commands
// straight to the scanner object.
class Scanner : public CPX480n_Scanner {
 public:
  using CPX480n_Scanner::DispatchScanCommand;
};

// Uses EXPECT rather than ASSERT because a gtest ASSERT can only return from a void function.
std::wstring ProfileFolder() {
  wchar_t folder[MAX_PATH] = {};
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILESX86, nullptr, 0, folder), S_OK);
  return std::wstring(folder) + L"\\Tolvane\\Keyflow 4.0\\Profiles";
}

// CREATE_ALWAYS truncates any earlier file. The text is written without its terminating zero, so
// ReadText gets back exactly these bytes.
void WriteText(const std::wstring& path, const char* text) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  WriteFile(f, text, static_cast<DWORD>(std::strlen(text)), &n, nullptr);
  CloseHandle(f);
}

std::string ReadText(const std::wstring& path) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return "<none>";
  char buf[256] = {};
  DWORD n = 0;
  ReadFile(f, buf, sizeof buf - 1, &n, nullptr);
  CloseHandle(f);
  return std::string(buf, n);
}

// Installs an instance of the model (not plugged in) under `name`; answers
// its class-key path.
std::wstring Install(const std::wstring& name, const std::wstring& serial) {
  // Only the serial differs between instances. It goes into both the serial field and the device
  // path, which is what tells two installs of the same model apart.
  px::ImageDeviceInfo d;
  d.vendorId = px::model::kVendorId;
  d.productId = px::model::kProductId;
  d.release = 0x100;
  d.serial = serial;
  d.devicePath = L"\\\\?\\usb#vid_2ca7&pid_480e#" + serial + L"#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
  d.friendlyName = name;
  d.model = L"PX480n";
  const std::wstring number = px::InstallImageDevice(d);
  EXPECT_FALSE(number.empty());
  // The class key is the fixed image-class path plus the instance number the install returned. An
  // empty number fails the EXPECT above but is still appended.
  return L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\" + number;
}

// A null BSTR counts as an empty name. The copy is taken before SysFreeString releases the string.
std::wstring FriendlyName(IHardwareInterface* hw) {
  BSTR name = nullptr;
  EXPECT_EQ(hw->get_FriendlyName(&name), S_OK);
  std::wstring s = name ? name : L"";
  SysFreeString(name);
  return s;
}

TEST(KF4Discovery, ListsInstancesAndSeedsNumberedProfiles) {
  const std::wstring base = CPX480n_Scanner::kBaseFriendlyName;
  Install(base, L"A0001");
  Install(base + L" #2", L"A0002");
  const std::wstring third = Install(base + L" #3", L"A0003");
  Install(base + L" #4", L"A0004");
  // A name holding relative path parts. The list must show it only as "evil #5", and no profile
  // may be written outside the folder.
  Install(L"..\\..\\evil #5", L"A0005");
  // #3 is marked uninstalled; #4 has a profile of its own.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, third.c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  const DWORD one = 1;
  // Setting Uninstalled to 1 on #3 is what must keep it from getting a seeded profile.
  RegSetValueExW(key, L"Uninstalled", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
  RegCloseKey(key);
  const std::wstring folder = ProfileFolder();
  // SHCreateDirectoryExW answers ERROR_ALREADY_EXISTS for an existing folder, so this assumes the
  // folder starts out absent.
  ASSERT_EQ(SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr), ERROR_SUCCESS);
  WriteText(folder + L"\\" + base + L".kf", "base");
  WriteText(folder + L"\\" + base + L" #4.kf", "mine");

  auto* object = new CComObject<Scanner>();
  object->AddRef();
  KFSCANINFO info{};
  // Dispatch answers 0 on success. This command puts the instance list where get_FriendlyName
  // reads it, which the next line relies on.
  EXPECT_EQ(object->DispatchScanCommand(KFSCAN_PUT_LIST_IN_FRIENDLY_NAME, &info), 0u);
  const std::wstring list = FriendlyName(object);
  // The base name is matched with its trailing ":" so it cannot simply match the front of "#2" and
  // the other numbered names.
  for (const std::wstring& name : {base + L":", base + L" #2", base + L" #3", base + L" #4", std::wstring(L"evil #5")})
    EXPECT_NE(list.find(name), std::wstring::npos) << list.c_str();

  struct Row {
    const wchar_t* suffix;
    const char* content;
  } rows[] = {{L"", "base"}, {L" #2", "base"}, {L" #3", "<none>"}, {L" #4", "mine"}};
  for (const auto& row : rows) EXPECT_EQ(ReadText(folder + L"\\" + base + row.suffix + L".kf"), row.content);
  // The name with a path in it seeded nothing, anywhere.
  EXPECT_EQ(ReadText(folder + L"\\..\\..\\evil #5.kf"), "<none>");

  // None of them is plugged in: listed, never found.
  for (LONG number : {0, 2, 3}) {
    // Selects instance 0, 2 or 3. Because none is plugged in, IsInstalled reports 0 and both paths
    // stay empty.
    info.Value = number;
    EXPECT_EQ(object->DispatchScanCommand(KFSCAN_SET_FRIENDLY_NUMBER, &info), 0u);
    long status = -1;
    EXPECT_EQ(object->IsInstalled(&status), S_OK);
    EXPECT_EQ(status, 0) << number;
    EXPECT_TRUE(object->TwainDsPath().empty());
    EXPECT_TRUE(object->DevicePath().empty());
  }
  // The friendly name follows the last number set (3), even though that instance was never found.
  EXPECT_EQ(FriendlyName(object), base + L" #3");
  object->Release();
}

// The device database tells installed instances of one model apart as the
// installer does; an instance keeps its name when it comes again.
TEST(KF4Discovery, TheDatabaseNumbersFurtherInstancesOfAName) {
  const std::wstring base = CPX480n_Scanner::kBaseFriendlyName;
  struct Row {
    const wchar_t* serial;
    std::wstring name;
  } rows[] = {{L"C0001", base}, {L"C0002", base + L" #2"}, {L"C0001", base}, {L"C0003", base + L" #3"},
              {L"C0002", base + L" #2"}};
  for (const Row& row : rows) {
    const std::wstring key = Install(base, row.serial);
    std::wstring name;
    ASSERT_TRUE(CKF4ZYNHAL::ReadDeviceClassKey(key, &name, nullptr, nullptr, nullptr, true));
    EXPECT_EQ(name, row.name) << row.serial;
  }
  // Another model keeps its own name.
  px::ImageDeviceInfo other;
  // A different vendor and product with the same friendly name: numbering counts only instances of
  // one model, so this one stays unnumbered.
  other.vendorId = 0x1234;
  other.productId = 0x5678;
  other.serial = L"D0001";
  other.devicePath = L"\\\\?\\usb#vid_1234&pid_5678#D0001#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
  other.friendlyName = base;
  const std::wstring number = px::InstallImageDevice(other);
  std::wstring name;
  ASSERT_TRUE(CKF4ZYNHAL::ReadDeviceClassKey(
      L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\" + number, &name,
      nullptr, nullptr, nullptr, true));
  EXPECT_EQ(name, base);
}

TEST(KF4Discovery, SymbolicNameBecomesTheImageInterfacePath) {
  struct Row {
    const wchar_t* symbolic;
    const wchar_t* path;
  } rows[] = {
      {L"\\??\\USB#VID_2CA7&PID_480E#A0001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
       L"\\\\?\\usb#vid_2ca7&pid_480e#a0001#{6bdd1fc6-810f-11d0-bec7-08002be2092f}"},
      {L"junk\\usb#x#{A5DCBF10-6530-11D2-901F-00C04FB951ED}", L"\\\\?\\usb#x#{6bdd1fc6-810f-11d0-bec7-08002be2092f}"},
      {L"\\??\\HID#VID_1", L""},
  };
  for (const auto& row : rows) EXPECT_EQ(DevicePathFromSymbolicName(row.symbolic), row.path);
}

TEST(KF4Discovery, ClassKeyValues) {
  const std::wstring key = Install(L"Quenby Pellix 480n", L"B0001");
  std::wstring name, ds, inproc, hal;
  EXPECT_TRUE(CKF4ZYNHAL::ReadDeviceClassKey(key, &name, nullptr, nullptr, nullptr, true));
  EXPECT_EQ(name, L"Quenby Pellix 480n");
  // The installer writes no INPROC_CLSID or HAL_CLSID: the paths read are kept.
  EXPECT_FALSE(CKF4ZYNHAL::ReadDeviceClassKey(key, nullptr, &ds, &inproc, &hal, false));
  // An instance number that does not exist gives false.
  EXPECT_FALSE(CKF4ZYNHAL::ReadDeviceClassKey(key + L"9", &name, nullptr, nullptr, nullptr, true));
  // A key without TWAIN_DS_PATH: the two class identifiers after it are
  // read all the same.
  const std::wstring partial = key + L"\\Partial";
  // Each value's data is its own name, so the assertions below can tell which value reached which
  // output.
  for (const wchar_t* value : {L"INPROC_CLSID", L"HAL_CLSID"})
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, partial.c_str(), value, REG_SZ, value,
                              static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  // Presetting "stale" shows which outputs the read wrote and which it left alone.
  ds = inproc = hal = L"stale";
  EXPECT_FALSE(CKF4ZYNHAL::ReadDeviceClassKey(partial, nullptr, &ds, &inproc, &hal, false));
  EXPECT_EQ(ds, L"stale");
  EXPECT_EQ(inproc, L"INPROC_CLSID");
  EXPECT_EQ(hal, L"HAL_CLSID");
}

}  // namespace

namespace {

std::wstring Resolutions() {
  // A new object each call, since the OEM answer is taken only at construction.
  auto* object = new CComObject<Scanner>();
  object->AddRef();
  BSTR text = nullptr;
  EXPECT_EQ(object->get_SupportedResolutions(&text), S_OK);
  std::wstring s = text ? text : L"";
  SysFreeString(text);
  object->Release();
  return s;
}

// The OEM answer of the framework module, taken at construction, picks the
// resolutions: missing module, yes (shipped), configured no.
TEST(KF4Discovery, OemQueryPicksTheResolutions) {
  // Before the framework module is registered, the query answers no.
  EXPECT_FALSE(CKF4ZYNHAL::QueryOemFeature(L"OEM1"));
  EXPECT_EQ(Resolutions(), L"200,300,600");
  HMODULE framework = LoadLibraryW(px::Utf8ToWide(ZYNFRAMEWORK_MODULE).c_str());
  ASSERT_NE(framework, nullptr);
  // Registering the module is what makes OEM1 answer yes, which brings in the longer resolution
  // list.
  auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(framework, "DllRegisterServer"));
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg(), S_OK);
  EXPECT_TRUE(CKF4ZYNHAL::QueryOemFeature(L"OEM1"));
  EXPECT_FALSE(CKF4ZYNHAL::QueryOemFeature(L"OEM2"));
  EXPECT_FALSE(CKF4ZYNHAL::QueryOemFeature(L""));
  EXPECT_EQ(Resolutions(), L"100,150,200,300,400,500,600");
  const DWORD no = 0;
  // Setting the option to 0 in the registry turns OEM1 off. The next fresh object is back to the
  // short list.
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\ZYN\\Options", L"OEM1", REG_DWORD, &no, sizeof no),
            ERROR_SUCCESS);
  EXPECT_EQ(Resolutions(), L"200,300,600");
  FreeLibrary(framework);
}

}  // namespace

namespace {

// A framework module whose option query answers as scripted.
struct ScriptedModule final : IZYNModule, IClassFactory {
  // Scripted by each test row: the query's result and the variant type and value it returns.
  HRESULT result = S_OK;
  VARTYPE type = VT_BOOL;
  VARIANT_BOOL answer = VARIANT_TRUE;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (IsEqualIID(riid, IID_IClassFactory)) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IZYNModule)) {
      *ppv = static_cast<IZYNModule*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The object lives on the test's stack, so the counts are fixed and nothing is ever deleted.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  // The outer object is ignored; the module hands out itself for any interface it supports.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
    return QueryInterface(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Control(LONG, BSTR, BSTR*, VARIANT*, VARIANT* out) override {
    // The variant is written only on a success code, and S_FALSE counts as success. The "S_FALSE"
    // row shows the query still answers no for it.
    if (SUCCEEDED(result)) {
      out->vt = type;
      out->boolVal = answer;
    }
    return result;
  }
  HRESULT STDMETHODCALLTYPE Configure(IUnknown*, IUnknown*, IUnknown*, IUnknown*, BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Produce(IUnknown*) override { return E_NOTIMPL; }
};

// The module's answer: yes, no, a failed query (the shipped option stays
// on, others off), and an answer that is no boolean.
TEST(KF4Discovery, OemQueryAnswersOfTheModule) {
  ScriptedModule module;
  DWORD cookie = 0;
  // Registering the stack object makes in-process creation of the framework module class find this
  // script. It is revoked at the end, before the object goes out of scope.
  ASSERT_EQ(CoRegisterClassObject(CLSID_ZYNFrameworkModule, static_cast<IClassFactory*>(&module),
                                  CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  struct Row {
    const char* name;
    HRESULT result;
    VARTYPE type;
    VARIANT_BOOL answer;
    const wchar_t* option;
    bool expected;
  } rows[] = {
      {"yes", S_OK, VT_BOOL, VARIANT_TRUE, L"OEM1", true},
      {"no", S_OK, VT_BOOL, VARIANT_FALSE, L"OEM1", false},
      {"failed, the shipped option", static_cast<HRESULT>(0x80000023), VT_BOOL, VARIANT_TRUE, L"OEM1", true},
      {"failed, another option", E_FAIL, VT_BOOL, VARIANT_TRUE, L"OEM2", false},
      {"no boolean", S_OK, VT_I4, VARIANT_TRUE, L"OEM1", false},
      {"S_FALSE", S_FALSE, VT_BOOL, VARIANT_TRUE, L"OEM1", false},
  };
  for (const Row& row : rows) {
    // Labels each failure with its row's name.
    SCOPED_TRACE(row.name);
    module.result = row.result;
    module.type = row.type;
    module.answer = row.answer;
    EXPECT_EQ(CKF4ZYNHAL::QueryOemFeature(row.option), row.expected);
  }
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

}  // namespace
