// px480n-launcher: a stand-in for the Keyflow launcher, driving the
// scanner's launcher plug-in as the launcher does.  See Usage below.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HalClient.h"
#include "PersonWords.h"
#include "Launcher.h"
#include "platform/com.h"
#include "platform/console.h"
#include "platform/guid.h"
#include "platform/mapping.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "platform/winsvc.h"

namespace {

constexpr char kUsageText[] =
    "usage: px480n-launcher list\n"
    "       px480n-launcher icons DIR\n"
    "       px480n-launcher scan [options] -o DIR\n"
    "       px480n-launcher run -o DIR [--presses N]\n"
    "\n"
    "list   the hardware plug-ins, their installed scanners and what they answer\n"
    "icons  writes the plug-in's three presentations as PNG files into DIR\n"
    "scan   scans the feeder once with a function of the scanner's profile:\n"
    "         -s NAME      the scanner by friendly name (default: the first installed)\n"
    "         -f N         the function F1 to F9 of its profile (default 1)\n"
    "         -r DPI, -m lineart|grey|colour, --duplex, --jpeg, -a WIDTHxLENGTH (inches),\n"
    "         --options TEXT   override the profile's function\n"
    "run    waits for the scanner's buttons: each press scans with the profile's\n"
    "       function of that press, one folder DIR/press-NNNN per press (numbered\n"
    "       on after those there); stops on Ctrl-C or after --presses N presses\n"
    "\n"
    "Pages already in a folder are kept: a scan numbers its pages on after them.\n"
    "\n"
    "Ctrl-C (or SIGTERM) during a scan ends it after the page in hand.  The scanner\n"
    "draws the next sheet in as each page ends: that sheet is ejected unread, and\n"
    "the sheets after it stay in the feeder.  A second Ctrl-C ends the launcher at once.\n"
    "\n"
    "Profiles: <Program Files (x86)>/Tolvane/Keyflow 4.0/Profiles/<friendly name>.kf\n"
    "(the base name's is written with defaults when missing).\n"
    "Exit: 0 done, 1 a scan (or a press's) failed, 2 usage or a resolution not offered,\n"
    "3 no scanner, 4 no plug-in, 130 a scan stopped by Ctrl-C (its pages are kept).\n";

enum Exit { kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitNoScanner = 3, kExitNoPlugin = 4, kExitStopped = 130 };

// Set by the first Ctrl-C (SIGINT, SIGTERM): a scan ends after the page in
// hand, a launcher waiting for presses ends.  A second one is not taken:
// the process ends by the signal there and then.
HANDLE g_quit = nullptr;
std::atomic<int> g_controls{0};
std::atomic<bool> g_scanning{false};  // a scan runs: the first Ctrl-C is told
std::atomic<int> g_stage{pxlaunch::kBatchIdle};  // where the scan stands

// What the first Ctrl-C in a scan will do, as the scan stands then.
const char* StoppingWords(int stage) {
  switch (stage) {
    case pxlaunch::kBatchInPage:
      return "stopping after the page in hand";
    case pxlaunch::kBatchStarting:
      // The plug-in's start cannot be broken off (a wait for a scanner
      // another program holds, the job's set-up, the page's paper): a
      // sheet it draws in is scanned and kept.
      return "stopping after the page being scanned, if there is one";
    default:
      return "stopping; no further page is started";
  }
}

BOOL OnControl(DWORD) {
  if (g_controls.fetch_add(1) > 0) return FALSE;
  if (g_quit) SetEvent(g_quit);
  if (g_scanning) {
    std::fprintf(stderr, "px480n-launcher: %s (Ctrl-C again ends at once)\n", StoppingWords(g_stage));
    std::fflush(stderr);
  }
  return TRUE;
}

// The quit event and its handler, kept to the process's end.
void TakeControls() {
  g_quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(&OnControl, TRUE);
}

// What a scan stopped by Ctrl-C kept, cost and left.
std::string StoppedWords(const pxlaunch::ScanResult& r) {
  const std::string why = r.outputClosed ? "standard output was closed: " : "";
  if (r.pages == 0 && !r.sheetEjected)
    return why + "the scan was stopped before the scanner drew a sheet in; the sheets stay in the feeder";
  std::string words = why + "the scan was stopped after " + std::to_string(r.pages) + " page(s), which are kept; ";
  if (r.sheetEjected)
    return words + "the next sheet, which the scanner had drawn in as the page ended, was ejected unread; the "
                   "sheets after it stay in the feeder";
  return words + "the feeder was empty after them";
}

int Usage(const std::string& why) {
  std::fprintf(stderr, "px480n-launcher: %s\n%s", why.c_str(), kUsageText);
  return kExitUsage;
}

// Whether the scanner is plugged in now: a plug-in object of its own looks.
bool Present(const pxlaunch::Scanner& s) {
  IHardwareInterface* hw = nullptr;
  if (FAILED(CoCreateInstance(s.plugin, nullptr, CLSCTX_INPROC_SERVER, IID_IHardwareInterface,
                              reinterpret_cast<void**>(&hw))) ||
      !hw)
    return false;
  KFSCANINFO numbered{};
  numbered.Value = s.number;
  KFSTATUS status = KFHARDWARE_STATUS_OK;
  hw->ScanCommand(KFSCAN_SET_FRIENDLY_NUMBER, &numbered, &status);
  long installed = 0;
  const bool present = SUCCEEDED(hw->IsInstalled(&installed)) && installed == 1;
  hw->Release();
  return present;
}

// The service of an installed scanner host: named as the host's program
// (HAL_PATH of the class key); empty when the key names none.
std::wstring HostService(const pxscan::ScannerClassKey& key) {
  wchar_t path[1024] = {};
  DWORD size = sizeof path;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.path.c_str(), L"HAL_PATH", RRF_RT_REG_SZ, nullptr, path, &size) !=
      ERROR_SUCCESS)
    return {};
  return std::filesystem::path(path).stem().wstring();
}

