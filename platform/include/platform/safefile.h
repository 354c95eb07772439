// Files a process creates in folders others may reach: under the root (its
// fixed names, which a planted link must not redirect) and in a user's
// output folder (which may be shared, e.g. /tmp).  Nothing here follows a
// link at the last component of a name, and nothing opens an existing file
// for writing in place: a file is written unnamed (or under a fresh private
// name) beside its final one and takes its final name whole, so a link
// planted under the final name is replaced, never written through.  A
// crash leaves no half file under a final name; where the file system
// takes no unnamed file, it may leave one under a private name, which its
// writer held locked while it lived and the next sweep of the folder
// (RemoveAbandonedFilesBeside) takes away.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace px {

// Opens a fixed-name file, creating it with `mode` when missing (the mode is
// set whatever the umask, before anything is written), without following a
// link: -1 for a link or any failure.  A file made with group bits in `mode`
// gets the group the root's shared files carry (the scanner group).  `flags` are the open flags
// (O_RDWR...); O_CREAT, O_NOFOLLOW and O_CLOEXEC are added.
int OpenFixedFile(const std::filesystem::path& path, int flags, unsigned mode);

// A new file in `folder` for a name `stem` there: unnamed where the file
// system allows it (O_TMPFILE; `*name` is then empty), so that a writer
// killed before CommitFileBeside leaves nothing behind, else under a fresh
// private name (".<stem>.XXXXXX", created exclusively; `*name` gets its
// path).  Either way the file is locked (flock, exclusive) until it is
// closed: a private name nobody holds is a dead writer's.  Null with errno
// set on failure.
std::FILE* CreateFileBeside(const std::filesystem::path& folder, const std::string& stem,
                            std::filesystem::path* name);
// Gives the file made by CreateFileBeside its mode and its final name.  An
// unnamed file takes a free final name directly; one that would replace an
// existing file or link is first linked in under a fresh private name
// beside it (".<final name>.XXXXXX", held by the file's lock until the
// rename).  Closes `file` in any case and removes the private name on
// failure; false with errno set.
bool CommitFileBeside(std::FILE* file, const std::filesystem::path& name,
                      const std::filesystem::path& final, unsigned mode);
// Finishes a file made by CreateFileBeside without naming it for good:
// gives it its mode and a private name beside `final` (an unnamed file is
// linked in under a fresh one; a named one keeps `name`), and closes it.
// With `held`, the file's lock goes on in *held, a descriptor the caller
// closes once the file has its name, so that no sweep takes it meanwhile.
// The caller then renames it to its name without replacing what another
// writer put there (RENAME_NOREPLACE, or over a name it claimed by an
// exclusive create), or removes it.
// Empty with errno set on failure, leaving nothing.
std::filesystem::path CloseFileBeside(std::FILE* file, const std::filesystem::path& name,
                                      const std::filesystem::path& final, unsigned mode, int* held = nullptr);
// Removes from `folder` what writers that died before CommitFileBeside
// left: files of this user under a private name ".<stem>.XXXXXX" for which
// `ours(stem)` holds and whose lock no process holds (a live writer's file
// stays).  Answers how many went.
size_t RemoveAbandonedFilesBeside(const std::filesystem::path& folder,
                                  const std::function<bool(const std::string& stem)>& ours);
// Writes `size` bytes to `final` through CommitFileBeside.
bool WriteFileReplacing(const std::filesystem::path& final, const void* data, size_t size, unsigned mode);
// As WriteFileReplacing, for a file of the root that the group opens: it
// carries the group the root's shared files carry (the scanner group), not
// the writer's primary group, from before it takes the name.
bool WriteSharedFileReplacing(const std::filesystem::path& final, const void* data, size_t size, unsigned mode);

// The mode open(2) gives a file the user makes with `mode`: `mode` less
// the process's umask, read without changing it (other threads may be
// making files meanwhile).  For files written beside their name and
// renamed (CommitFileBeside), which would otherwise get `mode` whatever the
// user asked for with its umask.
unsigned ModeUnderUmask(unsigned mode);

// Gives a file this user made (a socket the group must reach, as a device
// node would be) the group the root's shared files carry (the scanner
// group, else this user's own) and `mode`, never through a link.  False
// with errno set when the mode could not be given.
bool ShareWithScannerGroup(const std::filesystem::path& path, unsigned mode);

// Who besides the caller may change what is in `folder`.
enum class FolderAccess {
  kMissing,         // not there (or not a folder)
  kPrivate,         // the caller's, written by its owner (and group) only
  kOthersCanWrite,  // any user may add or replace names in it
  kNotOwned,        // another user's folder
};
// Checks `folder`; with `followLink` false a link at its name counts as not
// owned (a root folder must be the folder itself), with it true the folder
// the link leads to is checked (an output folder the user named).
FolderAccess CheckFolder(const std::filesystem::path& folder, bool followLink = false);

}  // namespace px
