// btnhal's module: the class factory, registration of the class with its
// ProgIDs and the launcher's category, per-user installation and the lock
// count.
#include <gtest/gtest.h>

#include <string>

#include "btnhal/IHardwareInterface.h"
#include "common/StackIdentifiers.h"
#include "platform/guid.h"
#include "platform/module.h"
#include "platform/picture.h"
#include "platform/textconv.h"
#include "platform/winreg.h"

namespace {

// Path of the module under test, widened from a build-time narrow string; registration is expected
// to write exactly this path as the in-process server.
const std::wstring kModule = px::Utf8ToWide(BTNHAL_MODULE);

// Entry points looked up by name in the loaded module, so the tests call the same exports that a
// registration tool or the system's class loader would use.
struct Exports {
  HMODULE module = nullptr;
  HRESULT (*reg)() = nullptr;
  HRESULT (*unreg)() = nullptr;
  HRESULT (*install)(BOOL, LPCWSTR) = nullptr;
  HRESULT (*canUnload)() = nullptr;
  HRESULT (*getClass)(REFCLSID, REFIID, LPVOID*) = nullptr;
};

class ModuleTest : public ::testing::Test {
 protected:
  Exports x;
  // Each test loads the module afresh; a failed ASSERT here ends the test before its body runs, so
  // the body can call every pointer without checking it.
  void SetUp() override {
    x.module = LoadLibraryW(kModule.c_str());
    ASSERT_NE(x.module, nullptr);
    x.reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(x.module, "DllRegisterServer"));
    x.unreg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(x.module, "DllUnregisterServer"));
    x.install = reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(GetProcAddress(x.module, "DllInstall"));
    x.canUnload = reinterpret_cast<HRESULT (*)()>(GetProcAddress(x.module, "DllCanUnloadNow"));
    x.getClass = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, LPVOID*)>(GetProcAddress(x.module, "DllGetClassObject"));
    ASSERT_TRUE(x.reg && x.unreg && x.install && x.canUnload && x.getClass);
  }
  // Pairs with the LoadLibraryW in SetUp; an object still held after this would point into an
  // unloaded module, so each test releases what it made before it ends.
  void TearDown() override { FreeLibrary(x.module); }
};

// The default or named string value of a key; "<none>" when the key or value is missing.
std::wstring Value(HKEY root, const std::wstring& path, const wchar_t* name = nullptr) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return L"<none>";
  wchar_t text[1024] = {};
  // One wchar_t is held back from the 1024-wide buffer (2046 bytes offered), so the zero-filled
  // last slot still ends the text when the stored value lacks its own terminator.
  DWORD bytes = sizeof text - sizeof(wchar_t);
  DWORD type = 0;
  const LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(text), &bytes);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? std::wstring(text) : L"<none>";
}