// Whether the service of every installed scanner host runs.  *plain (when
// given) is set when a host has no service: registered as a plain local
// server, it never reaches the scanner.
bool HostsRunning(const std::vector<pxscan::ScannerClassKey>& keys, bool* plain = nullptr) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return false;
  bool running = true;
  for (const pxscan::ScannerClassKey& key : keys) {
    const std::wstring name = HostService(key);
    if (name.empty()) {
      running = false;
      continue;
    }
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
    if (service == nullptr && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST && plain != nullptr) *plain = true;
    SERVICE_STATUS state{};
    running = running && service != nullptr && QueryServiceStatus(service, &state) &&
              state.dwCurrentState == SERVICE_RUNNING;
    if (service != nullptr) CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return running;
}

// A launcher waiting for presses gets none while the scanner host is down:
// it says so once when the host goes down, with whether and when the host
// comes back by itself (again only when that changes: a restart due soon
// became a pause), and once when it is back.  Looked at every kHostLookMs
// (platform clock) and after each press.
constexpr DWORD kHostLookMs = 1000;
// A return moved by less than this is not said again.
constexpr ULONGLONG kReturnMovedMs = 3000;

class HostWatch {
 public:
  void Look() {
    const std::vector<pxscan::ScannerClassKey> keys = pxscan::FindScannerClassKeys();
    if (keys.empty()) return;
    // Down: a host whose process has ended; the soonest of their restarts.
    // Back: every host running (one still starting is neither).
    bool down = false;
    DWORD delay = INFINITE;
    for (const pxscan::ScannerClassKey& key : keys) {
      const std::wstring name = HostService(key);
      const DWORD next = name.empty() ? INFINITE : px::ServiceRestartDelay(name);
      if (next == 0) continue;
      down = true;
      delay = std::min(delay, next);
    }
    if (!down) {
      if (!m_down || !HostsRunning(keys)) return;
      m_down = false;
      std::printf("the scanner host is back; presses are served again\n");
      std::fflush(stdout);
      return;
    }
    const ULONGLONG back = delay == INFINITE ? ~0ULL : GetTickCount64() + delay;
    if (m_down && (back == m_back || (back != ~0ULL && m_back != ~0ULL &&
                                      (back > m_back ? back - m_back : m_back - back) < kReturnMovedMs)))
      return;
    m_down = true;
    m_back = back;
    if (delay == INFINITE)
      std::printf("the scanner host is down and does not come back by itself (its owner stopped it, or it could not "
                  "be started); presses wait until it is started again, unless a program scans through lldcore alone "
                  "meanwhile: that program takes them and says so\n");
    else
      std::printf("the scanner host is down; it starts again by itself in about %lu s\n",
                  static_cast<unsigned long>((delay + 999) / 1000));
    std::fflush(stdout);
  }

