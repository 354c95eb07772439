/*
 * Maps Windows module loading onto the dynamic linker, with a module's load base serving as its
 * HMODULE. A name x.dll becomes libx.so and is searched beside the caller, beside the program and
 * in the directories listed in PX480N_MODULE_PATH. The names of the listed Windows system
 * libraries resolve to the library this code is linked into. One mutex-guarded ModuleState counts
 * LoadLibrary calls per base so that only the last FreeLibrary dlcloses, and it records modules
 * whose attach failed. It also holds the resource tables that modules register for FindResource
 * and LoadString. GetProcAddress and the lookup calls open temporary dlopen handles and close them
 * again, so only Load and GetModuleHandleExW change the counts.
 */
#include "platform/module.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/fileio.h"
#include "platform/textconv.h"

namespace px {
namespace {

namespace fs = std::filesystem;

// A colon-separated directory list, searched after the caller's and the program's directories.
constexpr const char* kModulePathEnvVar = "PX480N_MODULE_PATH";

// The Windows libraries whose calls this layer provides.
constexpr const char* kSystemModules[] = {
    "kernel32.dll", "kernelbase.dll", "version.dll", "advapi32.dll", "ole32.dll",   "oleaut32.dll",
    "user32.dll",   "shell32.dll",    "shlwapi.dll", "setupapi.dll", "winmm.dll",   "ntdll.dll",
};

// Only one dlopen handle per base is kept; count tracks this layer's loads, not the dynamic
// linker's.
struct Loaded {
  void* handle = nullptr;
  int count = 0;  // LoadLibrary calls not yet freed
};

// The entries belong to the registering module and are not copied.
struct ResourceTable {
  const ResourceEntry* entries;
  size_t count;
};

// attachFailed holds bases reported by ReportModuleAttachFailed until the next Load of that base
// uses the mark up.
struct ModuleState {
  std::mutex lock;
  std::map<uintptr_t, Loaded> loaded;
  std::set<uintptr_t> attachFailed;
  std::map<uintptr_t, std::vector<ResourceTable>> resources;
  // Wide copies of string resources handed out by pointer.
  std::map<const ResourceEntry*, std::unique_ptr<std::wstring>> strings;
};

ModuleState& State() {
  static ModuleState* s = new ModuleState;  // outlives static destructors of modules
  return *s;
}

// Kept per thread, so each thread reads the error from its own last Load.
thread_local std::string t_loadError;

uintptr_t Base(HMODULE h) { return reinterpret_cast<uintptr_t>(h); }
HMODULE ToModule(uintptr_t base) { return reinterpret_cast<HMODULE>(base); }

// Lowers only ASCII letters; other bytes pass through unchanged.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The file a module name stands for: "x.dll" is "libx.so".
std::string MappedFileName(const std::string& name) {
  // The suffix test ignores case while the stem keeps its case: "Foo.DLL" becomes "libFoo.so", and
  // other names stay as given.
  if (EndsWith(Lower(name), ".dll")) return "lib" + name.substr(0, name.size() - 4) + ".so";
  return name;
}

bool IsSystemModule(const std::string& name) {
  // Compares the lowered file name with or without ".dll", so "KERNEL32" and "/x/Kernel32.DLL"
  // both match.
  const std::string lower = Lower(fs::path(name).filename().string());
  for (const char* s : kSystemModules)
    if (lower == s || lower + ".dll" == s) return true;
  return false;
}

fs::path PathOf(const void* address) {
  Dl_info info{};
  // Empty when dladdr cannot name the object that holds the address.
  if (!dladdr(address, &info) || !info.dli_fname || !*info.dli_fname) return {};
  return fs::path(info.dli_fname);
}

fs::path ProgramPath() {
  std::error_code ec;
  // An error is swallowed and gives an empty path.
  return fs::read_symlink("/proc/self/exe", ec);
}

// The object that contains LoadLibraryW, which is this library.
fs::path PlatformPath() { return PathOf(reinterpret_cast<const void*>(&LoadLibraryW)); }

// Candidates for a name, in search order; empty when nothing exists (then
// the dynamic linker's own search gets the mapped name).
std::vector<fs::path> Candidates(const std::string& name, const void* caller) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A name with a slash is tried as given and then under its mapped file name in the same
  // directory, with no search.
  if (name.find('/') != std::string::npos) {
    const fs::path p(name);
    out.push_back(p);
    out.push_back(p.parent_path() / MappedFileName(p.filename().string()));
    return out;
  }
  const std::string file = MappedFileName(name);
  std::vector<fs::path> dirs;
  if (fs::path c = PathOf(caller); !c.empty()) dirs.push_back(c.parent_path());
  if (fs::path p = ProgramPath(); !p.empty()) dirs.push_back(p.parent_path());
  if (const char* env = std::getenv(kModulePathEnvVar)) {
    std::string list = env;
    size_t pos = 0;
    // Empty segments are skipped, so "a::b:" yields a and b; the break after the last segment ends
    // the loop.
    while (pos <= list.size()) {
      size_t colon = list.find(':', pos);
      std::string dir = list.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
      if (!dir.empty()) dirs.emplace_back(dir);
      if (colon == std::string::npos) break;
      pos = colon + 1;
    }
  }
  for (const fs::path& d : dirs) out.push_back(d / file);
  return out;
}

// The file of an already present module for a name, via RTLD_NOLOAD.
void* OpenExisting(const std::string& name, const void* caller) {
  // RTLD_NOLOAD finds only objects already loaded, and a successful call adds a reference that the
  // caller must dlclose.
  if (IsSystemModule(name)) return dlopen(PlatformPath().c_str(), RTLD_LAZY | RTLD_NOLOAD);
  for (const fs::path& p : Candidates(name, caller)) {
    std::error_code ec;
    if (!fs::exists(p, ec)) continue;
    if (void* h = dlopen(p.c_str(), RTLD_LAZY | RTLD_NOLOAD)) return h;
  }
  return dlopen(MappedFileName(name).c_str(), RTLD_LAZY | RTLD_NOLOAD);
}

uintptr_t BaseOfHandle(void* handle) {
  struct link_map* map = nullptr;
  // Answers 0 when dlinfo fails.
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return 0;
  // l_addr is 0 for the program when it is not position independent; the
  // first symbol's dladdr gives the real base.
  Dl_info info{};
  // dladdr on the dynamic section gives the object's real load base.
  if (map->l_ld && dladdr(map->l_ld, &info) && info.dli_fbase) return reinterpret_cast<uintptr_t>(info.dli_fbase);
  return static_cast<uintptr_t>(map->l_addr);
}

HMODULE Load(const std::string& name, const void* caller) {
  t_loadError.clear();
  void* handle = nullptr;
  bool found = false;
  // System names load this library with RTLD_NOW and without RTLD_LOCAL.
  if (IsSystemModule(name)) {
    found = true;
    handle = dlopen(PlatformPath().c_str(), RTLD_NOW);
  } else {
    std::error_code ec;
    for (const fs::path& p : Candidates(name, caller)) {
      if (!fs::is_regular_file(p, ec)) continue;
      found = true;
      handle = dlopen(fs::absolute(p, ec).c_str(), RTLD_NOW | RTLD_LOCAL);
      break;
    }
    // Only a bare name that matches no file falls back to the dynamic linker's own search.
    if (!found && name.find('/') == std::string::npos) {
      handle = dlopen(MappedFileName(name).c_str(), RTLD_NOW | RTLD_LOCAL);
      found = handle != nullptr;
    }
  }
  if (!handle) {
    const char* why = dlerror();
    t_loadError = why ? why : "not found";
    // found distinguishes a file that exists but would not load (ERROR_BAD_EXE_FORMAT) from no
    // file at all.
    SetLastError(found ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  const uintptr_t base = BaseOfHandle(handle);
  ModuleState& s = State();
  std::unique_lock<std::mutex> guard(s.lock);
  // A base reported failed is refused once and its mark cleared; the handle is closed after
  // unlocking because dlclose may run destructors that call back into this lock.
  if (s.attachFailed.count(base)) {
    s.attachFailed.erase(base);
    guard.unlock();
    dlclose(handle);
    t_loadError = "the module's initialisation failed";
    SetLastError(ERROR_DLL_INIT_FAILED);
    return nullptr;
  }
  Loaded& l = s.loaded[base];
  // Two loads of one module keep the first handle and close the second, leaving count 2, so two
  // FreeLibrary calls are needed.
  if (l.count > 0) {
    dlclose(handle);  // dlopen counted it; one handle of ours is enough
  } else {
    l.handle = handle;
  }
  ++l.count;
  return ToModule(base);
}

// A dlopen handle for a module's base without changing its counts; the
// caller closes it.  NULL when the base is no module.
void* HandleFor(uintptr_t base) {
  if (base == 0) return nullptr;
  Dl_info info{};
  // The base must be exactly an object's load base; an address inside a module does not qualify.
  if (!dladdr(reinterpret_cast<const void*>(base), &info) || reinterpret_cast<uintptr_t>(info.dli_fbase) != base)
    return nullptr;
  const fs::path program = ProgramPath();
  // The program, and an object without a file name, are reached through dlopen(nullptr).
  if (!info.dli_fname || !*info.dli_fname || fs::path(info.dli_fname) == program) return dlopen(nullptr, RTLD_LAZY);
  return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
}

bool SameName(const char* text, LPCWSTR wanted) {
  // "#123" names the integer 123.
  return text && CompareNoCase(Utf8ToWide(text), wanted) == 0;
}

bool Matches(const char* text, WORD id, LPCWSTR wanted) {
  // An integer id matches only entries that have no text name.
  if (IS_INTRESOURCE(wanted)) return !text && id == static_cast<WORD>(reinterpret_cast<ULONG_PTR>(wanted));
  if (wanted[0] == L'#') {
    wchar_t* end = nullptr;
    unsigned long n = std::wcstoul(wanted + 1, &end, 10);
    // The whole rest of the string must be decimal digits: "#12" matches id 12, but "#12a" matches
    // nothing.
    return !text && end && *end == L'\0' && n == id;
  }
  return SameName(text, wanted);
}

// The program is the first object the dynamic linker lists.
HMODULE ProgramModule() {
  const void* first = nullptr;
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* out) -> int {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type != PT_LOAD) continue;
          *static_cast<const void**>(out) = reinterpret_cast<const void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
          break;
        }
        return 1;  // the first object only
      },
      &first);
  return ModuleFromAddress(first);
}

}  // namespace

