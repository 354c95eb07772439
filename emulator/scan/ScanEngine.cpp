/*
 * Emulates a sheet-fed and flatbed scanner's command side. Windows, tables and read-back data
 * arrive through SetWindow and Send; ReserveUnit builds a Page for the next sheet from the feeder,
 * the flatbed or the host's read-back image; Read hands out that page's bytes with the sense codes
 * a device would raise. Each Page holds one Side per paper face, which renders lines on demand
 * through a sampling grid and a LineConverter, or serves bytes kept whole (a cached pre-render or
 * coded JPEG). Public methods take m_mutex and private helpers expect it held; Read sleeps after
 * unlocking until paper and bus timing say the data exists.
 */
#include "emulator/scan/ScanEngine.h"

#include "common/ByteOrder.h"
#include "emulator/scan/JpegSideEncoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace px::emu::scan {
namespace {

// Log drops the oldest quarter of the command log once it holds this many lines.
constexpr size_t kMaxLogLines = 4096;
// Used wherever the window's JPEG quality lies outside 1 to 100.
constexpr int kDefaultJpegQuality = 75;
// ReserveUnit control value that starts a job rather than reserving a page.
constexpr uint8_t kReserveJob = 2;
constexpr double kPi = 3.14159265358979323846;

const char* FormatName(PixelFormat f) {
  switch (f) {
    case PixelFormat::LineArt: return "line art";
    case PixelFormat::Halftone: return "halftone";
    case PixelFormat::ErrorDiffusion: return "error diffusion";
    case PixelFormat::Gray4: return "grey 4";
    case PixelFormat::Gray8: return "grey 8";
    case PixelFormat::Gray16: return "grey 16";
    case PixelFormat::Color24: return "colour 24";
    case PixelFormat::Color48: return "colour 48";
  }
  return "?";
}

// The paper path is chosen in the order flatbed, duplex, back only, front; the JPEG part appears
// only for a JPEG window.
std::string Describe(const ScanWindow& w) {
  char text[320];
  std::snprintf(text, sizeof text,
                "SetWindow %s %ux%u dpi, %u px (%u bytes) x %u lines per side, origin %u,%u/%u in, %s%s%s, "
                "pages per job %u",
                FormatName(w.format), w.xres, w.yres, w.pixels, w.bytesPerLine, w.sideLines, w.raw.XStart,
                w.raw.YStart, w.unit,
                w.flatbed ? "flatbed" : w.duplex ? "duplex" : w.backOnly ? "ADF back" : "ADF front",
                w.jpeg ? ", JPEG sampling " : "", w.jpeg ? std::to_string(w.jpegSampling).c_str() : "",
                w.pagesPerJob);
  return text;
}

// A side for which no image was given: plain white paper.
std::shared_ptr<const SheetSide> BlankSide(double width, double height) {
  return std::make_shared<RasterSide>(1, 1, 1 / width, 1 / height, std::vector<uint8_t>{255, 255, 255});
}

}  // namespace

struct ScanEngine::Side {
  bool active = false;
  std::shared_ptr<const SheetSide> source;
  // Lines this side delivers; fewer than the window's lines when the paper runs out first.
  uint32_t lines = 0;
  bool shortSide = false;  // the paper ends before the window does
  bool jpeg = false;
  // Bytes the side delivers in all: lines times bytes per line, or the coded size once a JPEG side
  // is coded; pos counts the bytes already handed out.
  uint64_t total = 0;
  uint64_t pos = 0;
  // Set when the last byte has gone out or a short read signalled the end; the page is done once
  // every active side has ended.
  bool ended = false;
  bool endReported = false;  // a sense told the host where the side ended
  bool codePending = false;  // JPEG side not coded yet
  std::string prerenderKey;  // set when sides are kept for the next scan
  // Maps line and pixel to paper coordinates in inches, skew included.
  SamplingGrid grid;
  double paperLength = 0;  // inches; lines beyond it show the backing
  std::array<uint8_t, 3> backing{};
  // Turns the one line of RGB held in rgb into the window's bytes for that line.
  std::unique_ptr<LineConverter> converter;
  std::vector<uint8_t> rgb;
  // A rendered line kept when a read ends mid-line; partialPos is how much of it has gone out, and
  // nextLine is the next line to render.
  std::vector<uint8_t> partial;
  size_t partialPos = 0;
  uint32_t nextLine = 0;
  std::shared_ptr<const std::vector<uint8_t>> all;  // JPEG data or pre-rendered lines
};

struct ScanEngine::Page {
  enum class Transfer { Single, Interleaved, Alternate, Sequential };
  Sheet sheet;
  std::array<Side, 2> side;
  Transfer transfer = Transfer::Single;
  // Side read under Single transfer, 1 for a back-only window; next is the side Alternate transfer
  // tries first on the following read.
  int single = 0;
  int next = 0;
  // Lines per side in each interleaved chunk, copied from the config when the page is made.
  uint32_t chunkLines = 32;
  uint64_t interleavedPos = 0;
  // Line at which a jam or read-time multifeed stops the page, or -1 for none; faultCode and
  // faultCounter go with it.
  int64_t faultLine = -1;
  SenseCode faultCode{};
  uint32_t faultCounter = 0;
  std::optional<ScanSense> sticky;  // the page stopped with this fault
  // Clock time of the reservation, the zero point of the paper-speed timing.
  uint64_t startedAt = 0;
  double yStart = 0;  // inches
  bool completed = false;
  bool readBack = false;  // the host's own image, sent for the read-back job
};

ScanEngine::ScanEngine(ScanEngineConfig config)
    : m_config(config), m_clock(config.clock ? *config.clock : PlatformScanClock()) {
  // Interleaved offsets divide by this, so zero falls back to 32 lines.
  if (m_config.interleaveLines == 0) m_config.interleaveLines = 32;
  m_feeder.StackTestSheets(m_config.testSheets);
  // The lamp counts as switched on at construction, so LampStatus reports warming up until the
  // configured warm-up has passed.
  m_lampOnAt = m_clock.NowMicros();
}

ScanEngine::~ScanEngine() = default;

void ScanEngine::LoadSheet(Sheet sheet) {
  std::lock_guard lock(m_mutex);
  m_feeder.Add(std::move(sheet));
}

void ScanEngine::StackTestSheets(uint32_t count) {
  std::lock_guard lock(m_mutex);
  m_feeder.StackTestSheets(count);
}

void ScanEngine::ClearFeeder() {
  std::lock_guard lock(m_mutex);
  m_feeder.Clear();
}

size_t ScanEngine::SheetsInFeeder() const {
  std::lock_guard lock(m_mutex);
  return m_feeder.Count();
}

std::vector<std::string> ScanEngine::DescribeFeeder() const {
  std::lock_guard lock(m_mutex);
  return m_feeder.Describe();
}