 private:
  bool m_down = false;
  ULONGLONG m_back = 0;  // when it said the host comes back (platform clock), ~0 for not by itself
};

// The plug-in answers a scanner gone, a host gone and a scanner that failed
// alike (a failure, or not found): which it is, looked at once the scan has
// failed.
std::function<std::string(ULONG)> Explainer(const pxlaunch::Scanner& s) {
  return [&s](ULONG status) -> std::string {
    if (status != KFHARDWARE_STATUS_FAIL && status != KFHARDWARE_STATUS_NOTFOUND) return "";
    if (!Present(s)) return pxscan::kNotConnectedWords;
    const std::vector<pxscan::ScannerClassKey> keys = pxscan::FindScannerClassKeys();
    if (keys.empty()) return "no scanner host is installed; install the scanner's software";
    if (status == KFHARDWARE_STATUS_NOTFOUND) {
      return "the scanner host went away; scan again once it is back (it starts again by itself unless its owner "
             "stopped it)";
    }
    // A file under the root this user may not open (or a full root), which
    // the source reports as a plain failure too.
    if (std::string words = pxscan::SharedObjectsWords(); !words.empty()) return words;
    // A host that runs and a scanner that is there: the scanner failed the
    // scan (its power lost and back, a reset), which the source reports as
    // a plain failure.
    bool plain = false;
    if (HostsRunning(keys, &plain)) {
      return "the scanner failed during the scan (it may have lost power or been reset); take out the sheet it "
             "held and scan again";
    }
    if (plain) return pxscan::kNotAServiceWords;
    return "the scanner host stopped answering";
  };
}

// The scanners of every plug-in; exit code in *code when there is none.
std::vector<pxlaunch::Scanner> Scanners(int* code) {
  bool anyPlugin = false;
  std::vector<pxlaunch::Scanner> scanners = pxlaunch::FindScanners(stderr, &anyPlugin);
  *code = kExitOk;
  if (!anyPlugin) {
    // A user the registry refuses finds no plug-in either: say which it is.
    HKEY classes = nullptr;
    const LSTATUS opened = RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_READ, &classes);
    if (opened == ERROR_SUCCESS) RegCloseKey(classes);
    if (opened == ERROR_ACCESS_DENIED)
      std::fprintf(stderr, "px480n-launcher: %s\n",
                   pxscan::RegistryDeniedWords("the launcher's plug-in", px::RegistryFailure()).c_str());
    else if (pxlaunch::FindPlugins().empty())
      std::fprintf(stderr, "px480n-launcher: no hardware plug-in is registered\n");
    else
      std::fprintf(stderr, "px480n-launcher: no hardware plug-in can be created\n");
    *code = kExitNoPlugin;
  } else if (scanners.empty()) {
    std::fprintf(stderr, "px480n-launcher: no scanner is installed\n");
    *code = kExitNoScanner;
  }
  return scanners;
}

std::string Text(const std::wstring& w) { return px::WideToUtf8(w); }

std::string Property(IHardwareInterface* hw, HRESULT (STDMETHODCALLTYPE IHardwareInterface::*get)(BSTR*)) {
  BSTR text = nullptr;
  if (FAILED((hw->*get)(&text))) return "?";
  std::string s = text ? Text(text) : "";
  SysFreeString(text);
  return s;
}

int List() {
  int code = kExitOk;
  std::vector<pxlaunch::Scanner> scanners = Scanners(&code);
  if (code == kExitNoPlugin) return code;
  for (const GUID& plugin : pxlaunch::FindPlugins()) {
    std::printf("plug-in %s\n", Text(px::GuidToString(plugin)).c_str());
    for (const pxlaunch::Scanner& s : scanners) {
      if (!IsEqualGUID(s.plugin, plugin)) continue;
      std::printf("  scanner \"%s\": %s\n", Text(s.friendlyName).c_str(), s.object ? "installed" : "not found");
      if (!s.object) continue;
      short events = 0;
      long button = 0;
      s.object->get_EventCount(&events);
      s.object->get_HasMFButton(&button);
      std::printf("    short name: %s\n", Property(s.object, &IHardwareInterface::get_ShortName).c_str());
      std::printf("    events (%d): %s\n", events, Property(s.object, &IHardwareInterface::get_EventNames).c_str());
      std::printf("    resolutions: %s\n", Property(s.object, &IHardwareInterface::get_SupportedResolutions).c_str());
      std::printf("    capabilities: %s\n", Property(s.object, &IHardwareInterface::get_SupportedImageCaps).c_str());
      std::printf("    multi-function button: %s\n", button ? "yes" : "no");
    }
  }
  pxlaunch::ReleaseScanners(&scanners);
  return code;
}