HMODULE ModuleFromAddress(const void* address) {
  Dl_info info{};
  // Any address inside a loaded object gives that object's base; null for a null or unknown
  // address.
  if (!address || !dladdr(address, &info) || !info.dli_fbase) return nullptr;
  return static_cast<HMODULE>(info.dli_fbase);
}

std::string LastLoadError() { return t_loadError; }

void ReportModuleAttachFailed(HMODULE module) {
  ModuleState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // The next Load that reaches this base refuses it and clears the mark.
  s.attachFailed.insert(Base(module));
}

void RegisterModuleResources(const void* anchor, const ResourceEntry* entries, size_t count) {
  const uintptr_t base = Base(ModuleFromAddress(anchor));
  ModuleState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // Tables are keyed by the base of the module that contains anchor, and one base may hold
  // several.
  s.resources[base].push_back({entries, count});
}

void UnregisterModuleResources(const ResourceEntry* entries) {
  ModuleState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  for (auto it = s.resources.begin(); it != s.resources.end(); ++it) {
    auto& tables = it->second;
    for (size_t i = 0; i < tables.size(); ++i) {
      if (tables[i].entries != entries) continue;
      // The cached wide strings of the table's entries go first, since their keys point into the
      // table.
      for (size_t k = 0; k < tables[i].count; ++k) s.strings.erase(&entries[k]);
      tables.erase(tables.begin() + static_cast<long>(i));
      // Erasing the map entry is safe because the function returns right after.
      if (tables.empty()) s.resources.erase(it);
      return;
    }
  }
}

}  // namespace px

