// The one folder under which the whole system keeps its state: the registry
// database, the named kernel objects, the shell folders, the emulator's
// socket and NVRAM.  Taken from PX480N_ROOT, read at every call so that a
// test can point a process at a fresh root.
#pragma once

#include <filesystem>
#include <string>

namespace px {

inline constexpr const char* kRootEnvVar = "PX480N_ROOT";

// PX480N_ROOT when set; otherwise $XDG_DATA_HOME/px480n or
// ~/.local/share/px480n.  The folder is created when missing, mode 0750
// with the group the root's shared files carry (the scanner group): members
// enter it and read, and only its owner adds, renames or removes names in it;
// the folders members write in are made with it (see PrepareRoot).
// Without any of them (services, cron, "env -i") it is
// RootWithoutHome("/tmp/px480n-<uid>").
std::filesystem::path RootFolder();

// The root at a fixed name others can reach: `fixed` when this call creates
// it (mode 0700) or when it is the user's own folder that only the user
// writes in, not a link.  Otherwise (another user made it first, or opened
// it to others) a fresh private folder beside it, the same for the rest of
// the process, and one line on standard error says so: such a process
// shares no state with others rather than another user's.
std::filesystem::path RootWithoutHome(const std::filesystem::path& fixed);

// A folder below the root, created with its parents when missing (0755 at
// most, the umask narrowing it: never writable by the group).
std::filesystem::path RootSubfolder(const std::filesystem::path& relative);

// The owner's preparation of its root, run before the owner starts a
// program from it (a service's start): the root and every folder and file
// of the folders that hold programs and records ("Program Files",
// "Program Files (x86)", "Windows", "ProgramData", "services", "emulator")
// lose the group's and others' write, however they were made (an earlier
// version made the root 0770; a script run with umask 002 makes folders
// 0775), and the folders members write in ("kernel/global", "com", "Users",
// "log") are made sticky for the group.  Empty when the root is safe, else
// why it cannot be made so (a file there of another user, which its owner
// must remove).  A root of another user is left to its owner: empty.
std::string PrepareRoot();

}  // namespace px