int Icons(const std::string& folder) {
  int code = kExitOk;
  std::vector<pxlaunch::Scanner> scanners = Scanners(&code);
  if (code == kExitNoPlugin) return code;
  IHardwareInterface* hw = nullptr;
  for (const pxlaunch::Scanner& s : scanners)
    if (s.object) hw = s.object;
  int result = kExitOk;
  if (!hw) {
    // The pictures need no scanner: a plug-in object of its own.
    const std::vector<GUID> plugins = pxlaunch::FindPlugins();
    if (plugins.empty() || FAILED(CoCreateInstance(plugins[0], nullptr, CLSCTX_INPROC_SERVER, IID_IHardwareInterface,
                                                    reinterpret_cast<void**>(&hw))))
      hw = nullptr;
    if (!hw) {
      std::fprintf(stderr, "px480n-launcher: the plug-in cannot be created\n");
      pxlaunch::ReleaseScanners(&scanners);
      return kExitNoPlugin;
    }
    result = pxlaunch::WriteIcons(hw, folder, stdout, stderr) ? kExitOk : kExitFailed;
    hw->Release();
  } else {
    result = pxlaunch::WriteIcons(hw, folder, stdout, stderr) ? kExitOk : kExitFailed;
  }
  pxlaunch::ReleaseScanners(&scanners);
  return result;
}

struct ScanArgs {
  std::string folder, scanner;
  int function = 1;
  pxlaunch::FunctionProfile override;
  bool resolution = false, type = false, duplex = false, jpeg = false, area = false, options = false;
  int presses = 0;
};

bool Number(const char* text, int low, int high, int* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!*text || *end || v < low || v > high) return false;
  *out = static_cast<int>(v);
  return true;
}

// "8.5x11" as thousandths of an inch.
bool Area(const std::string& text, int* width, int* length) {
  const size_t x = text.find('x');
  if (x == std::string::npos) return false;
  pxlaunch::Profile p;
  std::string error;
  if (!pxlaunch::ParseProfile("[F1]\nwidth=" + text.substr(0, x) + "\nlength=" + text.substr(x + 1) + "\n", &p,
                              &error))
    return false;
  *width = p.functions[0].width;
  *length = p.functions[0].length;
  return true;
}

bool ParseArgs(const std::vector<std::string>& args, size_t from, ScanArgs* a, std::string* why) {
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& o = args[i];
    const bool hasValue = i + 1 < args.size();
    auto value = [&]() -> const std::string& { return args[++i]; };
    if (o == "--duplex") {
      a->duplex = a->override.duplex = true;
    } else if (o == "--jpeg") {
      a->jpeg = a->override.jpeg = true;
    } else if (!hasValue) {
      *why = "missing value or unknown option " + o;
      return false;
    } else if (o == "-o") {
      a->folder = value();
    } else if (o == "-s") {
      a->scanner = value();
    } else if (o == "-f") {
      if (!Number(value().c_str(), 1, 9, &a->function)) return *why = "-f takes 1 to 9", false;
    } else if (o == "-r") {
      if (!Number(value().c_str(), 50, 1200, &a->override.resolution)) return *why = "-r takes 50 to 1200", false;
      a->resolution = true;
    } else if (o == "-m") {
      const std::string m = value();
      a->type = true;
      if (m == "lineart") a->override.type = pxlaunch::ScanType::LineArt;
      else if (m == "grey") a->override.type = pxlaunch::ScanType::Grey;
      else if (m == "colour") a->override.type = pxlaunch::ScanType::Colour;
      else return *why = "-m takes lineart, grey or colour", false;
    } else if (o == "-a") {
      if (!Area(value(), &a->override.width, &a->override.length)) return *why = "-a takes WIDTHxLENGTH in inches", false;
      a->area = true;
    } else if (o == "--options") {
      a->override.options = value();
      a->options = true;
    } else if (o == "--presses") {
      if (!Number(value().c_str(), 1, 1000000, &a->presses)) return *why = "--presses takes a count", false;
    } else {
      *why = "unknown option " + o;
      return false;
    }
  }
  if (a->folder.empty()) return *why = "-o DIR is needed", false;
  return true;
}

