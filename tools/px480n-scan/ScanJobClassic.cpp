// The scan through the classic driver's C interface (libPX480n.so, loaded at
// run time): list the scanners, open one, set the scan parameters, then one
// HXStartScan / HXStopScan pair per side until the feeder runs out.  The
// driver calls back on a thread of its own with the side's blocks; the job's
// thread waits for the side's last call before it ends the side.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "PX480n.h"
#include "PersonWords.h"
#include "ScanJobBase.h"
#include "SideStorage.h"
#include "platform/module.h"
#include "platform/textconv.h"

namespace pxscan {

namespace {

// The control identifier this program gives the driver.
constexpr uint32_t kCtrlId = 0x0001;
// The feeder's width in the driver's unit of 1/300 inch (8.5 inches).
constexpr uint32_t kFeederWidth = 2550;
// How often the job's thread looks at Ctrl-C while a side is read, and how
// long a side may take before the job gives up on the driver (real time: a
// scanner never needs minutes for a side).
constexpr auto kSidePoll = std::chrono::milliseconds(100);
constexpr auto kSideLimit = std::chrono::minutes(5);
// After Ctrl-C the side's end is waited for this long at most.
constexpr auto kCancelLimit = std::chrono::seconds(10);

struct HXCodeText {
  int32_t code;
  const char* text;
};
constexpr HXCodeText kCodeTexts[] = {
    {HX_ERR_DRIVER_BUSY, "the scanner is used by another program"},
    {HX_ERR_SCANNER_BUSY, "the scanner is busy"},
    {HX_ERR_HANDSHAKE_TIMEOUT, kNoAnswerWords},
    {HX_ERR_PARAMETER, "the driver refused a parameter"},
    {HX_ERR_MEMORY, "the driver ran out of memory"},
    {HX_ERR_SCANNER_LOCKED, "the scanner is locked"},
    {HX_ERR_WARMING_UP, "the lamp is warming up"},
    {HX_ERR_READ_ABORTED, "the read was aborted"},
    {HX_ERR_PAPER_JAM, kPaperJamWords},
    {HX_ERR_ADF_COVER_OPEN, "the feeder's cover is open"},
    {HX_ERR_NO_PAPER, "there is no paper in the feeder"},
    {HX_ERR_SCANNER_NOT_FOUND, kNotConnectedWords},
    {HX_ERR_SYSTEM, "the driver's I/O with the scanner failed"},
    {HX_ERR_SKEW, "a sheet went in skewed"},
    {HX_ERR_MULTIFEED, "several sheets were fed at once"},
    {HX_ERR_ADF_LAMP, "the feeder's lamp failed"},
};

std::string DescribeCode(int32_t code) {
  std::string text = "the driver failed";
  for (const HXCodeText& t : kCodeTexts) {
    if (t.code == code) text = t.text;
  }
  return text + " (error " + std::to_string(code) + ")";
}

// How the driver reports a multi-feed and a skew (ScanParameter.ExtParam0
// bits 4-5 and 6-8): a multi-feed is a message at 0, a skew at 1.  This
// program asks for both as errors: an error ends the side where it stands
// and no call follows it, while a message comes with a side read whole.
constexpr uint32_t kMultifeedReport = 1, kSkewReport = 0;
constexpr uint32_t kExtParam0 = kMultifeedReport << 4 | kSkewReport << 6;
constexpr bool kMultifeedIsMessage = kMultifeedReport == 0;
constexpr bool kSkewIsMessage = kSkewReport == 1;

// Messages: the side was read whole, the driver only reports what it saw.
bool IsMessage(int32_t code) {
  return (code == HX_ERR_MULTIFEED && kMultifeedIsMessage) || (code == HX_ERR_SKEW && kSkewIsMessage);
}

// The calls of one side, as the driver's read thread makes them.
struct SideCollector {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<uint8_t> data;
  int32_t lines = -1, pixels = -1;
  int32_t error = 0;     // the first code other than the page's and file's end
  bool ended = false;    // end of page (or file) reported
  bool done = false;     // the side's last call was made
  std::atomic<bool> cancel{false};
  bool outOfMemory = false;
  // Told each block as it is kept (its offset in the side, its bytes).
  std::function<void(uint64_t, const uint8_t*, size_t)> arrived;

