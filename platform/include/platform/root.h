// The one folder under which the whole system keeps its state: the registry
// database, the named kernel objects, the shell folders, the emulator's
// socket and NVRAM.  Taken from PX480N_ROOT, read at every call so that a
// test can point a process at a fresh root.
#pragma once

#include <filesystem>

namespace px {

inline constexpr const char* kRootEnvVar = "PX480N_ROOT";

// PX480N_ROOT when set; otherwise $XDG_DATA_HOME/px480n or
// ~/.local/share/px480n.  The folder is created (mode 0770) when missing.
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

// A folder below the root, created with its parents when missing.
std::filesystem::path RootSubfolder(const std::filesystem::path& relative);

}  // namespace px