// The profile's function of a scanner; the base name's file is seeded with
// the defaults when missing.
bool FunctionOf(const pxlaunch::Scanner& s, int function, pxlaunch::FunctionProfile* out, std::string* why) {
  pxlaunch::Profile profile;
  std::string note;
  if (!pxlaunch::LoadProfile(s.friendlyName, s.number == 0, &profile, why, &note)) return false;
  if (!note.empty()) std::fprintf(stderr, "px480n-launcher: warning: %s\n", note.c_str());
  *out = profile.functions[static_cast<size_t>(function - 1)];
  return true;
}

int Scan(const ScanArgs& a) {
  int code = kExitOk;
  std::vector<pxlaunch::Scanner> scanners = Scanners(&code);
  if (code != kExitOk) return code;
  const pxlaunch::Scanner* chosen = nullptr;
  for (const pxlaunch::Scanner& s : scanners)
    if (s.object && !chosen && (a.scanner.empty() || Text(s.friendlyName) == a.scanner)) chosen = &s;
  if (!chosen) {
    // An installed scanner the plug-in does not find is unplugged or off.
    const pxlaunch::Scanner* absent = nullptr;
    for (const pxlaunch::Scanner& s : scanners)
      if (!absent && (a.scanner.empty() || Text(s.friendlyName) == a.scanner)) absent = &s;
    if (absent)
      std::fprintf(stderr, "px480n-launcher: \"%s\": %s\n", Text(absent->friendlyName).c_str(),
                   pxscan::kNotConnectedWords);
    else
      std::fprintf(stderr, "px480n-launcher: %s\n",
                   a.scanner.empty() ? "no scanner is installed" : ("no installed scanner \"" + a.scanner + "\"").c_str());
    pxlaunch::ReleaseScanners(&scanners);
    return kExitNoScanner;
  }
  pxlaunch::ScanRequest request;
  std::string why;
  if (!FunctionOf(*chosen, a.function, &request.profile, &why)) {
    std::fprintf(stderr, "px480n-launcher: %s\n", why.c_str());
    pxlaunch::ReleaseScanners(&scanners);
    return kExitFailed;
  }
  pxlaunch::FunctionProfile& p = request.profile;
  if (a.resolution) p.resolution = a.override.resolution;
  if (a.type) p.type = a.override.type;
  if (a.duplex) p.duplex = true;
  if (a.jpeg) p.jpeg = true;
  if (a.area) p.width = a.override.width, p.length = a.override.length;
  if (a.options) p.options = a.override.options;
  request.folder = a.folder;
  request.exactResolution = a.resolution;
  request.explain = Explainer(*chosen);
  TakeControls();
  request.stop = g_quit;
  request.stage = &g_stage;
  std::error_code ec;
  std::filesystem::create_directories(request.folder, ec);
  g_scanning = true;
  const pxlaunch::ScanResult r = pxlaunch::ScanBatch(chosen->object, request, stdout);
  g_scanning = false;
  pxlaunch::ReleaseScanners(&scanners);
  if (r.notOffered) {
    std::fprintf(stderr, "px480n-launcher: %s\n", r.why.c_str());
    return kExitUsage;
  }
  if (r.stopped) {
    std::fprintf(stderr, "px480n-launcher: %s\n", StoppedWords(r).c_str());
    return kExitStopped;
  }
  if (r.status == 0) return kExitOk;
  std::fprintf(stderr, "px480n-launcher: the scan failed: %s\n", r.why.c_str());
  return kExitFailed;
}

// One button event of the launcher's: which scanner, side and function.
struct ButtonEvent {
  size_t scanner;
  pxlaunch::Side side;
  int function;
};