// True when the key opens for reading; a missing key and a denied one both give false.
bool KeyExists(HKEY root, const std::wstring& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Paths relative to HKEY_CLASSES_ROOT, built from the GUIDs' text form so they match the key names
// that registration writes.
const std::wstring kClass = L"CLSID\\" + px::GuidToString(pxids::kButtonPluginClass);
const std::wstring kAppId = L"AppID\\" + px::GuidToString(pxids::kButtonPluginAppId);

// Registers, checks each key COM and the launcher read, then unregisters and checks that the
// module's own trees go while the shared CLSID and AppID parents stay.
TEST_F(ModuleTest, RegistrationWritesTheClassItsProgIdsAndTheCategory) {
  ASSERT_EQ(x.reg(), S_OK);
  const HKEY cr = HKEY_CLASSES_ROOT;
  EXPECT_EQ(Value(cr, kClass), L"Scanner_PX480n Class");
  EXPECT_EQ(Value(cr, kClass + L"\\ProgID"), L"OrnKF4.Hardware.PX480n.1");
  EXPECT_EQ(Value(cr, kClass + L"\\VersionIndependentProgID"), L"OrnKF4.Hardware.PX480n");
  EXPECT_EQ(Value(cr, kClass + L"\\InprocServer32"), kModule);
  EXPECT_EQ(Value(cr, kClass + L"\\InprocServer32", L"ThreadingModel"), L"Apartment");
  EXPECT_EQ(Value(cr, kClass + L"\\TypeLib"), px::GuidToString(pxids::kButtonPluginTypeLib));
  EXPECT_TRUE(KeyExists(cr, kClass + L"\\Implemented Categories\\" +
                                px::GuidToString(pxids::kLauncherHardwareCategory)));
  // The versioned ProgID maps back to the class, and the version-independent one names it through
  // CurVer.
  EXPECT_EQ(Value(cr, L"OrnKF4.Hardware.PX480n.1"), L"Scanner_PX480n Class");
  EXPECT_EQ(Value(cr, L"OrnKF4.Hardware.PX480n.1\\CLSID"), px::GuidToString(pxids::kButtonPluginClass));
  EXPECT_EQ(Value(cr, L"OrnKF4.Hardware.PX480n\\CurVer"), L"OrnKF4.Hardware.PX480n.1");
  EXPECT_EQ(Value(cr, kAppId), L"btnhal");
  EXPECT_EQ(Value(cr, L"AppID\\btnhal.DLL", L"AppID"), px::GuidToString(pxids::kButtonPluginAppId));

  // Unregistration must remove whole trees, not just their values, so these checks use KeyExists
  // rather than Value.
  ASSERT_EQ(x.unreg(), S_OK);
  EXPECT_FALSE(KeyExists(cr, kClass));
  EXPECT_FALSE(KeyExists(cr, L"OrnKF4.Hardware.PX480n"));
  EXPECT_FALSE(KeyExists(cr, kAppId));
  EXPECT_TRUE(KeyExists(cr, L"CLSID"));
  EXPECT_TRUE(KeyExists(cr, L"AppID"));
}

// Each row installs and then uninstalls with the same command line; only "user", in any case,
// sends the class to HKEY_CURRENT_USER, while null, empty and a longer word all fall back to the
// machine-wide classes under HKEY_LOCAL_MACHINE.
TEST_F(ModuleTest, DllInstallRegistersPerUserOnlyForTheWordUser) {
  const std::wstring userClass = L"Software\\Classes\\" + kClass;
  struct Row {
    const wchar_t* line;
    bool perUser;
  } rows[] = {{L"user", true}, {L"USER", true}, {nullptr, false}, {L"userx", false}, {L"", false}};
  for (const auto& row : rows) {
    const std::wstring label = row.line ? row.line : L"(null)";
    // TRUE installs and FALSE uninstalls; both must succeed on every row so that no key from one
    // row carries into the next.
    ASSERT_EQ(x.install(TRUE, row.line), S_OK);
    EXPECT_EQ(KeyExists(HKEY_CURRENT_USER, userClass), row.perUser) << label.c_str();
    EXPECT_EQ(KeyExists(HKEY_LOCAL_MACHINE, L"Software\\Classes\\" + kClass), !row.perUser) << label.c_str();
    ASSERT_EQ(x.install(FALSE, row.line), S_OK);
    // Uninstall clears both hives, whichever one install wrote to.
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, userClass));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, L"Software\\Classes\\" + kClass));
  }
}