void ScanEngine::SetFlatbedSheet(Sheet sheet) {
  std::lock_guard lock(m_mutex);
  m_flatbed = std::move(sheet);
}

void ScanEngine::SetCounterSink(std::function<void(uint32_t, uint32_t)> sink) {
  std::lock_guard lock(m_mutex);
  m_counters = std::move(sink);
}

void ScanEngine::SetDuplexTransferMode(uint8_t mode, uint16_t lines) {
  std::lock_guard lock(m_mutex);
  m_config.duplexTransferMode = mode;
  // Zero lines falls back to 32; pages already made keep the chunk size they were given.
  m_config.interleaveLines = lines ? lines : 32;
}

std::pair<uint8_t, uint16_t> ScanEngine::DuplexTransferMode() const {
  std::lock_guard lock(m_mutex);
  return {m_config.duplexTransferMode, m_config.interleaveLines};
}

void ScanEngine::SetEmptyFeederSense(bool on) {
  std::lock_guard lock(m_mutex);
  m_emptyFeederSense = on;
}

bool ScanEngine::EmptyFeederSense() const {
  std::lock_guard lock(m_mutex);
  return m_emptyFeederSense;
}

void ScanEngine::SetPrerender(bool on) {
  std::lock_guard lock(m_mutex);
  m_config.prerender = on;
  // Turning pre-rendering off also drops every kept side and JPEG stream.
  if (!on) m_prerendered.clear();
}

void ScanEngine::SetTiming(double inchesPerSecond, double bytesPerSecond) {
  std::lock_guard lock(m_mutex);
  m_config.inchesPerSecond = inchesPerSecond;
  m_config.bytesPerSecond = bytesPerSecond;
}

std::optional<ScanWindow> ScanEngine::Window() const {
  std::lock_guard lock(m_mutex);
  return m_window;
}

ScanStats ScanEngine::Stats() const {
  std::lock_guard lock(m_mutex);
  return m_stats;
}

void ScanEngine::Log(std::string line) {
  // Example: at 4096 lines the oldest 1024 go, leaving 3072 before the new line is added.
  if (m_log.size() >= kMaxLogLines) m_log.erase(m_log.begin(), m_log.begin() + kMaxLogLines / 4);
  m_log.push_back(std::move(line));
}

void ScanEngine::Count(uint32_t offset) {
  // Each event adds one to the counter at that offset through the sink, if one is set.
  if (m_counters) m_counters(offset, 1);
}

ScanSense ScanEngine::Sense(SenseCode code, uint32_t information) const {
  ScanSense s;
  s.key = code.key;
  s.asc = code.asc;
  s.ascq = code.ascq;
  s.information = information;
  return s;
}

ScanSense ScanEngine::EndOfPage(const Side& side, uint32_t information) {
  // Besides the code, the sense carries pixels per line, the side's lines, its byte total, bytes
  // per line and the window's composition mask; a JPEG side also names the restart interval.
  ScanSense s = Sense(kSenseEndOfPage, information);
  s.valueA = m_window->pixels;
  s.valueB = side.lines;
  s.valueC = static_cast<uint32_t>(side.total);
  s.bytesPerLine = m_window->bytesPerLine;
  s.modeWord = m_window->raw.CompositionMask;
  if (side.jpeg) s.restartInterval = kJpegRestartInterval;
  if (m_page && m_page->readBack) {
    // The image the host sent, as its information page described it.
    s.valueA = m_readBack.width;
    // Bytes per line derived from total and height, e.g. 3,000,000 bytes over 1000 lines gives
    // 3000; a zero height gives 0.
    s.bytesPerLine = m_readBack.height ? m_readBack.bytes / m_readBack.height : 0;
    s.modeWord = m_readBack.mode;
  }
  ++m_stats.endOfPageSenses;
  return s;
}

CommandOutcome ScanEngine::SetWindow(std::span<const uint8_t> bytes, bool firstGeneration) {
  std::lock_guard lock(m_mutex);
  ScanWindow w;
  const WindowError e = firstGeneration ? ParseFirstGenerationWindow(bytes, w) : ParseWindow(bytes, w);
  // A rejected window leaves the one in force untouched.
  if (e != WindowError::None) {
    Log("SetWindow rejected (error " + std::to_string(static_cast<int>(e)) + ")");
    return {true, Sense(kSenseInvalidField)};
  }
  m_window = w;
  // A new window restarts the background raster alternation with the front side.
  m_rasterNext = 0;
  Log(Describe(w));
  return {};
}

CommandOutcome ScanEngine::ReserveUnit(uint8_t control) {
  std::lock_guard lock(m_mutex);
  if (control == kReserveJob) {
    // The log is cleared only when a job begins from no job, so repeated job reservations within
    // one job keep its history.
    if (!m_jobActive) {
      m_log.clear();
      if (m_window) Log(Describe(*m_window) + " (in force)");
    }
    // A job reservation starts a new job: a page still reserved belongs to
    // a job nobody finished (its host went away in the middle of the page),
    // and the scanner ejects that sheet rather than hand its rest to the
    // new job as a page of its own.
    if (m_page) {
      Log("ReserveUnit job: the page of an unfinished job is released");
      EndPage();
    }
    // Read-back state is dropped only for a fresh job; a repeated job reservation keeps image
    // information already sent.
    if (!m_jobActive) m_readBack = ReadBack{};
    m_jobActive = true;
    // The pages-per-job limit counts sheets from here.
    m_jobSheets = 0;
    Log("ReserveUnit job");
    return {};
  }
  // Any other control value reserves a scanned page.
  if (control == kReserveReadBack) return StartReadBackPage();
  return StartPage();
}

// The read-back page: the image the host sent, byte for byte; its end is
// reported with the end-of-page sense.
CommandOutcome ScanEngine::StartReadBackPage() {
  // Needs both a window, which EndOfPage reads, and the image information sent through Send.
  if (!m_window || !m_readBack.info) {
    Log(std::string("ReserveUnit read-back refused: ") + (m_window ? "no image information" : "no window"));
    return {true, Sense(kSenseSequence)};
  }
  // A second reservation of an unread read-back page is accepted without change; any finished or
  // other page is released first.
  if (m_page && m_page->readBack && !m_pageDone) return {};  // already reserved
  if (m_page) EndPage();
  auto page = std::make_unique<Page>();
  page->sheet.name = "read-back image";
  page->readBack = true;
  page->startedAt = m_clock.NowMicros();
  Side& side = page->side[0];
  side.active = true;
  side.lines = m_readBack.height;
  side.shortSide = true;  // the data end with the end-of-page sense
  // The side serves the host's bytes directly, so Produce copies them and nothing is rendered.
  side.all = m_readBack.data;
  side.total = m_readBack.data->size();
  m_page = std::move(page);
  m_pageDone = false;
  m_readBack.released = false;
  Log("ReserveUnit read-back: " + std::to_string(side.total) + " bytes, " + std::to_string(m_readBack.width) + " x " +
      std::to_string(m_readBack.height));
  return {};
}

