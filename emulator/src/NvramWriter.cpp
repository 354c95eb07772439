#include "emulator/NvramWriter.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/ModuleLifetime.h"
#include "platform/safefile.h"

namespace px::emu {
namespace {

struct FileSlot {
  std::vector<uint8_t> next;  // the newest record not yet taken by the writer
  bool hasNext = false;
  uint64_t handedOver = 0;    // records handed over for this file
  uint64_t settled = 0;       // of those, the ones written (or given up)
};

class Writer {
 public:
  static Writer& Instance() {
    // Made once and never destroyed: a device destroyed by a static
    // destructor still flushes through it.
    static Writer* writer = [] {
      Writer* w = KeptForTheModule(new Writer);
      pthread_atfork([] { Instance().m_lock.lock(); }, [] { Instance().m_lock.unlock(); },
                     [] {
                       // The child has no writer thread: it starts its own at
                       // its first record.
                       Writer& self = Instance();
                       self.m_threadOf = 0;
                       self.m_lock.unlock();
                     });
      return w;
    }();
    return *writer;
  }

  void Put(const std::filesystem::path& file, std::span<const uint8_t> record) {
    std::lock_guard lock(m_lock);
    FileSlot& slot = m_files[file];
    slot.next.assign(record.begin(), record.end());
    slot.hasNext = true;
    ++slot.handedOver;
    if (m_threadOf != ::getpid()) {
      m_threadOf = ::getpid();
      std::thread([this] { Run(); }).detach();
    }
    m_wake.notify_all();
  }

  void Flush(const std::filesystem::path& file) {
    std::unique_lock lock(m_lock);
    const auto it = m_files.find(file);
    if (it == m_files.end()) return;
    const uint64_t wanted = it->second.handedOver;
    m_settled.wait(lock, [&] { return it->second.settled >= wanted; });
  }

  void SetHook(std::function<void()> hook) {
    std::lock_guard lock(m_lock);
    m_hook = std::move(hook);
  }

 private:
  void Run() {
    const pid_t self = ::getpid();
    std::unique_lock lock(m_lock);
    for (;;) {
      m_wake.wait(lock, [&] { return m_threadOf != self || Pending() != m_files.end(); });
      if (m_threadOf != self) return;  // never: the thread belongs to the process that made it
      const auto it = Pending();
      std::vector<uint8_t> record = std::move(it->second.next);
      it->second.hasNext = false;
      const uint64_t upTo = it->second.handedOver;
      const std::filesystem::path file = it->first;
      const std::function<void()> hook = m_hook;
      lock.unlock();
      if (hook) hook();
      if (!px::WriteFileReplacing(file, record.data(), record.size(), 0660))
        std::fprintf(stderr, "px480n-emulator: the scanner's memory could not be kept in %s\n", file.c_str());
      lock.lock();
      it->second.settled = upTo;
      m_settled.notify_all();
    }
  }

  std::map<std::filesystem::path, FileSlot>::iterator Pending() {
    for (auto it = m_files.begin(); it != m_files.end(); ++it)
      if (it->second.hasNext) return it;
    return m_files.end();
  }

  std::mutex m_lock;
  std::condition_variable m_wake;
  std::condition_variable m_settled;
  std::map<std::filesystem::path, FileSlot> m_files;
  pid_t m_threadOf = 0;  // the process whose writer thread runs
  std::function<void()> m_hook;
};

}  // namespace

void WriteNvramBehind(const std::filesystem::path& file, std::span<const uint8_t> record) {
  Writer::Instance().Put(file, record);
}

void FlushNvram(const std::filesystem::path& file) { Writer::Instance().Flush(file); }

void SetNvramWriteHookForTests(std::function<void()> hook) { Writer::Instance().SetHook(std::move(hook)); }

}  // namespace px::emu
