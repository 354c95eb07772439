// px480n-service: installs, starts, stops and queries services, and plays
// the system's session and power events to them, so that a user or a script
// drives the host service without writing code.  Every command works on the
// root of PX480N_ROOT.  Failures print the error's text and its number and
// end with a non-zero status.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/fsutil.h"
#include "platform/process.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "platform/winsvc.h"

namespace {

// Exit codes across the tool: 0 on success, 1 from Fail when a call fails, 2 from Usage for bad
// arguments; the supervise path returns whatever the supervisor returns.
constexpr const char* kUsage =
    "usage: px480n-service <command> ...\n"
    "  create <name> <command line> [--display <text>] [--start auto|demand|disabled]\n"
    "         [--depend <service>]... [--account <name>]\n"
    "  delete <name>\n"
    "  start <name> [argument...]     waits until the service runs or stops\n"
    "  stop <name>                    waits until the service has stopped\n"
    "  control <name> <code>          a control of 128 to 255, or interrogate\n"
    "  query <name>\n"
    "  list\n"
    "  session <id|none>              makes <id> the console session and tells the services\n"
    "  session-event <type> <id>      one session change (1 to 8, or its name)\n"
    "  power <suspend|resume-critical|resume-automatic|type>\n";

// How long start and stop wait for the state they ask for (scalable clock).
constexpr DWORD kWaitMs = 30000;

struct Text {
  DWORD code;
  const char* text;
};

// Looked up by ErrorText with a linear scan; a code not listed here is printed only by its number.
const Text kErrors[] = {
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_FILENAME_EXCED_RANGE,
     "The filename or extension is too long (a socket's path under the root is at most 107 bytes: choose a "
     "shorter PX480N_ROOT)."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_CANTREAD, "The configuration registry key could not be read."},
    {ERROR_CANTWRITE, "The configuration registry key could not be written."},
    {ERROR_INVALID_SERVICE_CONTROL, "The requested control is not valid for this service."},
    {ERROR_SERVICE_REQUEST_TIMEOUT, "The service did not respond to the start or control request in a timely fashion."},
    {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
    {ERROR_SERVICE_DISABLED,
     "The service cannot be started, either because it is disabled or because it has no enabled devices associated "
     "with it."},
    {ERROR_CIRCULAR_DEPENDENCY, "Circular service dependency was specified."},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept control messages at this time."},
    {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, "The service process could not connect to the service controller."},
    {ERROR_PROCESS_ABORTED, "The process terminated unexpectedly."},
    {ERROR_SERVICE_DEPENDENCY_FAIL, "The dependency service or group failed to start."},
    {ERROR_SERVICE_MARKED_FOR_DELETE, "The specified service has been marked for deletion."},
    {ERROR_SERVICE_EXISTS, "The specified service already exists."},
};

// Returns the listed sentence for code, or for an unlisted code such as 1234 the text "Error
// 1234.".
std::string ErrorText(DWORD code) {
  for (const Text& t : kErrors) {
    if (t.code == code) return t.text;
  }
  return "Error " + std::to_string(code) + ".";
}

// Prints one line, "px480n-service: <what>: <text> (<code>)", to stderr and returns 1, so callers
// can write return Fail(...).
int Fail(const std::string& what, DWORD code) {
  std::string text = ErrorText(code);
  // The service database is the registry: say why it cannot be opened.
  if (code == ERROR_CANTOPEN || code == ERROR_DISK_FULL) {
    const std::string why = px::RegistryFailure();
    if (!why.empty()) text += " " + why + ".";
  }
  std::fprintf(stderr, "px480n-service: %s: %s (%lu)\n", what.c_str(), text.c_str(), static_cast<unsigned long>(code));
  return 1;
}

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Accepts decimal, 0x-prefixed hex or 0-prefixed octal, since strtoul runs with base 0; "0x80"
// gives 128. An empty string, trailing characters such as "12a", or a value above 32 bits is
// rejected.
bool ParseNumber(const char* text, DWORD* out) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 0);
  if (!*text || *end || v > 0xFFFFFFFFul) return false;
  *out = static_cast<DWORD>(v);
  return true;
}

// A manager handle and a service handle, closed at the end.
struct Handles {
  // Either handle may stay null; the destructor closes only those that are set.
  SC_HANDLE manager = nullptr;
  SC_HANDLE service = nullptr;
  // The service handle is closed before the manager it was opened from.
  ~Handles() {
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
  }
};