TEST_F(ModuleTest, ClassFactoryMakesThePluginAndHoldsTheModule) {
  IClassFactory* factory = nullptr;
  // Any class other than the plug-in's is refused with CLASS_E_CLASSNOTAVAILABLE.
  EXPECT_EQ(x.getClass(pxids::kInProcClass, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            CLASS_E_CLASSNOTAVAILABLE);
  ASSERT_EQ(x.getClass(pxids::kButtonPluginClass, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  IHardwareInterface* hw = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IHardwareInterface, reinterpret_cast<void**>(&hw)), S_OK);
  factory->Release();
  // The factory is already released, yet the module must still refuse to unload because the object
  // it made is alive; only after that object's last Release does DllCanUnloadNow give S_OK.
  EXPECT_EQ(x.canUnload(), S_FALSE);
  BSTR name = nullptr;
  ASSERT_EQ(hw->get_ShortName(&name), S_OK);
  EXPECT_STREQ(name, L"PX 480n");
  SysFreeString(name);
  hw->Release();
  EXPECT_EQ(x.canUnload(), S_OK);
}

// The launcher's presentations come from the module's own pictures: the
// two halves of the buttons bitmap, white transparent, and the scanner icon.
TEST_F(ModuleTest, PresentationsAreTheModulesPictures) {
  IClassFactory* factory = nullptr;
  ASSERT_EQ(x.getClass(pxids::kButtonPluginClass, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  IHardwareInterface* hw = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IHardwareInterface, reinterpret_cast<void**>(&hw)), S_OK);
  factory->Release();
  struct Pixel {
    int x, y;
    uint32_t argb;
  };
  struct Row {
    ULONG index;
    int size;
    std::vector<Pixel> pixels;
  } rows[] = {
      // The simplex button: one sheet, its edge and its printed lines.
      {0, 36, {{0, 0, 0}, {8, 3, 0xFF464650}, {12, 10, 0xFF787882}, {40 - 36, 7, 0}}},
      // The duplex button: the front sheet's edge and the blue back sheet.
      {1, 36, {{0, 0, 0}, {4, 7, 0xFF464650}, {13, 2, 0xFF285AC8}, {8, 3, 0}}},
      // The scanner: its body, its ready light, clear around it.
      {2, 48, {{0, 0, 0}, {5, 25, 0xFF343A46}, {37, 36, 0xFF3CD25A}, {20, 30, 0xFF14161C}, {47, 47, 0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.index);
    IPicture* picture = nullptr;
    ASSERT_EQ(hw->GetPresentation(row.index, &picture), S_OK);
    ASSERT_NE(picture, nullptr);
    OLE_HANDLE handle = 0;
    SHORT type = 0;
    OLE_XSIZE_HIMETRIC width = 0;
    EXPECT_EQ(picture->get_Handle(&handle), S_OK);
    EXPECT_EQ(picture->get_Type(&type), S_OK);
    EXPECT_EQ(type, PICTYPE_ICON);
    EXPECT_EQ(picture->get_Width(&width), S_OK);
    // HIMETRIC width from pixels at 96 per inch and 2540 units per inch, with +48 rounding to
    // nearest: 36 pixels give 91488 / 96 = 953, and 48 pixels give 1270.
    EXPECT_EQ(width, (row.size * 2540 + 48) / 96);
    // The OLE handle of an icon picture is the HICON itself, widened through uintptr_t.
    HICON icon = reinterpret_cast<HICON>(static_cast<uintptr_t>(handle));
    int w = 0, h = 0;
    std::vector<uint32_t> pixels;
    ASSERT_TRUE(px::GetIconPixels(icon, &w, &h, &pixels));
    ASSERT_EQ(w, row.size);
    ASSERT_EQ(h, row.size);
    // Pixels are row-major ARGB with w per row, so (x, y) sits at y * w + x; an expected value of
    // 0 is a fully transparent pixel.
    for (const Pixel& p : row.pixels)
      EXPECT_EQ(pixels[size_t(p.y) * size_t(w) + size_t(p.x)], p.argb) << p.x << "," << p.y;
    // The picture leaves the icon to the launcher.
    picture->Release();
    EXPECT_TRUE(DestroyIcon(icon));
  }
  // The out pointer starts non-null; index 3 is one past the three pictures (0 to 2) and gives
  // E_INVALIDARG, while a null out pointer gives E_POINTER.
  IPicture* picture = reinterpret_cast<IPicture*>(1);
  EXPECT_EQ(hw->GetPresentation(3, &picture), E_INVALIDARG);
  EXPECT_EQ(hw->GetPresentation(2, nullptr), E_POINTER);
  hw->Release();
}

}  // namespace
