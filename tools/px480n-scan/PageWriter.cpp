#include "PageWriter.h"

#include "SideImageWriter.h"
#include "SideStorage.h"

namespace pxscan {

namespace {

std::string Describe(const SideImage& side) {
  char size[48];
  if (side.jpeg) {
    std::snprintf(size, sizeof(size), " (%.1f MB)", double(side.data.size()) / 1e6);
  } else {
    std::snprintf(size, sizeof(size), " (%u x %u)", side.width, side.lines);
  }
  return SideImageFileName(side) + size;
}

}  // namespace

PageWriter::PageWriter(std::filesystem::path folder, std::FILE* progress, size_t maxWaiting)
    : m_folder(std::move(folder)), m_progress(progress), m_maxWaiting(maxWaiting == 0 ? 1 : maxWaiting) {
  m_thread = std::thread([this] { Run(); });
}

PageWriter::~PageWriter() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stop = true;
  }
  m_changed.notify_all();
  m_thread.join();
}

bool PageWriter::Submit(std::vector<SideImage> sides) {
  std::unique_lock<std::mutex> hold(m_lock);
  m_changed.wait(hold, [&] { return m_queue.size() < m_maxWaiting || !m_error.empty(); });
  if (!m_error.empty()) return false;
  m_queue.push_back(std::move(sides));
  m_changed.notify_all();
  return true;
}

bool PageWriter::Finish(std::string* error) {
  std::unique_lock<std::mutex> hold(m_lock);
  m_changed.wait(hold, [&] { return (m_queue.empty() && !m_busy) || !m_error.empty(); });
  if (m_error.empty()) return true;
  *error = m_error;
  return false;
}

bool PageWriter::Failed() {
  std::lock_guard<std::mutex> hold(m_lock);
  return !m_error.empty();
}

uint32_t PageWriter::Pages() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_pages;
}

uint32_t PageWriter::Sides() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_sides;
}

void PageWriter::Run() {
  std::unique_lock<std::mutex> hold(m_lock);
  for (;;) {
    m_changed.wait(hold, [&] { return !m_queue.empty() || m_stop; });
    if (m_queue.empty()) return;  // stopped with nothing left
    std::vector<SideImage> sides = std::move(m_queue.front());
    m_queue.pop_front();
    m_busy = true;
    m_changed.notify_all();  // room for the next page
    hold.unlock();
    Write(sides);
    hold.lock();
    m_busy = false;
    m_changed.notify_all();
  }
}

void PageWriter::Write(std::vector<SideImage>& sides) {
  if (sides.empty()) return;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_error.empty()) return;
  }
  std::string line;
  for (SideImage& side : sides) {
    std::string error;
    if (!WriteSideImage(side, m_folder, &error)) {
      std::lock_guard<std::mutex> hold(m_lock);
      m_error = error;
      return;
    }
    line += line.empty() ? "" : ", ";
    line += Describe(side);
    // The image is on disk now; its storage serves a later side.
    SideStorage::Give(std::move(side.data));
    std::lock_guard<std::mutex> hold(m_lock);
    ++m_sides;
  }
  {
    std::lock_guard<std::mutex> hold(m_lock);
    ++m_pages;
  }
  if (m_progress != nullptr) {
    std::fprintf(m_progress, "Page %u: %s\n", sides.front().page, line.c_str());
    std::fflush(m_progress);
  }
}

}  // namespace pxscan
