#include "PageWriter.h"

#include "SideImageWriter.h"
#include "SideStorage.h"

namespace pxscan {

namespace {

std::string Describe(const SideImage& side, const std::filesystem::path& name, size_t bytes) {
  char size[48];
  if (side.jpeg) {
    std::snprintf(size, sizeof(size), " (%.1f MB)", double(bytes) / 1e6);
  } else {
    std::snprintf(size, sizeof(size), " (%u x %u)", side.width, side.lines);
  }
  return name.filename().string() + size;
}

}  // namespace

PageWriter::PageWriter(std::filesystem::path folder, std::FILE* progress, size_t maxWaiting)
    : m_folder(std::move(folder)),
      m_progress(progress),
      m_maxWaiting(maxWaiting == 0 ? 1 : maxWaiting),
      m_names(m_folder) {
  m_thread = std::thread([this] { Run(); });
}

PageWriter::~PageWriter() {
  {
    px::MutexLock hold(m_lock);
    m_stop = true;
  }
  m_changed.notify_all();
  m_thread.join();
}

bool PageWriter::Submit(std::vector<SideImage> sides) {
  px::MutexLock hold(m_lock);
  while (m_pagesWaiting >= m_maxWaiting && m_error.empty()) m_changed.wait(hold.Native());
  if (!m_error.empty()) return false;
  Work work;
  work.page = std::move(sides);
  m_queue.push_back(std::move(work));
  ++m_pagesWaiting;
  m_changed.notify_all();
  return true;
}

void PageWriter::Arrived(const SideImage& side, uint32_t page, uint64_t offset, const uint8_t* data, size_t size,
                         bool inOrder) {
  Work work;
  work.arrival = true;
  work.offset = offset;
  work.inOrder = inOrder;
  work.layout = side;
  work.layout.page = page;
  {
    px::MutexLock hold(m_lock);
    if (!m_error.empty()) return;
    if (!m_spareBlocks.empty()) {
      work.bytes = std::move(m_spareBlocks.back());
      m_spareBlocks.pop_back();
    }
  }
  work.bytes.assign(data, data + size);
  px::MutexLock hold(m_lock);
  if (!m_error.empty()) return;
  m_queue.push_back(std::move(work));
  m_changed.notify_all();
}

bool PageWriter::Finish(std::string* error) {
  px::MutexLock hold(m_lock);
  while ((!m_queue.empty() || m_busy) && m_error.empty()) m_changed.wait(hold.Native());
  if (m_error.empty()) return true;
  *error = m_error;
  return false;
}

bool PageWriter::Failed() {
  px::MutexLock hold(m_lock);
  return !m_error.empty();
}

uint32_t PageWriter::Pages() {
  px::MutexLock hold(m_lock);
  return m_pages;
}

uint32_t PageWriter::Sides() {
  px::MutexLock hold(m_lock);
  return m_sides;
}

void PageWriter::Run() {
  for (;;) {
    Work work;
    {
      px::MutexLock hold(m_lock);
      while (m_queue.empty() && !m_stop) m_changed.wait(hold.Native());
      if (m_queue.empty()) return;  // stopped with nothing left
      work = std::move(m_queue.front());
      m_queue.pop_front();
      if (!work.arrival) --m_pagesWaiting;
      m_busy = true;
      m_changed.notify_all();  // room for the next page
    }
    if (work.arrival) {
      Take(work);
    } else {
      Write(work.page);
    }
    px::MutexLock hold(m_lock);
    if (work.arrival && m_spareBlocks.size() < kSpareBlocks) m_spareBlocks.push_back(std::move(work.bytes));
    m_busy = false;
    m_changed.notify_all();
  }
}

// Bytes of a side in progress: compressed into its file as they come, or,
// when they cannot be (a side sent bottom up, bytes out of order, a file
// that cannot be written yet), the side is left to be written whole.
void PageWriter::Take(Work& arrival) {
  const SideLayout& layout = arrival.layout;
  const std::vector<uint8_t>& bytes = arrival.bytes;
  const std::pair<uint32_t, bool> key{layout.page, layout.back};
  auto at = m_streams.find(key);
  // The side's first bytes again: a side begun anew under this number.
  if (at != m_streams.end() && arrival.offset == 0) {
    m_streams.erase(at);
    at = m_streams.end();
  }
  if (at == m_streams.end()) {
    Stream& stream = m_streams[key];
    stream.layout = layout;
    std::string error;
    if (arrival.offset == 0 && arrival.inOrder && SideFileWriter::WritesAsItComes(layout)) {
      stream.file = std::make_unique<SideFileWriter>();
      if (!stream.file->Open(stream.layout, m_folder, &error)) {
        stream.file.reset();
        Fail(error);
      }
    }
    at = m_streams.find(key);
  }
  Stream& stream = at->second;
  if (stream.file == nullptr) return;
  if (!arrival.inOrder || arrival.offset != stream.bytes || stream.layout != layout) {
    // Written whole when its page comes.
    stream.file.reset();
    return;
  }
  std::string error;
  if (!stream.file->Add(bytes.data(), bytes.size(), &error)) {
    // A file that cannot be written now (a full disk) will not be when its
    // page comes either: told at once, so that the scan stops at the sheet
    // in hand instead of reading it to its end and drawing the next in.
    stream.file.reset();
    Fail(error);
    return;
  }
  stream.bytes += bytes.size();
}

void PageWriter::Fail(const std::string& error) {
  px::MutexLock hold(m_lock);
  if (m_error.empty()) m_error = error;
  m_changed.notify_all();
}

// The side written as it came, its tail added, takes its name; a side
// that could not be written as it came is written whole.
bool PageWriter::WriteSide(SideImage& side, std::string* error) {
  auto at = m_streams.find({side.page, side.back});
  if (at == m_streams.end()) return WriteSideImage(side, &m_names, error);
  Stream stream = std::move(at->second);
  m_streams.erase(at);
  if (stream.file == nullptr || stream.layout != side || stream.bytes > side.data.size()) {
    stream.file.reset();
    return WriteSideImage(side, &m_names, error);
  }
  return stream.file->Add(side.data.data() + stream.bytes, side.data.size() - stream.bytes, error) &&
         stream.file->Commit(&m_names, error);
}

void PageWriter::Write(std::vector<SideImage>& sides) {
  if (sides.empty()) return;
  {
    px::MutexLock hold(m_lock);
    if (!m_error.empty()) return;
  }
  std::vector<size_t> bytes;
  for (SideImage& side : sides) {
    std::string error;
    if (!WriteSide(side, &error)) {
      Fail(error);
      return;
    }
    bytes.push_back(side.data.size());
    // The image is on disk now; its storage serves a later side.
    SideStorage::Give(std::move(side.data));
    px::MutexLock hold(m_lock);
    ++m_sides;
  }
  // The names the page's sides took, once all have one (a side may have
  // moved the page on to another number).
  std::string line;
  for (size_t i = 0; i < sides.size(); ++i) {
    line += line.empty() ? "" : ", ";
    line += Describe(sides[i], m_names.NameOf(sides[i]), bytes[i]);
  }
  // What was begun of this page or one before it and not submitted with
  // it will not be: dropped, it leaves no file.
  std::erase_if(m_streams, [&](const auto& stream) { return stream.first.first <= sides.front().page; });
  {
    px::MutexLock hold(m_lock);
    ++m_pages;
  }
  if (m_progress != nullptr) {
    std::fprintf(m_progress, "Page %u: %s\n", sides.front().page, line.c_str());
    std::fflush(m_progress);
  }
}

}  // namespace pxscan