  static int32_t HXAPI Callback(uintptr_t clientData, int32_t*, void* buffer, uint32_t size, int32_t lines,
                                int32_t pixels, const HXStatusList* status) {
    SideCollector& self = *reinterpret_cast<SideCollector*>(clientData);
    std::lock_guard<std::mutex> hold(self.lock);
    if (buffer != nullptr && size != 0 && !self.outOfMemory) {
      const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
      const size_t offset = self.data.size();
      try {
        self.data.insert(self.data.end(), bytes, bytes + size);
      } catch (const std::bad_alloc&) {
        self.outOfMemory = true;
      }
      if (!self.outOfMemory && self.arrived) self.arrived(offset, bytes, size);
    }
    if (lines >= 0) self.lines = lines;
    if (pixels > 0) self.pixels = pixels;
    bool last = false;
    if (status != nullptr) {
      for (int32_t code : status->Codes) {
        if (code == HX_ERR_END_OF_PAGE || code == HX_ERR_END_OF_FILE) {
          self.ended = true;
          last = true;
        } else if (code != 0) {
          if (self.error == 0) self.error = code;
          if (!IsMessage(code)) last = true;
        }
      }
    }
    const int32_t answer = self.cancel     ? HX_CALLBACK_CANCEL_JOB
                           : self.outOfMemory ? HX_CALLBACK_STOP_PAGE
                                              : HX_CALLBACK_CONTINUE;
    if (last || answer != HX_CALLBACK_CONTINUE) {
      self.done = true;
      self.changed.notify_all();
    }
    return answer;
  }
};

class ClassicJob : public ScanJobBase {
 public:
  using ScanJobBase::ScanJobBase;
  ~ClassicJob() override { Close(); }

 private:
  int Open() override;
  int Prepare() override;
  int ScanPages() override;
  void Close();

  template <class F>
  bool Bind(F*& f, const char* name) {
    f = reinterpret_cast<F*>(GetProcAddress(m_module, name));
    return f != nullptr;
  }
  // Reads one side; kExitOk with the side in *side, or the job's end:
  // *noPaper when the feeder was empty at the side's start.  Ctrl-C cancels
  // the side, unless `sheetInHand` (the back of a sheet whose front came):
  // the scanner has read that sheet, and its side is read to the end.
  int ReadSide(SideImage* side, bool* noPaper, bool sheetInHand);
  void FillLayout(SideImage* side) const;
  // What a failure of the job's transfers is, in a person's words.
  std::string DescribeFailure(int32_t code);