// A scanner's launcher events: its configure event and its 18 button
// events, the host's numbering: the function + 8 on the simplex side, the
// function - 1 on the duplex side.
struct EventName {
  std::wstring name;
  pxlaunch::Side side;
  int function;  // 0 for the configure event
};
std::vector<EventName> EventNamesOf(const pxlaunch::Scanner& s) {
  const std::wstring base = L"Global\\" + px::GuidToString(s.plugin) + L"!" + s.friendlyName + L"!";
  std::vector<EventName> names{{base + L"Configure", pxlaunch::Side::None, 0}};
  for (const bool simplex : {true, false}) {
    for (int f = 1; f <= 9; ++f) {
      const int number = simplex ? f + 8 : f - 1;
      names.push_back({base + (simplex ? L"SIMPLEX" : L"DUPLEX") + L":F" + std::to_wstring(f) + L"!" +
                           std::to_wstring(number),
                       simplex ? pxlaunch::Side::Simplex : pxlaunch::Side::Duplex, f});
    }
  }
  return names;
}

// Whose launcher serves a scanner's presses when two users' launchers
// wait: the one whose user's events are at the names, as the host sets
// them by name, and never both.  They are that user's own, closed to
// other users where that user runs the host (px::CreateOwnEvent): no
// member sets them for a press nobody made.  The root's owner's launcher
// takes them from another user's (that launcher is told at its next look);
// another user's launcher that finds them taken serves no press of that
// scanner, says so and whose launcher does, and takes them once they are
// free.  A press therefore goes to one launcher's folder, and both users
// are told whose.
class ScannerEvents {
 public:
  ScannerEvents(const pxlaunch::Scanner& s, size_t index) : m_scanner(s), m_index(index), m_names(EventNamesOf(s)) {}
  ~ScannerEvents() { Close(); }
  ScannerEvents(const ScannerEvents&) = delete;
  ScannerEvents& operator=(const ScannerEvents&) = delete;

  // Takes the events where they are free or may be taken, or lets go of
  // them once another user's launcher took them; says what changed.
  void Look() {
    if (!m_handles.empty()) {
      if (std::all_of(m_handles.begin(), m_handles.end(), [](HANDLE h) { return px::NamedObjectIsOwn(h); })) return;
      Close();
      if (const DWORD user = Holder(m_names[0].name); user != kNobody) TellServedBy(user, true);
      return;
    }
    const DWORD before = Holder(m_names[0].name);
    std::vector<HANDLE> made;
    bool own = true;
    const std::wstring* refused = nullptr;  // the event another user holds
    for (const EventName& e : m_names) {
      refused = &e.name;
      HANDLE h = px::CreateOwnEvent(FALSE, FALSE, e.name.c_str(), TRUE);
      if (!h) {
        // Another user's launcher holds it; any other failure is told once.
        if (GetLastError() != ERROR_ACCESS_DENIED && !m_toldFailure)
          std::fprintf(stderr, "px480n-launcher: the event %s cannot be created (%lu)\n", Text(e.name).c_str(),
                       static_cast<unsigned long>(GetLastError()));
        m_toldFailure = m_toldFailure || GetLastError() != ERROR_ACCESS_DENIED;
        own = false;
        break;
      }
      made.push_back(h);
      // Another user's event this user may not take: shared, never waited on.
      if (!px::NamedObjectIsOwn(h)) {
        own = false;
        break;
      }
    }
    if (!own) {
      for (HANDLE h : made) CloseHandle(h);
      // An event gone meanwhile (that launcher ending) names nobody: what
      // was said stands.
      const DWORD user = Holder(*refused);
      if (user != kNobody && user != m_toldHolder) TellServedBy(user, false);
      return;
    }
    m_handles = std::move(made);
    if (m_toldHolder != kNobody) {
      std::printf("the buttons of \"%s\" are served by this launcher now\n", Text(m_scanner.friendlyName).c_str());
    } else if (before != kNobody && before != px::CurrentUserId()) {
      std::printf("the buttons of \"%s\" were served by %s's launcher; their presses come to this one now (that "
                  "launcher is told)\n",
                  Text(m_scanner.friendlyName).c_str(), User(before).c_str());
    }
    std::fflush(stdout);
    m_toldHolder = kNobody;
  }
  // The button events to wait on, and what each stands for.
  void AddWaits(std::vector<HANDLE>* waits, std::vector<ButtonEvent>* buttons) const {
    for (size_t k = 1; k < m_handles.size(); ++k) {
      waits->push_back(m_handles[k]);
      buttons->push_back({m_index, m_names[k].side, m_names[k].function});
    }
  }
  HANDLE Configure() const { return m_handles.empty() ? nullptr : m_handles[0]; }
  bool Served() const { return !m_handles.empty(); }