ReadOutcome ScanEngine::ReadReadBackResult(std::span<uint8_t> buffer) {
  // Answered only after the read-back unit has been released following the image information.
  if (!m_readBack.info || !m_readBack.released) return {true, 0, Sense(kSenseSequence)};
  // Four header bytes, then six 32-bit big-endian values from byte 4: width, height, byte count,
  // zero, bytes per line and mode; a smaller buffer gets the leading part.
  uint8_t page[kReadBackInfoSize] = {0, 0, 1, static_cast<uint8_t>(kReadBackInfoSize)};
  const uint32_t bpl = m_readBack.height ? m_readBack.bytes / m_readBack.height : 0;
  const uint32_t values[6] = {m_readBack.width, m_readBack.height, m_readBack.bytes, 0, bpl, m_readBack.mode};
  for (int i = 0; i < 6; ++i)
    for (int b = 0; b < 4; ++b) page[4 + i * 4 + b] = static_cast<uint8_t>(values[i] >> (24 - 8 * b));
  ReadOutcome r;
  r.bytes = std::min(buffer.size(), sizeof page);
  std::memcpy(buffer.data(), page, r.bytes);
  Log("Read read-back image information");
  return r;
}

CommandOutcome ScanEngine::StartPage() {
  if (!m_window) {
    Log("ReserveUnit page refused: no window");
    return {true, Sense(kSenseSequence)};
  }
  // A page reserved and not yet fully read stays; a completed page is released here before the
  // next sheet is taken.
  if (m_page && !m_pageDone) return {};  // already reserved
  if (m_page) EndPage();
  // A sheet fed ahead by interleaved mode 2 was already counted and partly sent; it becomes the
  // page without touching the feeder.
  if (m_fedAhead) {
    m_page = std::move(m_fedAhead);
    m_pageDone = false;
    Log("ReserveUnit page: " + m_page->sheet.name + " (fed ahead)");
    return {};
  }
  const ScanWindow& w = *m_window;

  Sheet sheet;
  if (w.flatbed) {
    // The flatbed sheet defaults to test sheet 0 once, and that sheet is reused for every later
    // flatbed page.
    if (!m_flatbed) m_flatbed = MakeTestSheet(0);
    sheet = *m_flatbed;
    Count(kCounterFlatbed);
  } else {
    // With a page limit set, the job refuses further sheets once that many have been taken,
    // answering as if the feeder were empty.
    if (m_jobActive && w.pagesPerJob && m_jobSheets >= w.pagesPerJob) {
      Log("ReserveUnit page refused: pages per job reached");
      return {true, Sense(kSenseNoPaper)};
    }
    auto taken = m_feeder.Take();
    if (!taken) {
      Log("ReserveUnit page refused: feeder empty");
      return {true, Sense(kSenseNoPaper)};
    }
    sheet = std::move(*taken);
    ++m_jobSheets;
    Count(kCounterPad);
    Count(kCounterRoller);
    Count(w.duplex ? kCounterAdfDuplex : kCounterAdfSimplex);
    if (sheet.faults.multifeed && !sheet.faults.multifeedOnRead) {
      // The sheets are in the transport: the page stays readable for a
      // host that takes the report as a message.
      Count(kCounterMultifeed);
      Log("ReserveUnit page: multifeed on " + sheet.name);
      ++m_stats.sheetsFed;
      uint32_t lines = 0;
      // The page is reserved even though the outcome carries the multifeed sense.
      m_page = MakePage(std::move(sheet), &lines);
      m_pageDone = false;
      return {true, Sense(kSenseMultifeed)};
    }
  }
  ++m_stats.sheetsFed;
  uint32_t lines = 0;
  m_page = MakePage(std::move(sheet), &lines);
  m_pageDone = false;
  Log("ReserveUnit page: " + m_page->sheet.name + ", " + std::to_string(lines) + " lines per side");
  return {};
}

// A page of the window in force for a fed sheet; `lines` are its lines per side.
std::unique_ptr<ScanEngine::Page> ScanEngine::MakePage(Sheet sheet, uint32_t* linesOut) {
  const ScanWindow& w = *m_window;
  auto page = std::make_unique<Page>();
  page->sheet = std::move(sheet);
  page->startedAt = m_clock.NowMicros();
  // Window origin in inches, e.g. a raw 600 at 1200 units per inch is 0.5 in.
  page->yStart = double(w.raw.YStart) / w.unit;
  page->chunkLines = m_config.interleaveLines;
  const uint8_t mode = m_config.duplexTransferMode;
  if (!w.duplex) {
    page->transfer = Page::Transfer::Single;
    page->single = w.backOnly ? 1 : 0;
  } else if (mode == kDuplexSequential || mode == 4 || mode == 6) {
    page->transfer = Page::Transfer::Sequential;
  } else if ((mode == kDuplexInterleaved || mode == 1 || mode == 2) && !w.jpeg) {
    page->transfer = Page::Transfer::Interleaved;
  } else {
    page->transfer = Page::Transfer::Alternate;
  }

  // How many lines the paper gives before its trailing edge (and the tail
  // the driver asked for) passes the sensor.
  uint32_t lines = w.sideLines;
  if (!w.flatbed) {
    // Trunc head and tail are in thousandths of an inch and lengthen the paper; a flatbed page
    // always gets the window's full lines.
    const double paperEnd = (m_tables.truncHead + m_tables.truncTail) / 1000.0 + page->sheet.LengthInches();
    // Example: 11 in of paper, no trunc lengths, origin 0 and 300 dpi give 3300 lines, then
    // clamped to the window; the small epsilon keeps an exact product from rounding up a line.
    const double available = std::ceil((paperEnd - page->yStart) * w.yres - 1e-9);
    lines = static_cast<uint32_t>(std::clamp<double>(available, 0, w.sideLines));
    if (page->transfer == Page::Transfer::Interleaved) {
      // The device finishes the chunk it has begun.
      const uint32_t n = page->chunkLines;
      // Example: 3300 lines in chunks of 32 round up to 3328, but never past the window's lines.
      lines = std::min<uint32_t>(w.sideLines, (lines + n - 1) / n * n);
    }
  }
  const SheetFaults& f = page->sheet.faults;
  // A jam line is taken first; a read-time multifeed replaces it only when it comes earlier.
  if (f.jamAfterLines >= 0) {
    page->faultLine = f.jamAfterLines;
    page->faultCode = kSenseJam;
    page->faultCounter = kCounterJam;
  }
  if (f.multifeed && f.multifeedOnRead && (page->faultLine < 0 || f.multifeedAfterLines < page->faultLine)) {
    page->faultLine = f.multifeedAfterLines;
    page->faultCode = kSenseMultifeed;
    page->faultCounter = kCounterMultifeed;
  }
  // Simplex prepares only the chosen side; the other stays inactive and is skipped when the page's
  // end is judged.
  for (int s = 0; s < 2; ++s)
    if (w.duplex || s == page->single) PrepareSide(*page, s, page->sheet, lines);
  *linesOut = lines;
  return page;
}