// Sets *what before any call so the caller can report a failed open by name. The manager is always
// opened with full access, whatever access is asked of the service. If the manager cannot be
// opened, the service handle stays null and GetLastError reports the manager's failure.
bool OpenByName(const char* name, DWORD access, Handles* h, std::string* what) {
  *what = std::string("open ") + name;
  h->manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!h->manager) return false;
  h->service = OpenServiceW(h->manager, px::Utf8ToWide(name).c_str(), access);
  return h->service != nullptr;
}

bool Query(SC_HANDLE service, SERVICE_STATUS_PROCESS* st) {
  DWORD needed = 0;
  // The buffer is exactly one SERVICE_STATUS_PROCESS, which is all SC_STATUS_PROCESS_INFO fills,
  // so the size it reports as needed is ignored.
  return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(st), sizeof *st, &needed);
}

// One line per service: its name, the state name from px::ServiceStateName, the process id, the
// Win32 exit code, and the accepted-controls mask in hex, padded to at least two digits.
void PrintStatus(const std::string& name, const SERVICE_STATUS_PROCESS& st) {
  std::printf("%s %s pid %lu exit %lu accepts 0x%02lX\n", name.c_str(), px::ServiceStateName(st.dwCurrentState),
              static_cast<unsigned long>(st.dwProcessId), static_cast<unsigned long>(st.dwWin32ExitCode),
              static_cast<unsigned long>(st.dwControlsAccepted));
}

// Waits until the service leaves `from` (a pending state).
bool WaitWhile(SC_HANDLE service, DWORD from, SERVICE_STATUS_PROCESS* st) {
  // The deadline is fixed once, so the total wait stays near kWaitMs however many polls run.
  ULONGLONG until = GetTickCount64() + kWaitMs;
  // The loop also ends if a query fails, and that returns true; only the deadline returns false.
  // st then holds the last status that was read.
  while (Query(service, st) && st->dwCurrentState == from) {
    if (GetTickCount64() >= until) return false;
    Sleep(50);
  }
  return true;
}

// Options come in pairs after the name and command line, so an option with no value, an unknown
// option, or an unknown --start word prints the usage. A name or value given twice keeps its last
// value, except --depend, which accumulates.
int Create(int argc, char** argv) {
  if (argc < 4) return Usage();
  std::wstring name = px::Utf8ToWide(argv[2]), command = px::Utf8ToWide(argv[3]), display, account;
  // Dependencies form a NUL-separated list: "--depend a --depend b" builds "a\0b\0", and the final
  // push_back adds the empty entry that ends the list.
  std::wstring deps;
  DWORD start = SERVICE_DEMAND_START;
  for (int i = 4; i < argc; ++i) {
    std::string opt = argv[i];
    if (i + 1 >= argc) return Usage();
    std::wstring value = px::Utf8ToWide(argv[++i]);
    if (opt == "--display") {
      display = value;
    } else if (opt == "--account") {
      account = value;
    } else if (opt == "--depend") {
      deps += value;
      deps.push_back(L'\0');
    } else if (opt == "--start") {
      if (value == L"auto") {
        start = SERVICE_AUTO_START;
      } else if (value == L"demand") {
        start = SERVICE_DEMAND_START;
      } else if (value == L"disabled") {
        start = SERVICE_DISABLED;
      } else {
        return Usage();
      }
    } else {
      return Usage();
    }
  }
  // Without any --depend this leaves just the terminator, which passes an empty dependency list.
  deps.push_back(L'\0');
  Handles h;
  h.manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (h.manager) {
    // An empty display name or account is passed as null rather than as an empty string. The
    // service is always created as its own process, with normal error control and no load-order
    // group.
    h.service = CreateServiceW(h.manager, name.c_str(), display.empty() ? nullptr : display.c_str(), SERVICE_ALL_ACCESS,
                               SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL, command.c_str(), nullptr,
                               nullptr, deps.c_str(), account.empty() ? nullptr : account.c_str(), nullptr);
  }
  // h.service is null either when the manager did not open or when CreateServiceW failed; either
  // way GetLastError holds the cause.
  if (!h.service) return Fail(std::string("create ") + argv[2], GetLastError());
  std::printf("%s created\n", argv[2]);
  return 0;
}