 private:
  static constexpr DWORD kNobody = ~DWORD{0};
  // The user whose event is at the name, or kNobody.
  static DWORD Holder(const std::wstring& name) {
    DWORD user = kNobody;
    return px::GetNamedObjectOwner(name.c_str(), &user) ? user : kNobody;
  }
  static std::string User(DWORD uid) { return "the user with id " + std::to_string(uid); }
  // Says that another user's launcher serves the presses (`now`: it took
  // them from this one).
  void TellServedBy(DWORD user, bool now) {
    std::printf("the buttons of \"%s\" are served by %s's launcher%s: their presses go to that user's folder; this "
                "launcher serves them %sonce that one ends\n",
                Text(m_scanner.friendlyName).c_str(), User(user).c_str(), now ? " now" : "", now ? "again " : "");
    std::fflush(stdout);
    m_toldHolder = user;
  }
  void Close() {
    for (HANDLE h : m_handles) CloseHandle(h);
    m_handles.clear();
  }

  const pxlaunch::Scanner& m_scanner;
  size_t m_index;
  std::vector<EventName> m_names;
  std::vector<HANDLE> m_handles;  // as m_names, or none while not served here
  DWORD m_toldHolder = kNobody;   // whose launcher this one said serves them
  bool m_toldFailure = false;     // an event that could not be made, told
};