void ScanEngine::PrepareSide(Page& page, int s, const Sheet& sheet, uint32_t lines) {
  const ScanWindow& w = *m_window;
  Side& side = page.side[s];
  side.active = true;
  side.lines = lines;
  side.shortSide = lines < w.sideLines;
  side.jpeg = w.jpeg;
  side.source = s == 0 ? sheet.front : sheet.back;
  // A missing face reads as white paper.
  if (!side.source) side.source = BlankSide(sheet.WidthInches(), sheet.LengthInches());
  side.backing = s == 0 ? m_config.backingFront : m_config.backingBack;
  side.paperLength = sheet.LengthInches();

  const double sheetWidth = sheet.WidthInches();
  // The sheet is centred in the feeder, whose width is kept in 1200ths of an inch; flatbed paper
  // starts at the glass origin.
  const double left = w.flatbed ? 0 : (m_config.feederWidth1200 / 1200.0 - sheetWidth) / 2;
  const double head = w.flatbed ? 0 : m_tables.truncHead / 1000.0;
  const double angle = sheet.faults.skewDegrees * kPi / 180;
  const double c = std::cos(angle), sn = std::sin(angle);
  // Feeder position of pixel 0 of line 0, relative to the middle of the
  // paper's leading edge; the paper turns about that point.
  const double fx = double(w.raw.XStart) / w.unit + 0.5 / w.xres - (left + sheetWidth / 2);
  const double fy = double(w.raw.YStart) / w.unit + 0.5 / w.yres - head;
  SamplingGrid& g = side.grid;
  // Rotating the offset by the skew angle and adding half the width gives paper coordinates from
  // the left edge; with no skew x0 is fx plus half the width and y0 is fy. Each column then steps
  // 1/xres along the turned x axis, each row 1/yres along the turned y axis.
  g.x0 = c * fx + sn * fy + sheetWidth / 2;
  g.y0 = -sn * fx + c * fy;
  g.colDx = c / w.xres;
  g.colDy = -sn / w.xres;
  g.rowDx = sn / w.yres;
  g.rowDy = c / w.yres;
  g.footprintX = 1.0 / w.xres;
  g.footprintY = 1.0 / w.yres;

  // One line of RGB, three bytes per pixel, reused for every rendered line.
  side.rgb.resize(size_t{w.pixels} * 3);
  // JPEG input is always pixel-interleaved RGB, whatever colour layout the configuration asks for.
  const ColourLayout layout = w.jpeg ? ColourLayout::PixelRGB : m_config.colourLayout;
  side.converter = std::make_unique<LineConverter>(w, m_tables, layout);

  // Everything that shapes the side's bytes goes into the key of a side
  // kept for the next scan.
  if (m_config.prerender) {
    // The raw window bytes go in verbatim, then lines, side, layout, gamma tables, matrix, trunc
    // head, skew and length, so a change to any of these renders afresh.
    std::string key(reinterpret_cast<const char*>(&w.raw), sizeof w.raw);
    key += std::to_string(lines) + "/" + std::to_string(s) + "/" + std::to_string(int(layout));
    for (const auto& t : m_tables.gamma)
      if (t) key.append(reinterpret_cast<const char*>(t->data()), t->size());
    key += std::to_string(m_tables.lastGamma);
    if (m_tables.matrix)
      for (double v : *m_tables.matrix) key += std::to_string(v);
    key += std::to_string(m_tables.truncHead) + "/" + std::to_string(sheet.faults.skewDegrees) + "/" +
           std::to_string(sheet.faults.lengthInches);
    side.prerenderKey = std::move(key);
  }
  if (w.jpeg) {
    // The side is coded when its data is first asked for: the reservation
    // of the page answers at once, as the scanner's does.
    side.codePending = true;
    side.total = 0;
    return;
  }
  side.total = uint64_t{lines} * w.bytesPerLine;
  // Sides are rendered line by line as they are read; only a side of
  // reasonable size is kept whole for the next scan.
  constexpr uint64_t kMaxPrerenderedSide = 1ull << 30;
  if (!m_config.prerender || side.total > kMaxPrerenderedSide) return;

  // Entries are keyed by the source's address and the key; the stored shared pointer keeps that
  // source alive, so its address cannot pass to another source while the entry stays.
  const auto id = std::make_pair(side.source.get(), side.prerenderKey);
  auto it = m_prerendered.find(id);
  if (it == m_prerendered.end()) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(side.total);
    // The whole side is rendered up front; later pages with the same source and key share these
    // bytes.
    RenderLines(side, bytes->data(), 0, lines);
    it = m_prerendered.emplace(id, std::make_pair(side.source, std::move(bytes))).first;
  }
  side.all = it->second.second;
}

void ScanEngine::CodeJpegSide(Side& side) {
  side.codePending = false;
  const ScanWindow& w = *m_window;
  const uint32_t lines = side.lines;
  const QuantTables* sent = m_tables.quant ? &*m_tables.quant : nullptr;
  std::pair<const SheetSide*, std::string> id;
  // Without a prerender key the coded side is neither looked up nor kept.
  if (!side.prerenderKey.empty()) {
    id = {side.source.get(), side.prerenderKey + "/jpeg"};
    // Quantisation tables sent by the host shape the coded bytes, so they join the key; without
    // them the window quality, already in the raw window bytes, decides.
    if (sent) {
      id.second.append(reinterpret_cast<const char*>(sent->luminance.data()), 64);
      id.second.append(reinterpret_cast<const char*>(sent->chrominance.data()), 64);
    }
    const auto it = m_prerendered.find(id);
    if (it != m_prerendered.end()) {
      side.all = it->second.second;
      side.total = side.all->size();
      return;
    }
  }
  JpegSideFormat format;
  format.width = w.pixels;
  format.height = lines;
  // A Gray8 window codes one component, any other format three.
  format.components = w.format == PixelFormat::Gray8 ? 1 : 3;
  format.lumaSampling = w.jpegSampling == kJpeg420 ? 0x22 : w.jpegSampling == kJpeg422 ? 0x21 : 0x11;
  int quality = w.raw.JpegQuality;
  if (quality < 1 || quality > 100) quality = kDefaultJpegQuality;
  const QuantTables tables = m_tables.quant ? *m_tables.quant : ScaledQuantTables(quality);
  auto entropy = std::make_shared<std::vector<uint8_t>>();
  std::string error;
  // Lines come in order, as the converter needs them.
  const auto row = [&](uint32_t line, uint8_t* out) { RenderLines(side, out, line, 1); };
  // A side with no lines is not encoded; it and a failed encoding both leave empty data, so unless
  // a fault is set the first read ends the side at once with an end-of-page sense and no bytes.
  if (lines && !JpegSideEncoder::Encode(format, tables, row, *entropy, error)) {
    Log("JPEG encoding failed: " + error);
    entropy->clear();
  }
  side.all = std::move(entropy);
  side.total = side.all->size();
  if (!side.prerenderKey.empty()) m_prerendered.emplace(id, std::make_pair(side.source, side.all));
}

