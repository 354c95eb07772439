// The registration command for COM modules, as the usual registration
// program works:
//
//   px_regsvr [/u] [/s] [/n] [/i[:cmdline]] <module>
//
// Without options the module's DllRegisterServer runs; /u runs
// DllUnregisterServer.  /i runs DllInstall(TRUE, cmdline) (FALSE with /u)
// and, unless /n is given too, the register or unregister export before
// (after, with /u) it.  The result is printed with its text ("/s" prints
// only failures); the exit code is 0 on success and non-zero otherwise.
#include <cstdio>
#include <string>

#include "platform/com.h"
#include "platform/module.h"
#include "platform/textconv.h"

namespace {

typedef HRESULT (*PlainExport)();
typedef HRESULT (*InstallExport)(BOOL, LPCWSTR);

int Usage() {
  std::fprintf(stderr, "usage: px_regsvr [/u] [/s] [/n] [/i[:cmdline]] <module>\n");
  return 2;
}

// "-x" always, "/x" only as a single letter (or "/i:..."), so that a module
// given by its full path is not taken for an option.
bool IsOption(const std::string& a) {
  if (a.size() >= 2 && a[0] == '-') return true;
  return a.size() >= 2 && a[0] == '/' && (a.size() == 2 || (a[2] == ':' && (a[1] | 0x20) == 'i'));
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false, silent = false, noRegister = false, install = false;
  std::wstring cmdline;
  std::string modulePath;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!IsOption(a)) {
      if (!modulePath.empty()) return Usage();
      modulePath = a;
      continue;
    }
    char o = static_cast<char>(a[1] | 0x20);
    if (o == 'u' && a.size() == 2) {
      unregister = true;
    } else if (o == 's' && a.size() == 2) {
      silent = true;
    } else if (o == 'n' && a.size() == 2) {
      noRegister = true;
    } else if (o == 'i' && (a.size() == 2 || a[2] == ':')) {
      install = true;
      if (a.size() > 3) cmdline = px::Utf8ToWide(a.substr(3));
    } else {
      return Usage();
    }
  }
  if (modulePath.empty() || (noRegister && !install)) return Usage();

  std::wstring wide = px::Utf8ToWide(modulePath);
  HMODULE module = LoadLibraryW(wide.c_str());
  if (!module) {
    std::fprintf(stderr, "px_regsvr: %s could not be loaded: %s\n", modulePath.c_str(), px::LastLoadError().c_str());
    return 3;
  }
  const char* plainName = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto plain = reinterpret_cast<PlainExport>(GetProcAddress(module, plainName));
  auto installFn = reinterpret_cast<InstallExport>(GetProcAddress(module, "DllInstall"));
  if ((!noRegister && !plain) || (install && !installFn)) {
    std::fprintf(stderr, "px_regsvr: %s has no %s\n", modulePath.c_str(),
                 (!noRegister && !plain) ? plainName : "DllInstall");
    FreeLibrary(module);
    return 4;
  }

  // Registration runs before the install step, unregistration after it.
  HRESULT hr = S_OK;
  std::string step;
  if (!unregister && !noRegister) {
    hr = plain();
    step = plainName;
  }
  if (SUCCEEDED(hr) && install) {
    hr = installFn(unregister ? FALSE : TRUE, cmdline.c_str());
    step = "DllInstall";
  }
  if (SUCCEEDED(hr) && unregister && !noRegister) {
    hr = plain();
    step = plainName;
  }
  std::string text = px::WideToUtf8(px::HResultText(hr));
  if (FAILED(hr))
    std::fprintf(stderr, "px_regsvr: %s in %s failed: %s\n", step.c_str(), modulePath.c_str(), text.c_str());
  else if (!silent)
    std::printf("px_regsvr: %s in %s succeeded: %s\n", step.c_str(), modulePath.c_str(), text.c_str());
  FreeLibrary(module);
  return FAILED(hr) ? 1 : 0;
}