int Start(int argc, char** argv) {
  if (argc < 3) return Usage();
  Handles h;
  std::string what;
  if (!OpenByName(argv[2], SERVICE_ALL_ACCESS, &h, &what)) return Fail(what, GetLastError());
  std::vector<std::wstring> args;
  // The wide strings are kept in args so the pointers in argp stay valid through StartServiceW.
  for (int i = 3; i < argc; ++i) args.push_back(px::Utf8ToWide(argv[i]));
  std::vector<LPCWSTR> argp;
  for (auto& a : args) argp.push_back(a.c_str());
  if (!StartServiceW(h.service, static_cast<DWORD>(argp.size()), argp.empty() ? nullptr : argp.data())) {
    return Fail(std::string("start ") + argv[2], GetLastError());
  }
  SERVICE_STATUS_PROCESS st{};
  // A start that is still pending after kWaitMs is reported as a service request timeout, although
  // StartServiceW itself succeeded.
  if (!WaitWhile(h.service, SERVICE_START_PENDING, &st)) {
    return Fail(std::string("start ") + argv[2], ERROR_SERVICE_REQUEST_TIMEOUT);
  }
  PrintStatus(argv[2], st);
  // A service that stopped instead of running counts as a failure. It reports its own exit code,
  // or process-aborted when that code is 0.
  if (st.dwCurrentState == SERVICE_STOPPED) {
    return Fail(std::string("start ") + argv[2], st.dwWin32ExitCode ? st.dwWin32ExitCode : ERROR_PROCESS_ABORTED);
  }
  return 0;
}

// The status returned by ControlService is discarded. The state is re-read by WaitWhile, and
// whatever state follows stop-pending is printed with exit 0.
int Stop(int argc, char** argv) {
  if (argc != 3) return Usage();
  Handles h;
  std::string what;
  if (!OpenByName(argv[2], SERVICE_ALL_ACCESS, &h, &what)) return Fail(what, GetLastError());
  SERVICE_STATUS status{};
  if (!ControlService(h.service, SERVICE_CONTROL_STOP, &status)) {
    return Fail(std::string("stop ") + argv[2], GetLastError());
  }
  SERVICE_STATUS_PROCESS st{};
  if (!WaitWhile(h.service, SERVICE_STOP_PENDING, &st)) {
    return Fail(std::string("stop ") + argv[2], ERROR_SERVICE_REQUEST_TIMEOUT);
  }
  PrintStatus(argv[2], st);
  return 0;
}

int Control(int argc, char** argv) {
  DWORD code = 0;
  if (argc != 4) return Usage();
  // "interrogate" is the only control accepted by name; any other code must be a number that
  // ParseNumber accepts.
  if (std::strcmp(argv[3], "interrogate") == 0) {
    code = SERVICE_CONTROL_INTERROGATE;
  } else if (!ParseNumber(argv[3], &code)) {
    return Usage();
  }
  Handles h;
  std::string what;
  if (!OpenByName(argv[2], SERVICE_ALL_ACCESS, &h, &what)) return Fail(what, GetLastError());
  SERVICE_STATUS status{};
  if (!ControlService(h.service, code, &status)) return Fail(std::string("control ") + argv[2], GetLastError());
  SERVICE_STATUS_PROCESS st{};
  // The printed status comes from a fresh query after the control, not from the status
  // ControlService returned.
  Query(h.service, &st);
  PrintStatus(argv[2], st);
  return 0;
}

int QueryCommand(int argc, char** argv) {
  if (argc != 3) return Usage();
  Handles h;
  std::string what;
  // Only query access is asked for, so query can work where the other commands need full access.
  if (!OpenByName(argv[2], SERVICE_QUERY_STATUS, &h, &what)) return Fail(what, GetLastError());
  SERVICE_STATUS_PROCESS st{};
  if (!Query(h.service, &st)) return Fail(std::string("query ") + argv[2], GetLastError());
  PrintStatus(argv[2], st);
  return 0;
}

int Delete(int argc, char** argv) {
  if (argc != 3) return Usage();
  Handles h;
  std::string what;
  if (!OpenByName(argv[2], SERVICE_ALL_ACCESS, &h, &what)) return Fail(what, GetLastError());
  if (!DeleteService(h.service)) return Fail(std::string("delete ") + argv[2], GetLastError());
  std::printf("%s deleted\n", argv[2]);
  return 0;
}