void ScanEngine::RenderLines(Side& side, uint8_t* out, uint32_t first, uint32_t count) {
  const ScanWindow& w = *m_window;
  // Clipping applies only when the source image is longer than the paper; samples at or beyond the
  // paper length then show the backing.
  const bool clipLength = side.paperLength < side.source->HeightInches();
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t line = first + i;
    uint8_t* rgb = side.rgb.data();
    // Backing colour first, so pixels the source does not paint keep it.
    for (uint32_t x = 0; x < w.pixels; ++x) std::memcpy(rgb + 3 * x, side.backing.data(), 3);
    side.source->RenderLine(side.grid, line, w.pixels, rgb);
    if (clipLength) {
      const SamplingGrid& g = side.grid;
      for (uint32_t x = 0; x < w.pixels; ++x)
        if (g.y0 + line * g.rowDy + x * g.colDy >= side.paperLength) std::memcpy(rgb + 3 * x, side.backing.data(), 3);
    }
    // Each converted line fills exactly bytesPerLine bytes of out.
    side.converter->Convert(rgb, out + size_t{i} * w.bytesPerLine);
  }
}

void ScanEngine::Produce(Side& side, uint8_t* out, size_t n) {
  // Cached or coded bytes are copied from pos; callers keep n within what remains of total.
  if (side.all) {
    std::memcpy(out, side.all->data() + side.pos, n);
    side.pos += n;
    return;
  }
  const size_t bpl = m_window->bytesPerLine;
  size_t done = 0;
  while (done < n) {
    if (side.partialPos < side.partial.size()) {
      const size_t take = std::min(n - done, side.partial.size() - side.partialPos);
      std::memcpy(out + done, side.partial.data() + side.partialPos, take);
      side.partialPos += take;
      done += take;
      continue;
    }
    const size_t whole = (n - done) / bpl;
    if (whole) {
      RenderLines(side, out + done, side.nextLine, static_cast<uint32_t>(whole));
      side.nextLine += static_cast<uint32_t>(whole);
      done += whole * bpl;
      continue;
    }
    side.partial.resize(bpl);
    RenderLines(side, side.partial.data(), side.nextLine++, 1);
    side.partialPos = 0;
  }
  side.pos += n;
}

ReadOutcome ScanEngine::ReadFromSide(int s, std::span<uint8_t> buffer) {
  Page& page = *m_page;
  Side& side = page.side[s];
  if (side.codePending) CodeJpegSide(side);
  const size_t want = buffer.size();
  // The read is capped at the side's remaining bytes and, when a fault line lies ahead, at that
  // line's byte offset.
  uint64_t limit = side.total - side.pos;
  bool faultAhead = false;
  if (page.faultLine >= 0 && uint64_t(page.faultLine) < side.lines) {
    // A JPEG side has no line offsets, so its fault falls at the first byte and applies only while
    // nothing has been read.
    const uint64_t at = side.jpeg ? 0 : uint64_t(page.faultLine) * m_window->bytesPerLine;
    if (at >= side.pos && at - side.pos <= limit) {
      limit = at - side.pos;
      faultAhead = true;
    }
  }
  const size_t k = static_cast<size_t>(std::min<uint64_t>(want, limit));
  Produce(side, buffer.data(), k);
  ReadOutcome r;
  r.bytes = k;
  // The fault fires only when the read wants bytes past it; kept as sticky, it answers every later
  // read. Its information is the bytes delivered in this read.
  if (faultAhead && k < want) {
    page.sticky = Sense(page.faultCode, static_cast<uint32_t>(k));
    Count(page.faultCounter);
    Log("Read image: " + std::string(page.faultCode.ascq == kSenseJam.ascq ? "jam" : "multifeed") + " after " +
        std::to_string(side.pos) + " bytes");
    r.sense = page.sticky;
    return r;
  }
  // A read asking more than the side has left ends it with an end-of-page sense carrying the bytes
  // delivered; a read landing exactly on the last byte of a full-length, non-JPEG side ends it
  // silently, while short and JPEG sides end only through a short read.
  if (k < want) {
    side.ended = true;
    r.sense = EndOfPage(side, static_cast<uint32_t>(k));
  } else if (side.pos == side.total && !side.shortSide && !side.jpeg) {
    side.ended = true;
  }
  // These sheet faults report on the read where the side ends, each overriding the one before:
  // blank beats skew, skew beats multifeed.
  if (side.ended && page.sheet.faults.multifeedAtEnd) {
    r.sense = EndOfPage(side, static_cast<uint32_t>(k));
    r.sense->asc = kSenseEndOfPageMultifeed.asc;
    r.sense->ascq = kSenseEndOfPageMultifeed.ascq;
    Count(kCounterMultifeed);
    Log("Read image: end of page with multifeed");
  }
  if (side.ended && page.sheet.faults.skewAtEnd) {
    r.sense = Sense(kSenseSkew, static_cast<uint32_t>(k));
    Log("Read image: skew at the end of the side");
  }
  if (side.ended && page.sheet.faults.blank) {
    r.sense = EndOfPage(side, static_cast<uint32_t>(k));
    r.sense->asc = kSenseBlankPage.asc;
    r.sense->ascq = kSenseBlankPage.ascq;
    Log("Read image: blank page");
  }
  return r;
}