// ---- Loading -----------------------------------------------------------------

extern "C" HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE /*hFile*/, DWORD /*dwFlags*/) {
  if (!lpLibFileName || !*lpLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // hFile and the flags are ignored; the caller's return address lets the search include the
  // caller's directory.
  return px::Load(px::FileNameToPath(lpLibFileName), __builtin_return_address(0));
}

extern "C" HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
  if (!lpLibFileName || !*lpLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return px::Load(px::FileNameToPath(lpLibFileName), __builtin_return_address(0));
}

extern "C" HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
  if (!lpLibFileName || !*lpLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return px::Load(lpLibFileName, __builtin_return_address(0));
}

extern "C" BOOL FreeLibrary(HMODULE hLibModule) {
  px::ModuleState& s = px::State();
  void* handle = nullptr;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.loaded.find(px::Base(hLibModule));
    if (it == s.loaded.end()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    // A base this layer never counted fails above; the dlopen handle is taken out only when the
    // last load is freed.
    if (--it->second.count == 0) {
      handle = it->second.handle;
      s.loaded.erase(it);
    }
  }
  // Unloading runs the module's destructors, which may call back in here.
  if (handle) dlclose(handle);
  return TRUE;
}

extern "C" FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  if (!lpProcName || IS_INTRESOURCE(lpProcName)) {  // ordinals are not supported
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  // A temporary handle that adds only a reference, since HandleFor opens with RTLD_NOLOAD.
  void* handle = px::HandleFor(px::Base(hModule));
  if (!handle) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* sym = dlsym(handle, lpProcName);
  // dlsym searches the module's dependencies too; only the module's own
  // exports count, as on Windows.
  if (sym && px::Base(px::ModuleFromAddress(sym)) != px::Base(hModule)) sym = nullptr;
  dlclose(handle);
  if (!sym) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(sym);
}

extern "C" HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
  // Null names the program; lookups by name leave every count unchanged.
  if (!lpModuleName) return px::ProgramModule();
  void* handle = px::OpenExisting(px::FileNameToPath(lpModuleName), __builtin_return_address(0));
  if (!handle) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  const uintptr_t base = px::BaseOfHandle(handle);
  dlclose(handle);
  return px::ToModule(base);
}

