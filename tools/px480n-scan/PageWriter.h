// Writes finished pages on a thread of its own, so that the scanner keeps
// feeding while a page is being compressed into its files.  Pages are
// written in the order they come, at most a few waiting at a time: a slow
// disk holds the scan back instead of filling memory.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SideImage.h"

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
  // Waits until every submitted page is written; false, with the first
  // failure in *error, when one could not be.
  bool Finish(std::string* error);
  bool Failed();

  uint32_t Pages();
  uint32_t Sides();

 private:
  void Run();
  void Write(std::vector<SideImage>& sides);

  const std::filesystem::path m_folder;
  std::FILE* const m_progress;
  const size_t m_maxWaiting;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<std::vector<SideImage>> m_queue;
  bool m_busy = false;
  bool m_stop = false;
  std::string m_error;
  uint32_t m_pages = 0, m_sides = 0;
  std::thread m_thread;
};

}  // namespace pxscan