ReadOutcome ScanEngine::ReadInterleaved(std::span<uint8_t> buffer) {
  Page& page = *m_page;
  Side& front = page.side[0];
  const uint64_t bpl = m_window->bytesPerLine;
  const uint64_t lines = front.lines;
  const uint64_t n = page.chunkLines;
  const uint64_t total = 2 * lines * bpl;
  uint64_t limit = total - page.interleavedPos;
  bool faultAhead = false;
  if (page.faultLine >= 0 && uint64_t(page.faultLine) < lines) {
    const uint64_t f = uint64_t(page.faultLine);
    const uint64_t at = f / n * 2 * n * bpl + f % n * bpl;
    if (at >= page.interleavedPos && at - page.interleavedPos <= limit) {
      limit = at - page.interleavedPos;
      faultAhead = true;
    }
  }
  const size_t want = buffer.size();
  const size_t k = static_cast<size_t>(std::min<uint64_t>(want, limit));
  ProduceInterleaved(page, buffer.data(), k);
  ReadOutcome r;
  r.bytes = k;
  if (faultAhead && k < want) {
    page.sticky = Sense(page.faultCode, static_cast<uint32_t>(k));
    Count(page.faultCounter);
    Log("Read image: fault after " + std::to_string(page.interleavedPos) + " bytes");
    r.sense = page.sticky;
    return r;
  }
  if (k < want) {
    page.side[0].ended = page.side[1].ended = true;
    r.sense = EndOfPage(front, static_cast<uint32_t>(k));
    // Mode 2 goes on with the next sheet's data in the same block; the
    // sense's transfer size tells where the page ended.
    const ScanWindow& w = *m_window;
    // Mode 2 feeds the next sheet at once unless the path is flatbed, the feeder is empty, the
    // job's page limit is reached or that sheet is a multifeed; its interleaved bytes fill the
    // rest of the buffer, so r.bytes covers both pages while the sense's information counts only
    // this page.
    if (m_config.duplexTransferMode == 2 && !w.flatbed && !m_feeder.Empty() &&
        !(m_jobActive && w.pagesPerJob && m_jobSheets >= w.pagesPerJob) && !m_feeder.Sheets().front().faults.multifeed) {
      Sheet sheet = std::move(*m_feeder.Take());
      ++m_jobSheets;
      ++m_stats.sheetsFed;
      Count(kCounterPad);
      Count(kCounterRoller);
      Count(kCounterAdfDuplex);
      uint32_t nextLines = 0;
      m_fedAhead = MakePage(std::move(sheet), &nextLines);
      r.bytes = k + ProduceInterleaved(*m_fedAhead, buffer.data() + k, want - k);
      Log("Read image: page end after " + std::to_string(k) + " bytes, the block goes on with " + m_fedAhead->sheet.name);
    }
  } else if (page.interleavedPos == total && !front.shortSide) {
    page.side[0].ended = page.side[1].ended = true;
    if (page.sheet.faults.multifeedAtEnd) r.sense = EndOfPage(front, static_cast<uint32_t>(k));
  }
  // The multifeed codes replace the end-of-page codes of whichever sense ended the page.
  if (r.sense && page.sheet.faults.multifeedAtEnd && page.side[0].ended) {
    r.sense->asc = kSenseEndOfPageMultifeed.asc;
    r.sense->ascq = kSenseEndOfPageMultifeed.ascq;
    Count(kCounterMultifeed);
    Log("Read image: end of page with multifeed");
  }
  return r;
}

// Interleaved data of a page from where it stands: up to `bytes`, no further
// than its end. Returns the bytes produced.
size_t ScanEngine::ProduceInterleaved(Page& page, uint8_t* out, size_t bytes) {
  const uint64_t bpl = m_window->bytesPerLine;
  const uint64_t lines = page.side[0].lines;
  const uint64_t n = page.chunkLines;
  // Never beyond the page, whose interleaved total is both sides' lines times bytes per line.
  const size_t k = static_cast<size_t>(std::min<uint64_t>(bytes, 2 * lines * bpl - page.interleavedPos));
  size_t done = 0;
  while (done < k) {
    const uint64_t o = page.interleavedPos;
    const uint64_t chunk = o / (2 * n * bpl);
    const uint64_t chunkLines = std::min(n, lines - chunk * n);
    const uint64_t within = o - chunk * 2 * n * bpl;
    const int s = within < chunkLines * bpl ? 0 : 1;
    const uint64_t left = s == 0 ? chunkLines * bpl - within : 2 * chunkLines * bpl - within;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(left, k - done));
    Produce(page.side[s], out + done, take);
    page.interleavedPos += take;
    done += take;
  }
  return done;
}

namespace {
// Window byte 62 bit 0: the feeder goes on with the next sheet by itself.
bool ContinuousFeeding(const ScanWindow& w) { return !w.flatbed && (w.raw.PaperFlags1 & 0x01); }
}  // namespace

ReadOutcome ScanEngine::ReadImage(std::span<uint8_t> buffer) {
  ++m_stats.imageReads;
  if (!m_page) {
    Log("Read image refused: no page reserved");
    return {true, 0, Sense(kSenseSequence)};
  }
  if (m_pageDone && !m_page->sticky && m_window && ContinuousFeeding(*m_window)) {
    // A side that filled its last read exactly ended without a report; the
    // host learns of its end before the next sheet follows, or the two
    // pages would run into one.
    for (Side& side : m_page->side) {
      if (!side.active || side.endReported) continue;
      side.endReported = true;
      // Interleaved sides end together, with one report.
      if (m_page->transfer == Page::Transfer::Interleaved)
        for (Side& other : m_page->side) other.endReported = true;
      Log("Read image: end of page after a read that ended on the page's last byte");
      return {true, 0, EndOfPage(side, 0)};
    }
  }
  // Runs only once the end reports above are done: the page finished, no fault stopped it and
  // paper remains. StartPage releases the finished page and takes the sheet, and a refusal becomes
  // this read's sense.
  if (m_pageDone && !m_page->sticky && m_window && ContinuousFeeding(*m_window) && !m_feeder.Empty()) {
    // Continuous feeding: the next sheet follows without a reservation.
    Log("Read image: continuous feeding takes the next sheet");
    const CommandOutcome next = StartPage();
    if (next.sense) return {true, 0, *next.sense};
  }
  Page& page = *m_page;
  // A faulted page answers every later read with its fault and no bytes, so the information is
  // zeroed.
  if (page.sticky) {
    ScanSense s = *page.sticky;
    s.information = 0;
    return {true, 0, s};
  }
  // Reads after the page is done repeat the end-of-page sense with zero information, naming the
  // single side or else the back.
  if (m_pageDone) {
    const Side& last = page.side[page.transfer == Page::Transfer::Single ? page.single : 1];
    return {true, 0, EndOfPage(last, 0)};
  }
  ReadOutcome r;
  int s = 0;
  switch (page.transfer) {
    case Page::Transfer::Single: s = page.single; break;
    // Sequential reads the front until it ends, then the back.
    case Page::Transfer::Sequential: s = page.side[0].ended ? 1 : 0; break;
    case Page::Transfer::Alternate:
      // Alternate takes the side due next, or the other if that one has ended, and queues the
      // opposite side for the following read.
      s = page.next;
      if (page.side[s].ended) s = 1 - s;
      page.next = 1 - s;
      break;
    case Page::Transfer::Interleaved: s = -1; break;
  }
  // Sides ending in this read count as reported only if the read carried a sense; a silent end is
  // left for the continuous-feeding check to report.
  const bool endedBefore[2] = {page.side[0].ended, page.side[1].ended};
  r = s < 0 ? ReadInterleaved(buffer) : ReadFromSide(s, buffer);
  m_stats.imageBytes += r.bytes;
  if (r.sense && !page.sticky)
    for (int i = 0; i < 2; ++i)
      if (page.side[i].ended && !endedBefore[i]) page.side[i].endReported = true;

  // Inactive sides do not hold the page open, and a sticky fault keeps the page from counting as
  // complete.
  bool allEnded = true;
  for (const Side& side : page.side)
    if (side.active && !side.ended) allEnded = false;
  if (allEnded && !page.sticky) {
    m_pageDone = true;
    ++m_stats.pagesCompleted;
    Log("Read image: page complete, " + std::to_string(page.side[0].pos + page.side[1].pos) + " bytes");
  }

  // Paper speed: the data of a line exists once the line has passed the
  // sensor.  The lines are counted from the bytes delivered, not from the
  // lines rendered: a side kept from an earlier scan renders nothing, and
  // its paper moves no faster for that.  The read-back image comes from the
  // host's own data, past no sensor.
  const Side& fed = page.side[s < 0 ? 0 : s];
  double inches = 0;
  if (page.readBack) {
    inches = 0;
  } else if (fed.jpeg) {
    // Example: 5000 of 10000 coded bytes over 3300 lines at 300 dpi count as 5.5 in.
    inches = fed.total ? double(fed.pos) / double(fed.total) * fed.lines / m_window->yres : 0;
  } else {
    const uint64_t bpl = std::max<uint64_t>(1, m_window->bytesPerLine);
    uint64_t lines = 0;
    // Lines are the farther side's delivered bytes rounded up to whole lines, e.g. 250 bytes at
    // 100 per line count 3.
    for (const Side& side : page.side) lines = std::max(lines, (side.pos + bpl - 1) / bpl);
    inches = double(lines) / m_window->yres;
  }
  // The window origin's inches come before the first line, so a lower window takes longer to
  // reach.
  m_wakeAt = ReadyTime(page.yStart + inches, r.bytes);
  return r;
}