extern "C" BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
  if (!phModule) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *phModule = (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)
                  ? px::ModuleFromAddress(reinterpret_cast<const void*>(lpModuleName))
                  : GetModuleHandleW(lpModuleName);
  if (!*phModule) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  if (!(dwFlags & (GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT | GET_MODULE_HANDLE_EX_FLAG_PIN))) {
    // Counted as a load, so that a matching FreeLibrary balances it.
    void* handle = px::HandleFor(px::Base(*phModule));
    if (handle) {
      px::ModuleState& s = px::State();
      std::lock_guard<std::mutex> guard(s.lock);
      px::Loaded& l = s.loaded[px::Base(*phModule)];
      // Counted the same way Load counts, keeping a single handle per base.
      if (l.count > 0) {
        dlclose(handle);
      } else {
        l.handle = handle;
      }
      ++l.count;
    }
  }
  return TRUE;
}

extern "C" DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  std::filesystem::path path;
  if (!hModule || hModule == px::ProgramModule()) {
    path = px::ProgramPath();
  } else {
    Dl_info info{};
    // Only an exact base names a module; the canonical path is preferred, with the raw loader name
    // as fallback.
    if (dladdr(reinterpret_cast<const void*>(hModule), &info) && info.dli_fbase == hModule && info.dli_fname) {
      std::error_code ec;
      path = std::filesystem::canonical(info.dli_fname, ec);
      if (ec) path = info.dli_fname;
    }
  }
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (!lpFilename || nSize == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  const std::wstring w = px::Utf8ToWide(path.string());
  // A 10-character path with nSize 5 copies 4 characters and a NUL, sets ERROR_INSUFFICIENT_BUFFER
  // and returns 5.
  if (w.size() + 1 > nSize) {
    std::wmemcpy(lpFilename, w.data(), nSize - 1);
    lpFilename[nSize - 1] = L'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  std::wmemcpy(lpFilename, w.c_str(), w.size() + 1);
  return static_cast<DWORD>(w.size());
}

// ---- Resources ------------------------------------------------------------------

extern "C" HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD /*wLanguage*/) {
  if (!lpType || !lpName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The language is ignored; a null module means the program, and tables are searched in
  // registration order with the first match winning.
  const uintptr_t base = px::Base(hModule ? hModule : px::ProgramModule());
  px::ModuleState& s = px::State();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.resources.find(base);
  bool typeSeen = false;
  if (it != s.resources.end()) {
    for (const px::ResourceTable& t : it->second) {
      for (size_t i = 0; i < t.count; ++i) {
        const px::ResourceEntry& e = t.entries[i];
        if (!px::Matches(e.typeName, e.typeId, lpType)) continue;
        typeSeen = true;
        // The HRSRC is the entry's own address, which LoadResource and SizeofResource read back.
        if (px::Matches(e.name, e.nameId, lpName)) return reinterpret_cast<HRSRC>(const_cast<px::ResourceEntry*>(&e));
      }
    }
  }
  // Tells a type that appeared without a matching name apart from a type that never appeared.
  SetLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
  return nullptr;
}

extern "C" HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
  // Swaps the arguments into FindResourceExW's type-then-name order.
  return FindResourceExW(hModule, lpType, lpName, 0);
}

