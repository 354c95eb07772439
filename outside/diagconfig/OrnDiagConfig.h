// Stand-in of the outside diagnostics-configuration server: a small text file
// that names the log-writer library and the flag words per component and
// channel (format in outside/README.md).  The file is read again whenever it
// changes; without the file there is no server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class COrnDiagConfig {
 public:
  // The server reading the given file; null when the file does not exist.
  static std::unique_ptr<COrnDiagConfig> Create(const std::filesystem::path& file);

  void SetSource(const std::wstring& source);
  // The flag word of a channel of a component: the channel's own line, else
  // the component's "*" line, else 0.
  uint32_t GetChannelFlag(const std::wstring& component, const std::wstring& channel);
  // The channels the configuration names for a component.
  std::vector<std::wstring> GetChannels(const std::wstring& component);
  // Whether the component's section has a "*" line, which lists every
  // channel it does not name.
  bool ListsEveryChannel(const std::wstring& component);
  std::wstring GetEmitterPath();
  // Reads the file again when it changed since the last read; true then.
  // A file that went away reads as empty.
  bool Refresh();

 private:
  explicit COrnDiagConfig(std::filesystem::path file) : m_file(std::move(file)) {}
  void Load();

  // What tells one version of the file from the next.  Time stamps are as
  // coarse as the kernel's tick, so two versions written within one tick
  // can share time and size; a file replaced by rename, the usual way to
  // change it, always has a new inode.
  struct Stamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t modified = -1;
    int64_t changed = -1;
    uintmax_t size = 0;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp StampOf(const std::filesystem::path& file);

  std::filesystem::path m_file;
  std::mutex m_lock;
  Stamp m_stamp;
  std::wstring m_source;
  std::wstring m_emitter;
  // component -> (channel -> flag word), channel order kept separately.
  std::map<std::wstring, std::map<std::wstring, uint32_t>> m_flags;
  std::map<std::wstring, std::vector<std::wstring>> m_channels;
};

// A log writer the sink may load: an absolute path to a regular file that
// no one but its owner and group can change.
bool OrnDiagIsTrustedLibrary(const std::wstring& path);