// Returns the later of two times, or 0 when neither rate is set: when the paper has carried
// paperInches since the page started, and when the bus has sent the bytes. Example: 11 in at 5
// in/s is 2.2 s after the start; 65536 bytes at 1,000,000 B/s add 65,536 µs after the later of the
// bus's last finish and this read's arrival.
uint64_t ScanEngine::ReadyTime(double paperInches, size_t bytes) {
  uint64_t at = 0;
  if (m_config.inchesPerSecond > 0 && m_page)
    at = m_page->startedAt + static_cast<uint64_t>(paperInches / m_config.inchesPerSecond * 1e6);
  if (m_config.bytesPerSecond > 0) {
    // The transfer starts when the read comes: the scanner holds the lines
    // the paper gave and sends them, and the time this engine spends drawing
    // them is no part of its bus.
    m_busFreeAt = std::max(m_busFreeAt, m_readArrivedAt) + static_cast<uint64_t>(bytes / m_config.bytesPerSecond * 1e6);
    at = std::max(at, m_busFreeAt);
  }
  return at;
}

ReadOutcome ScanEngine::ReadRaster(std::span<uint8_t> buffer) {
  if (!m_window) return {true, 0, Sense(kSenseSequence)};
  const ScanWindow& w = *m_window;
  const size_t bpl = w.bytesPerLine;
  // Every raster line is the backing colour converted for the window; one line per side is built
  // and copied over and over.
  std::vector<uint8_t> line[2];
  for (int s = 0; s < 2; ++s) {
    std::vector<uint8_t> rgb(size_t{w.pixels} * 3);
    const auto& backing = s == 0 ? m_config.backingFront : m_config.backingBack;
    for (uint32_t x = 0; x < w.pixels; ++x) std::memcpy(&rgb[3 * x], backing.data(), 3);
    line[s].resize(bpl);
    LineConverter(w, m_tables, m_config.colourLayout).Convert(rgb.data(), line[s].data());
  }
  const size_t lines = (buffer.size() + bpl - 1) / bpl;
  const bool split = w.duplex && lines >= 2 && lines % 2 == 0;
  // Otherwise the whole buffer shows one side, and successive reads alternate front and back,
  // starting with the front after SetWindow or Reset.
  const int side = m_rasterNext;
  if (!split) m_rasterNext = 1 - m_rasterNext;
  for (size_t i = 0, pos = 0; pos < buffer.size(); ++i) {
    const int s = split ? (i < lines / 2 ? 0 : 1) : side;
    const size_t take = std::min(bpl, buffer.size() - pos);
    std::memcpy(buffer.data() + pos, line[s].data(), take);
    pos += take;
  }
  Log("Read background raster " + std::to_string(buffer.size()) + " bytes" +
      (split ? " (both sides)" : side ? " (back)" : " (front)"));
  return {true, buffer.size(), std::nullopt};
}

ReadOutcome ScanEngine::Read(uint16_t dataType, std::span<uint8_t> buffer) {
  ReadOutcome r;
  uint64_t wake = 0;
  // The arrival time is taken before the lock, so time spent waiting for it does not push back the
  // modelled transfer start.
  const uint64_t arrived = m_clock.NowMicros();
  {
    std::lock_guard lock(m_mutex);
    // Cleared so only reads that set it, the image reads, cause a sleep.
    m_wakeAt = 0;
    m_readArrivedAt = arrived;
    switch (dataType) {
      case kDataImage: r = ReadImage(buffer); break;
      case kDataBackgroundRaster: r = ReadRaster(buffer); break;
      case kDataReadBackResult: r = ReadReadBackResult(buffer); break;
      case kDataDuplexTransferMode: {
        // Four header bytes, the mode, then the interleave lines big-endian.
        const uint8_t page[kDuplexTransferModePageSize] = {
            0, 0, 0, kDuplexTransferModePageSize, m_config.duplexTransferMode,
            static_cast<uint8_t>(m_config.interleaveLines >> 8), static_cast<uint8_t>(m_config.interleaveLines)};
        r.bytes = std::min(buffer.size(), sizeof page);
        std::memcpy(buffer.data(), page, r.bytes);
        Log("Read duplex transfer mode " + std::to_string(m_config.duplexTransferMode));
        break;
      }
      case kDataJpegTables: {
        // Reports the tables a JPEG scan would use: the host's if sent, else those scaled from the
        // window quality.
        int quality = m_window ? m_window->raw.JpegQuality : 0;
        if (quality < 1 || quality > 100) quality = kDefaultJpegQuality;
        const QuantTables t = m_tables.quant ? *m_tables.quant : ScaledQuantTables(quality);
        uint8_t page[kJpegTablePageSize] = {0, 0, 1, static_cast<uint8_t>(kJpegTablePageSize)};
        // Luminance from byte 4, chrominance from byte 68, 64 bytes each.
        std::memcpy(page + 4, t.luminance.data(), 64);
        std::memcpy(page + 68, t.chrominance.data(), 64);
        r.bytes = std::min(buffer.size(), sizeof page);
        std::memcpy(buffer.data(), page, r.bytes);
        break;
      }
      default: r.handled = false; break;
    }
    // A check condition still moves at least one byte on the bulk pipe.
    if (r.sense && r.bytes == 0 && !buffer.empty()) {
      buffer[0] = 0;
      r.bytes = 1;
    }
    wake = m_wakeAt;
  }
  // The sleep happens outside the lock, so other commands are not held up while the read waits for
  // its modelled time.
  if (wake) m_clock.SleepUntil(wake);
  return r;
}