  HMODULE m_module = nullptr;
  decltype(&HXInitializeDriver) m_initDriver = nullptr;
  decltype(&HXTerminateDriver) m_termDriver = nullptr;
  decltype(&HXGetDeviceList) m_deviceList = nullptr;
  decltype(&HXInitializeDevice) m_initDevice = nullptr;
  decltype(&HXTerminateDevice) m_termDevice = nullptr;
  decltype(&HXSetParameter) m_setParameter = nullptr;
  decltype(&HXStartScan) m_startScan = nullptr;
  decltype(&HXStopScan) m_stopScan = nullptr;
  decltype(&HXStopJob) m_stopJob = nullptr;
  decltype(&HXDeviceStatus) m_deviceStatus = nullptr;
  bool m_driverUp = false;
  int32_t m_handle = 0;
  ScanParameter m_parameters{};
};

int ClassicJob::Open() {
  m_module = LoadLibraryW(L"PX480n.dll");
  if (m_module == nullptr) return Fail(kExitDriver, "cannot load the classic driver: " + px::LastLoadError());
  if (!Bind(m_initDriver, "HXInitializeDriver") || !Bind(m_termDriver, "HXTerminateDriver") ||
      !Bind(m_deviceList, "HXGetDeviceList") || !Bind(m_initDevice, "HXInitializeDevice") ||
      !Bind(m_termDevice, "HXTerminateDevice") || !Bind(m_setParameter, "HXSetParameter") ||
      !Bind(m_startScan, "HXStartScan") || !Bind(m_stopScan, "HXStopScan") || !Bind(m_stopJob, "HXStopJob") ||
      !Bind(m_deviceStatus, "HXDeviceStatus")) {
    return Fail(kExitDriver, "the classic driver lacks a function of its interface");
  }
  if (int32_t r = m_initDriver(kCtrlId); r != HX_OK) {
    return Fail(kExitDriver, "the classic driver cannot start: " + DescribeCode(r));
  }
  m_driverUp = true;
  DeviceListHeader* list = nullptr;
  int32_t count = 0;
  if (int32_t r = m_deviceList(0, &list, &count); r != HX_OK) {
    return Fail(kExitNoScanner, "cannot list scanners: " + DescribeCode(r));
  }
  std::vector<std::string> names;
  for (const DeviceListEntry* e = list != nullptr ? list->First : nullptr; e != nullptr && names.size() < 128;
       e = e->Next) {
    if (e->DeviceName != nullptr) names.emplace_back(e->DeviceName);
  }
  if (names.empty()) return NoScannerConnected();
  if (m_options.deviceIndex >= names.size()) {
    return Fail(kExitNoScanner, "there is no scanner " + std::to_string(m_options.deviceIndex) + " (" +
                                    std::to_string(names.size()) + " connected)");
  }
  const std::string& name = names[m_options.deviceIndex];
  if (int32_t r = m_initDevice(0, name.c_str(), &m_handle); r != HX_OK) {
    m_handle = 0;
    return Fail(kExitNoScanner, "cannot open the scanner: " + DescribeCode(r));
  }
  Progress("Scanner: " + name + " (classic driver)\n");
  return kExitOk;
}

// The scan parameters of the program's choices.  Geometry is in the
// driver's base unit of 1/300 inch; without an area the sheet's full width
// at letter length.
int ClassicJob::Prepare() {
  const uint32_t dpi = m_options.resolution;
  if (dpi != 200 && dpi != 300 && dpi != 600) {
    return Fail(kExitUsage, std::to_string(dpi) + " dpi is not offered; choose 200, 300 or 600");
  }
  const uint32_t width = m_options.areaWidth ? m_options.areaWidth : 8500;
  const uint32_t length = m_options.areaLength ? m_options.areaLength : 11000;
  ScanParameter& p = m_parameters;
  p = ScanParameter{};
  p.Version = HX_RECORD_VERSION;
  p.Size = sizeof p;
  p.BaseRes = 300;
  p.Width = uint32_t(uint64_t(width) * 300 / 1000);
  // Sheets run through the feeder on its centre line: an area narrower than
  // the feeder is centred on it, as lldcore does.
  if (p.Width < kFeederWidth) p.Left = (kFeederWidth - p.Width) / 2;
  p.Length = uint32_t(uint64_t(length) * 300 / 1000);
  p.XRes = p.YRes = uint16_t(dpi);
  p.PixelNum = uint32_t(uint64_t(p.Width) * dpi / 300);
  p.LineNum = uint32_t(uint64_t(p.Length) * dpi / 300);
  switch (m_options.mode) {
    case ColourMode::Colour:
      p.ScanMode = m_options.jpeg ? 0x3000004u : 4u;  // JPEG colour, RGB colour
      p.BitsPerPixel = 24;
      break;
    case ColourMode::Grey:
      p.ScanMode = m_options.jpeg ? 0x6000002u : 2u;  // JPEG grey, grey
      p.BitsPerPixel = 8;
      break;
    case ColourMode::LineArt:
      p.ScanMode = 0;
      p.BitsPerPixel = 1;
      p.PixelNum = p.PixelNum / 8 * 8;  // whole bytes a line
      break;
  }
  p.BytesPerLine = uint32_t((uint64_t(p.PixelNum) * p.BitsPerPixel + 7) / 8);
  p.ScanMethod = m_options.duplex ? 4 : 1;  // feeder, both sides or the front
  p.Contrast = p.Brightness = int8_t(-128);  // neutral
  // Sides of the job: with a page limit exactly the sheets asked for; else
  // the job runs until the feeder is empty.
  p.JobPages = m_options.pages * (m_options.duplex ? 2 : 1);
  p.ExtParam0 = kExtParam0;  // a multi-feed or a skew ends the job with an error
  if (int32_t r = m_setParameter(0, &m_handle, &p); r != HX_OK) {
    return Fail(r == HX_ERR_PARAMETER ? kExitDriver : kExitNoScanner,
                "the driver refused the settings: " + DescribeCode(r));
  }
  char line[160];
  std::snprintf(line, sizeof line, "Settings: %u dpi, %s, %s, %s, %.2f x %.2f in\n", dpi,
                ColourModeName(m_options.mode), m_options.duplex ? "duplex" : "simplex",
                m_options.jpeg ? "JPEG" : "raw", width / 1000.0, length / 1000.0);
  Progress(line);
  return kExitOk;
}

void ClassicJob::FillLayout(SideImage* side) const {
  const ScanParameter& p = m_parameters;
  side->width = p.PixelNum;
  side->bytesPerLine = p.BytesPerLine;
  side->bitsPerPixel = p.BitsPerPixel;
  side->xResolution = p.XRes;
  side->yResolution = p.YRes;
  side->lines = p.BytesPerLine ? uint32_t(side->data.size() / p.BytesPerLine) : 0;
  side->imageSize = side->data.size();
  // Colour comes as RGB triplets, top line first, left to right; line art
  // has 1 for black, the most significant bit first.
  side->pixels = p.BitsPerPixel == 24 ? "RGB" : p.BitsPerPixel == 8 ? "Gray" : "BW";
  side->interleave = "Pixel";
  side->lineOrder = "TopDown";
  side->pixelOrder = "LeftRight";
  side->pixelGender = p.BitsPerPixel == 1 ? "WhiteIsZero" : "BlackIsZero";
  side->bitOrder = "MSBFirst";
}

int ClassicJob::ReadSide(SideImage* side, bool* noPaper, bool sheetInHand) {
  *noPaper = false;
  SideCollector collector;
  // The side's storage, sized once from the parameters: the blocks are
  // appended to it as they come, never copied again.
  const uint64_t raw = uint64_t(m_parameters.BytesPerLine) * m_parameters.LineNum;
  collector.data = SideStorage::Take(static_cast<size_t>(SideStorage::FirstRoom(raw, side->jpeg)));
  // The side's file is compressed as its blocks come, on the writer's
  // thread: the driver's read thread only queues a copy.
  SideImage layout = *side;
  FillLayout(&layout);
  collector.arrived = [this, &layout](uint64_t offset, const uint8_t* bytes, size_t size) {
    SideArrived(layout, offset, bytes, size);
  };
  const uint32_t block = uint32_t(std::min<size_t>(m_options.blockSize, 0x7FFFFFFF));
  const int32_t started =
      m_startScan(reinterpret_cast<uintptr_t>(&collector), &m_handle, SideCollector::Callback, block);
  if (started == HX_ERR_NO_PAPER) {
    *noPaper = true;
    return kExitOk;
  }
  if (started != HX_OK) return Fail(kExitScanFailed, FailureContext(false) + ": " + DescribeFailure(started));
  bool cancelled = false, writerFailed = false;
  {
    std::unique_lock<std::mutex> hold(collector.lock);
    auto limit = std::chrono::steady_clock::now() + kSideLimit;
    while (!collector.done) {
      // A side's file that cannot be written (a full disk) loses the sheet
      // in hand whatever is read of it: the job stops there, as at Ctrl-C,
      // instead of reading on and drawing the next sheet in.
      if (!cancelled && WriterFailed()) {
        collector.cancel = true;
        hold.unlock();
        m_stopScan(0, &m_handle, 1);
        hold.lock();
        cancelled = writerFailed = true;
        limit = std::min(limit, std::chrono::steady_clock::now() + kCancelLimit);
      }
      if (StopAsked() && !cancelled && !sheetInHand) {
        // The read thread ends the side at its next block; a thread waiting
        // for paper sees the job's cancel.
        collector.cancel = true;
        hold.unlock();
        m_stopScan(0, &m_handle, 1);
        Warn("stopping: the job is cancelled; pages written before are kept");
        hold.lock();
        cancelled = true;
        limit = std::min(limit, std::chrono::steady_clock::now() + kCancelLimit);
      }
      if (std::chrono::steady_clock::now() > limit) break;
      collector.changed.wait_for(hold, kSidePoll);
    }
  }
  if (!collector.done) {
    // The driver never finished the side: cancel, then end the side.
    m_stopScan(0, &m_handle, 1);
  }
  const int32_t stopped = m_stopScan(0, &m_handle, 0);
  // A side the driver handed over whole before the cancel is kept: the
  // scanner has read its sheet (Ctrl-C in a page's last moments), and the
  // job stops after its page.
  if (writerFailed) return WriterStopped(SheetAtStop::kInTheScanner);
  if (cancelled) {
    return Fail(kExitCancelled, StopCause() + "scan cancelled after " + std::to_string(m_pagesRead) + " page(s)");
  }
  if (collector.outOfMemory) return Fail(kExitScanFailed, FailureContext(true) + ": out of memory");
  if (!collector.done) return Fail(kExitScanFailed, FailureContext(true) + ": the driver stopped answering");
  int32_t code = collector.error != 0 && !IsMessage(collector.error) ? collector.error : 0;
  if (code == 0 && stopped != HX_OK && !IsMessage(stopped)) code = stopped;
  if (code != 0 || !collector.ended) {
    return Fail(kExitScanFailed, FailureContext(true) + ": " + DescribeFailure(code ? code : HX_ERR_UNKNOWN));
  }
  const int32_t message = collector.error ? collector.error : stopped;
  if (IsMessage(message)) {
    Warn("page " + std::to_string(m_pagesRead + 1) + ": " + DescribeCode(message));
  }
  m_imageBytes += collector.data.size();
  side->data = std::move(collector.data);
  if (side->jpeg) side->lines = collector.lines > 0 ? uint32_t(collector.lines) : 0;
  return kExitOk;
}

// The driver tells every failed transfer with the scanner as a system
// error, whatever befell it.  A scanner that answers no request since
// (its status, asked once the job is over) was unplugged or switched off,
// which is what the host and lldcore say of the same failure; the
// driver's code stays beside the words.
std::string ClassicJob::DescribeFailure(int32_t code) {
  if (code == HX_ERR_SYSTEM) {
    m_stopJob(0, &m_handle);
    const int32_t status = m_deviceStatus(0, &m_handle);
    if (status == HX_ERR_SYSTEM || status == HX_ERR_SCANNER_NOT_FOUND)
      return std::string(kNotConnectedWords) + " (error " + std::to_string(code) + ")";
  }
  return DescribeCode(code);
}

int ClassicJob::ScanPages() {
  const bool jpeg = m_options.jpeg && m_options.mode != ColourMode::LineArt;
  for (;;) {
    if (WriterFailed()) return WriterStopped(SheetAtStop::kNone);
    // Ctrl-C between pages: no further page is started, and the job's
    // cancel (as the driver is closed) ends it before its next sheet.
    if (StopAsked()) {
      return Fail(kExitCancelled, StopCause() + "scan cancelled after " + std::to_string(m_pagesRead) + " page(s)");
    }
    std::vector<SideImage> sides;
    for (int n = 0; n < (m_options.duplex ? 2 : 1); ++n) {
      SideImage side;
      side.page = m_pagesRead + 1;
      side.back = n == 1;
      side.jpeg = jpeg;
      side.ended = true;
      bool noPaper = false;
      if (int code = ReadSide(&side, &noPaper, n == 1); code != kExitOk) return code;
      if (noPaper) {
        if (n == 1) return Fail(kExitScanFailed, FailureContext(true) + ": the sheet's back side is missing");
        // The feeder ran out: the run's normal end, once a page was read.
        if (m_pagesRead == 0) {
          return Fail(kExitScanFailed, FailureContext(false) + ": " + DescribeCode(HX_ERR_NO_PAPER));
        }
        return kExitOk;
      }
      const uint32_t jpegLines = side.lines;
      FillLayout(&side);
      if (side.jpeg) side.lines = jpegLines;
      sides.push_back(std::move(side));
    }
    if (!SubmitPage(std::move(sides))) return WriterStopped(SheetAtStop::kNone);
    if (PageLimitReached()) return kExitOk;  // the sheets after these stay in the feeder
  }
}

void ClassicJob::Close() {
  if (m_handle != 0) {
    m_stopJob(0, &m_handle);
    m_termDevice(0, &m_handle);
    m_handle = 0;
  }
  if (m_driverUp) {
    m_termDriver(0);
    m_driverUp = false;
  }
  if (m_module != nullptr) {
    FreeLibrary(m_module);
    m_module = nullptr;
  }
}

}  // namespace

std::unique_ptr<ScanJobBase> MakeClassicJob(const ScanOptions& options, std::FILE* out, std::FILE* err) {
  return std::make_unique<ClassicJob>(options, out, err);
}

}  // namespace pxscan
