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
std::filesystem::path RootFolder();

// A folder below the root, created with its parents when missing.
std::filesystem::path RootSubfolder(const std::filesystem::path& relative);

}  // namespace px