CommandOutcome ScanEngine::Send(uint16_t dataType, std::span<const uint8_t> page) {
  std::lock_guard lock(m_mutex);
  bool ok = true;
  switch (dataType) {
    case kDataGamma:
      // A setter returning false yields a parameter-length sense after the case is logged.
      ok = m_tables.SetGamma(page);
      // Byte 6 of the page is logged, or -1 when the page is shorter.
      Log("Send gamma table " + std::to_string(page.size() > 6 ? page[6] : -1) + ", " + std::to_string(page.size()) + " bytes");
      break;
    case kDataMatrix:
      ok = m_tables.SetMatrix(page);
      Log("Send matrix, " + std::to_string(page.size()) + " bytes");
      break;
    case kDataJpegTables:
      ok = m_tables.SetQuant(page);
      Log("Send JPEG quantisation tables");
      break;
    case kDataTruncHead:
    case kDataTruncTail:
      ok = m_tables.SetTrunc(dataType, page);
      Log(std::string("Send trunc length ") + (dataType == kDataTruncHead ? "head " : "tail ") +
          std::to_string(dataType == kDataTruncHead ? m_tables.truncHead : m_tables.truncTail));
      break;
    case kDataImageProcessing:
      m_tables.imageProcessing.assign(page.begin(), page.end());
      Log("Send image-processing parameters, " + std::to_string(page.size()) + " bytes");
      break;
    case kDataReadBackInfo: {
      // The information needs 20 bytes: four header bytes, then mode, width, height and byte count
      // as big-endian 32-bit values. Sending it discards any earlier read-back image and its
      // release.
      if (page.size() < 20) return {true, Sense(kSenseParameterLength)};
      m_readBack = ReadBack{};
      m_readBack.info = true;
      m_readBack.mode = ReadBE32(&page[4]);
      m_readBack.width = ReadBE32(&page[8]);
      m_readBack.height = ReadBE32(&page[12]);
      m_readBack.bytes = ReadBE32(&page[16]);
      Log("Send read-back image information " + std::to_string(m_readBack.width) + " x " +
          std::to_string(m_readBack.height) + ", " + std::to_string(m_readBack.bytes) + " bytes");
      break;
    }
    case kDataImage:
      // Image data is taken only after the information page; each send appends, so the image may
      // arrive in several pieces.
      if (!m_readBack.info) return {true, Sense(kSenseSequence)};
      m_readBack.data->insert(m_readBack.data->end(), page.begin(), page.end());
      Log("Send read-back image data, " + std::to_string(page.size()) + " bytes");
      break;
    // Other data types are reported as unhandled.
    default: return {false, std::nullopt};
  }
  if (!ok) return {true, Sense(kSenseParameterLength)};
  return {};
}

void ScanEngine::EndPage() {
  if (!m_page) return;
  Log("ReleaseUnit page: " + m_page->sheet.name + (m_pageDone ? "" : " (ejected unread)"));
  m_page.reset();
  m_pageDone = false;
}

CommandOutcome ScanEngine::ReleaseUnit(uint8_t control) {
  std::lock_guard lock(m_mutex);
  if (control == kReserveReadBack && m_readBack.info) {
    // The image is done with (or withdrawn); its information stays.
    m_readBack.released = true;
    m_readBack.data = std::make_shared<std::vector<uint8_t>>();
  }
  // Any release ends the current page, read or not.
  EndPage();
  if (control == kReserveJob) {
    m_jobActive = false;
    if (m_fedAhead) Log("ReleaseUnit job: the sheet fed ahead is ejected");
    // A job release also drops a sheet fed ahead.
    m_fedAhead.reset();
    Log("ReleaseUnit job");
  }
  return {};
}

uint8_t ScanEngine::MediaStatus() const {
  std::lock_guard lock(m_mutex);
  // A sheet fed ahead counts as paper present.
  if (m_fedAhead) return 0x01;
  if (m_feeder.Empty()) return 0x00;
  return m_feeder.Sheets().front().atFeederPosition ? 0x21 : 0x01;
}

void ScanEngine::Cancel() {
  std::lock_guard lock(m_mutex);
  // Cancel drops the current page and any sheet fed ahead and ends the job; the window and tables
  // stay.
  m_fedAhead.reset();
  if (m_page) Log("Cancel");
  EndPage();
  m_jobActive = false;
}

void ScanEngine::Reset() {
  std::lock_guard lock(m_mutex);
  // Reset also forgets the window and every sent table; the feeder, the read-back state and the
  // log stay.
  m_fedAhead.reset();
  EndPage();
  m_jobActive = false;
  m_window.reset();
  m_tables.Clear();
  m_rasterNext = 0;
  Log("Reset");
}

uint8_t ScanEngine::LampStatus() const {
  std::lock_guard lock(m_mutex);
  // 1 once the warm-up time has passed since the lamp was last switched on, 2 before that.
  return m_clock.NowMicros() >= m_lampOnAt + uint64_t{m_config.lampWarmupMs} * 1000 ? 1 : 2;
}

void ScanEngine::LampOn() {
  std::lock_guard lock(m_mutex);
  m_lampOnAt = m_clock.NowMicros();
}

std::string ScanEngine::JobReport() const {
  std::lock_guard lock(m_mutex);
  // Lists the window, which gamma tables and other tables were sent, the trunc lengths, the
  // command log and any page still being read.
  std::string out;
  out += m_window ? Describe(*m_window) + "\n" : "no window\n";
  out += "gamma tables:";
  for (int i = 0; i < 4; ++i)
    if (m_tables.gamma[i]) out += " " + std::to_string(i);
  out += m_tables.matrix ? "\nmatrix: sent\n" : "\nmatrix: none\n";
  out += m_tables.quant ? "JPEG tables: sent\n" : "JPEG tables: none\n";
  out += "trunc head " + std::to_string(m_tables.truncHead) + ", tail " + std::to_string(m_tables.truncTail) + "\n";
  out += "commands:\n";
  for (const std::string& line : m_log) out += "  " + line + "\n";
  if (m_page && !m_pageDone) {
    out += "page in progress: " + m_page->sheet.name + ", " +
           std::to_string(m_page->side[0].pos + m_page->side[1].pos) + " bytes read\n";
  }
  return out;
}

}  // namespace px::emu::scan