// Each listed service is opened read-only. One that cannot be opened or queried is skipped
// silently, and list still exits 0.
int List() {
  Handles h;
  h.manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!h.manager) return Fail("list", GetLastError());
  for (const std::wstring& name : px::InstalledServices()) {
    SC_HANDLE s = OpenServiceW(h.manager, name.c_str(), SERVICE_QUERY_STATUS);
    SERVICE_STATUS_PROCESS st{};
    if (s && Query(s, &st)) PrintStatus(px::WideToUtf8(name), st);
    // Closed here rather than through Handles because one manager serves many per-service handles.
    if (s) CloseServiceHandle(s);
  }
  return 0;
}

// Names accepted by session-event; anything else must be a number.
const struct {
  const char* name;
  DWORD type;
} kSessionEvents[] = {
    {"console-connect", WTS_CONSOLE_CONNECT},
    {"console-disconnect", WTS_CONSOLE_DISCONNECT},
    {"remote-connect", WTS_REMOTE_CONNECT},
    {"remote-disconnect", WTS_REMOTE_DISCONNECT},
    {"logon", WTS_SESSION_LOGON},
    {"logoff", WTS_SESSION_LOGOFF},
    {"lock", WTS_SESSION_LOCK},
    {"unlock", WTS_SESSION_UNLOCK},
};

const struct {
  const char* name;
  DWORD type;
} kPowerEvents[] = {
    {"suspend", PBT_APMSUSPEND},
    {"resume-critical", PBT_APMRESUMECRITICAL},
    {"resume-automatic", PBT_APMRESUMEAUTOMATIC},
};

// "none" keeps id at px::kNoConsoleSession. The printed old id is read before the change, so the
// line shows the switch from one session to the other.
int Session(int argc, char** argv) {
  if (argc != 3) return Usage();
  DWORD id = px::kNoConsoleSession;
  if (std::strcmp(argv[2], "none") != 0 && !ParseNumber(argv[2], &id)) return Usage();
  DWORD old = WTSGetActiveConsoleSessionId();
  px::ChangeConsoleSession(id);
  std::printf("console session %lu -> %lu\n", static_cast<unsigned long>(old), static_cast<unsigned long>(id));
  return 0;
}

// A name is looked up first. Only when no name matches is argv[2] parsed as a number, and the
// session id must always be numeric.
int SessionEvent(int argc, char** argv) {
  if (argc != 4) return Usage();
  DWORD type = 0, id = 0;
  for (const auto& e : kSessionEvents) {
    if (std::strcmp(argv[2], e.name) == 0) type = e.type;
  }
  if ((!type && !ParseNumber(argv[2], &type)) || !ParseNumber(argv[3], &id)) return Usage();
  std::printf("%lu services told\n", static_cast<unsigned long>(px::BroadcastSessionEvent(type, id)));
  return 0;
}

// Works like SessionEvent: a listed name, or else a numeric event type passed through unchanged.
int Power(int argc, char** argv) {
  if (argc != 3) return Usage();
  DWORD type = 0;
  for (const auto& e : kPowerEvents) {
    if (std::strcmp(argv[2], e.name) == 0) type = e.type;
  }
  if (!type && !ParseNumber(argv[2], &type)) return Usage();
  std::printf("%lu services told\n", static_cast<unsigned long>(px::BroadcastPowerEvent(type)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string command = argv[1];
  if (command == "create") return Create(argc, argv);
  if (command == "delete") return Delete(argc, argv);
  if (command == "start") return Start(argc, argv);
  if (command == "stop") return Stop(argc, argv);
  if (command == "control") return Control(argc, argv);
  if (command == "query") return QueryCommand(argc, argv);
  // "list" takes no arguments; extra words fall through to the usage.
  if (command == "list" && argc == 2) return List();
  if (command == "session") return Session(argc, argv);
  if (command == "session-event") return SessionEvent(argc, argv);
  if (command == "power") return Power(argc, argv);
  // Run by the service manager itself, never by hand: the supervisor of a
  // service the owner started, its first start's result on descriptor 3.
  if (command == "supervise" && argc >= 3) {
    std::vector<std::wstring> args;
    for (int i = 3; i < argc; ++i) args.push_back(px::Utf8ToWide(argv[i]));
    struct stat report {};
    // Fd 3 is used only when it is a pipe; otherwise the supervisor gets -1 and has nowhere to
    // report.
    const int reportFd = fstat(3, &report) == 0 && S_ISFIFO(report.st_mode) ? 3 : -1;
    return px::RunServiceSupervisor(px::Utf8ToWide(argv[2]), reportFd, args);
  }
  // Help goes to stdout and exits 0, unlike the error usage, which goes to stderr and exits 2.
  if (command == "-h" || command == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  return Usage();
}