int Run(const ScanArgs& a) {
  int code = kExitOk;
  std::vector<pxlaunch::Scanner> scanners = Scanners(&code);
  if (code == kExitNoPlugin) return code;
  TakeControls();

  // The launcher owns its events: they outlive any host that sets them.
  std::vector<std::unique_ptr<ScannerEvents>> events;
  for (size_t i = 0; i < scanners.size(); ++i) {
    if (1 + 18 * (events.size() + 1) > MAXIMUM_WAIT_OBJECTS) {
      std::fprintf(stderr, "px480n-launcher: \"%s\" and the scanners after it are not served (too many)\n",
                   Text(scanners[i].friendlyName).c_str());
      break;
    }
    events.push_back(std::make_unique<ScannerEvents>(scanners[i], i));
    events.back()->Look();
  }
  std::printf("ready: %zu scanner(s)\n", scanners.size());
  std::fflush(stdout);

  HostWatch host;
  int presses = 0, failed = 0;
  // Presses are numbered on after the press folders already there.
  int pressFolder = 0;
  {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(a.folder, ec), end; !ec && it != end; it.increment(ec)) {
      int number = 0, length = 0;
      const std::string name = it->path().filename().string();
      if (std::sscanf(name.c_str(), "press-%d%n", &number, &length) == 1 && size_t(length) == name.size() &&
          number > pressFolder && number < 1000000) {
        pressFolder = number;
      }
    }
  }
  bool stopped = false;
  for (;;) {
    host.Look();
    std::vector<HANDLE> waits{g_quit};
    std::vector<ButtonEvent> buttons{{0, pxlaunch::Side::None, 0}};
    for (const auto& e : events) {
      e->Look();
      e->AddWaits(&waits, &buttons);
    }
    const DWORD w = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, kHostLookMs);
    if (w == WAIT_TIMEOUT) continue;
    if (w == WAIT_OBJECT_0 || w >= WAIT_OBJECT_0 + waits.size()) break;
    // A press held while the host was down comes as soon as it is back:
    // that it is back is said before the press's pages.
    host.Look();
    const ButtonEvent& b = buttons[w - WAIT_OBJECT_0];
    pxlaunch::Scanner& s = scanners[b.scanner];
    ++presses;
    const HANDLE configure = events[b.scanner]->Configure();
    const bool configureAsked = configure && WaitForSingleObject(configure, 0) == WAIT_OBJECT_0;
    // A press folder already there (an earlier launcher's, or another
    // one's running beside this) stays as it is: the press takes the next
    // number, its folder made here, so no two presses share one.
    char folder[32];
    std::error_code made;
    std::filesystem::create_directories(a.folder, made);
    do {
      std::snprintf(folder, sizeof folder, "press-%04d", ++pressFolder);
    } while (!std::filesystem::create_directory(std::filesystem::path(a.folder) / folder, made) &&
             (!made || made == std::errc::file_exists) && pressFolder < 1000000);
    pxlaunch::ScanRequest request;
    request.folder = std::filesystem::path(a.folder) / folder;
    request.side = b.side;
    request.prefix = std::string(folder) + ": ";
    std::printf("%s%s %s F%d%s\n", request.prefix.c_str(), Text(s.friendlyName).c_str(),
                b.side == pxlaunch::Side::Duplex ? "DUPLEX" : "SIMPLEX", b.function,
                configureAsked ? " (configure)" : "");
    std::fflush(stdout);
    // Each press finds its scanner anew: it may have come or gone since.
    if (!s.object) {
      if (FAILED(CoCreateInstance(s.plugin, nullptr, CLSCTX_INPROC_SERVER, IID_IHardwareInterface,
                                  reinterpret_cast<void**>(&s.object))))
        s.object = nullptr;
      if (s.object) {
        KFSCANINFO numbered{};
        numbered.Value = s.number;
        KFSTATUS status = KFHARDWARE_STATUS_OK;
        s.object->ScanCommand(KFSCAN_SET_FRIENDLY_NUMBER, &numbered, &status);
      }
    }
    long installed = 0;
    std::string why;
    if (!s.object || FAILED(s.object->IsInstalled(&installed)) || installed != 1) {
      why = "the scanner is not installed";
      std::printf("%s%s\n", request.prefix.c_str(), why.c_str());
    } else if (!FunctionOf(s, b.function, &request.profile, &why)) {
      std::printf("%s%s\n", request.prefix.c_str(), why.c_str());
    } else {
      std::error_code ec;
      std::filesystem::create_directories(request.folder, ec);
      request.explain = Explainer(s);
      request.stop = g_quit;
      request.stage = &g_stage;
      g_scanning = true;
      const pxlaunch::ScanResult r = pxlaunch::ScanBatch(s.object, request, stdout);
      g_scanning = false;
      // The two statuses that say nothing alone are told in words.
      const bool bare = r.status != KFHARDWARE_STATUS_FAIL && r.status != KFHARDWARE_STATUS_NOTFOUND;
      std::printf("%sdone, %u side(s)%s%s%s\n", request.prefix.c_str(), r.sides, r.status ? ", " : "",
                  r.status ? (bare ? pxlaunch::StatusName(r.status) : r.why).c_str() : "",
                  r.stopped ? ", stopped" : "");
      why = r.status ? r.why : "";
      if (r.stopped) {
        stopped = true;
        std::fprintf(stderr, "px480n-launcher: press %d (%s): %s\n", presses, folder, StoppedWords(r).c_str());
      }
    }
    std::fflush(stdout);
    if (!why.empty()) {
      // The launcher goes on; its exit status and standard error keep the
      // failure for whoever started it.
      ++failed;
      std::fprintf(stderr, "px480n-launcher: press %d (%s) failed: %s\n", presses, folder, why.c_str());
      std::fflush(stderr);
    }
    if (stopped || (a.presses > 0 && presses >= a.presses)) break;
  }
  events.clear();
  pxlaunch::ReleaseScanners(&scanners);
  if (stopped) return kExitStopped;
  return failed > 0 ? kExitFailed : kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage("a command is needed");
  if (args[0] == "--help" || args[0] == "-h") {
    std::fputs(kUsageText, stdout);
    return kExitOk;
  }
  // A write to an output whose reader has gone fails (as it does on
  // Windows) instead of ending the process: the scan stops as at Ctrl-C.
  std::signal(SIGPIPE, SIG_IGN);
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  int code = kExitOk;
  ScanArgs a;
  std::string why;
  if (args[0] == "list" && args.size() == 1) {
    code = List();
  } else if (args[0] == "icons" && args.size() == 2) {
    code = Icons(args[1]);
  } else if ((args[0] == "scan" || args[0] == "run") && ParseArgs(args, 1, &a, &why)) {
    code = args[0] == "scan" ? Scan(a) : Run(a);
  } else {
    code = Usage(why.empty() ? "unknown command " + args[0] : why);
  }
  CoUninitialize();
  return code;
}