extern "C" HGLOBAL LoadResource(HMODULE /*hModule*/, HRSRC hResInfo) {
  if (!hResInfo) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The bytes live in the module's read-only data for as long as it is loaded.
  return const_cast<unsigned char*>(reinterpret_cast<const px::ResourceEntry*>(hResInfo)->data);
}

// LoadResource already gives the bytes, so locking just returns the same pointer.
extern "C" LPVOID LockResource(HGLOBAL hResData) { return hResData; }

extern "C" DWORD SizeofResource(HMODULE /*hModule*/, HRSRC hResInfo) {
  if (!hResInfo) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return reinterpret_cast<const px::ResourceEntry*>(hResInfo)->size;
}

extern "C" BOOL FreeResource(HGLOBAL /*hResData*/) { return FALSE; }

extern "C" int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
  if (!lpBuffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Each RT_STRING entry holds one UTF-8 string under its own id, looked up by uID.
  HRSRC res = FindResourceExW(hInstance, RT_STRING, MAKEINTRESOURCEW(uID), 0);
  if (!res) {
    if (cchBufferMax > 0) lpBuffer[0] = L'\0';
    return 0;
  }
  const auto* e = reinterpret_cast<const px::ResourceEntry*>(res);
  // A zero length asks for a read-only pointer, which comes from a cached wide copy kept until the
  // module unregisters its table.
  if (cchBufferMax == 0) {
    px::ModuleState& s = px::State();
    std::lock_guard<std::mutex> guard(s.lock);
    auto& cached = s.strings[e];
    if (!cached) cached = std::make_unique<std::wstring>(px::Utf8ToWide({reinterpret_cast<const char*>(e->data), e->size}));
    *reinterpret_cast<const wchar_t**>(lpBuffer) = cached->c_str();
    return static_cast<int>(cached->size());
  }
  const std::wstring text = px::Utf8ToWide({reinterpret_cast<const char*>(e->data), e->size});
  // A 10-character string with cchBufferMax 4 copies 3 characters and a NUL and returns 3.
  const size_t n = std::min(text.size(), static_cast<size_t>(cchBufferMax - 1));
  std::wmemcpy(lpBuffer, text.data(), n);
  lpBuffer[n] = L'\0';
  return static_cast<int>(n);
}
