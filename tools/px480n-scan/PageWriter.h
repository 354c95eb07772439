// Writes pages on a thread of its own, so that the scanner keeps feeding
// while a page is being compressed into its files.  A side's bytes may be
// handed over as they are scanned (Arrived): its file is then compressed
// as it comes, and when its page is submitted only the tail is left to do
// before the file takes its name.  A side handed over only whole is
// written whole.  Pages are written in the order they come, at most a few
// waiting at a time: a slow disk holds the scan back instead of filling
// memory.  A side whose page is never submitted (a jam, a cancel) leaves
// no file.  A page already in the folder is never replaced: the pages are
// numbered on after those there (PageNames).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SideImage.h"
#include "SideImageWriter.h"
#include "platform/threadsafety.h"

namespace pxscan {

class PageWriter {
 public:
  // Progress lines ("Page N: ...") go to progress unless it is null.
  PageWriter(std::filesystem::path folder, std::FILE* progress, size_t maxWaiting = 2);
  ~PageWriter();  // finishes what was submitted
  PageWriter(const PageWriter&) = delete;
  PageWriter& operator=(const PageWriter&) = delete;

  // Queues one page's sides; waits while maxWaiting pages are queued.
  // False once a write has failed (nothing more is written).
  bool Submit(std::vector<SideImage> sides);
  // Queues a copy of `size` bytes placed at `offset` of a side still being
  // scanned (`side` its layout so far; `page` the number its page is
  // submitted under); never waits.  inOrder false: they do not follow the
  // side's earlier bytes, and the side is written whole when its page
  // comes.  A file that cannot be written as they come (a full disk) fails
  // the writer at once, not when its page is submitted.
  void Arrived(const SideImage& side, uint32_t page, uint64_t offset, const uint8_t* data, size_t size,
               bool inOrder);
  // Waits until every submitted page is written; false, with the first
  // failure in *error, when one could not be.
  bool Finish(std::string* error);
  bool Failed();

  uint32_t Pages();
  uint32_t Sides();

 private:
  // A page's sides, or bytes of a side in progress (its layout, the bytes
  // and their offset).
  struct Work {
    std::vector<SideImage> page;
    bool arrival = false;
    SideLayout layout;
    std::vector<uint8_t> bytes;
    uint64_t offset = 0;
    bool inOrder = false;
  };
  // A side's file being written as it comes; only the writer's thread
  // touches these.
  struct Stream {
    SideLayout layout;
    std::unique_ptr<SideFileWriter> file;  // null: the side is written whole
    uint64_t bytes = 0;
  };

  void Run() EXCLUDES(m_lock);
  void Write(std::vector<SideImage>& sides) EXCLUDES(m_lock);
  void Take(Work& arrival) EXCLUDES(m_lock);
  bool WriteSide(SideImage& side, std::string* error);
  // The first failure is kept; the job sees it at its next step.
  void Fail(const std::string& error) EXCLUDES(m_lock);

  const std::filesystem::path m_folder;
  std::FILE* const m_progress;
  const size_t m_maxWaiting;
  px::Mutex m_lock;
  std::condition_variable m_changed;
  std::deque<Work> m_queue GUARDED_BY(m_lock);
  size_t m_pagesWaiting GUARDED_BY(m_lock) = 0;
  bool m_busy GUARDED_BY(m_lock) = false;
  bool m_stop GUARDED_BY(m_lock) = false;
  std::string m_error GUARDED_BY(m_lock);
  uint32_t m_pages GUARDED_BY(m_lock) = 0;
  uint32_t m_sides GUARDED_BY(m_lock) = 0;
  // The storage of blocks the writer's thread is done with, for the next
  // ones to arrive: a block copied into fresh memory costs many times the
  // copy in page faults, and again in handing the memory back.
  static constexpr size_t kSpareBlocks = 8;
  std::vector<std::vector<uint8_t>> m_spareBlocks GUARDED_BY(m_lock);
  std::map<std::pair<uint32_t, bool>, Stream> m_streams;  // (page, back); the writer's thread's
  PageNames m_names;  // the writer's thread's
  std::thread m_thread;
};

}  // namespace pxscan
