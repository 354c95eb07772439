/*
 * Adapts the inner engine m_engine to the px::emu ScanEngine interface: each command is forwarded,
 * and its optional scan sense is copied into the host's Sense by ToSense, where no sense means
 * success. Attach routes page counters to the host, SendTable and GetDuplexTransferMode adjust for
 * the two driver families, and Control parses text commands that load sheets, inject feed faults
 * and tune timing.
 */
#include "emulator/scan/Px480nScanEngine.h"

#include "emulator/scan/TestPageSide.h"

#include <charconv>
#include <cstdlib>

namespace px::emu::scan {
namespace {

// The vendor fields carry the extra values in a fixed order: values A to C, then restart interval,
// bytes per line and mode word.
px::emu::Outcome ToSense(const std::optional<ScanSense>& s) {
  if (!s) return std::nullopt;
  px::emu::Sense out;
  out.key = s->key;
  out.asc = s->asc;
  out.ascq = s->ascq;
  out.information = s->information;
  out.vendorA = s->valueA;
  out.vendorB = s->valueB;
  out.vendorC = s->valueC;
  out.vendorD = s->restartInterval;
  out.vendorE = s->bytesPerLine;
  out.vendorF = s->modeWord;
  return out;
}

// Any offset not listed counts as kPad.
Counter CounterAt(uint32_t offset) {
  switch (offset) {
    case kCounterAdfSimplex: return Counter::kAdfSimplex;
    case kCounterAdfDuplex: return Counter::kAdfDuplex;
    case kCounterFlatbed: return Counter::kFlatbed;
    case kCounterRoller: return Counter::kRoller;
    case kCounterMultifeed: return Counter::kMultifeed;
    case kCounterJam: return Counter::kJam;
    default: return Counter::kPad;
  }
}

// Succeeds only when text is non-empty and strtod consumed all of it, so "1.5x" and "" are
// rejected.
bool ParseDouble(const std::string& text, double& value) {
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return !text.empty() && end && *end == 0;
}

// Rejects signs, trailing characters and values beyond uint32_t, for which from_chars reports an
// error.
bool ParseUnsigned(const std::string& text, uint32_t& value) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// "key=value" options of load-sheet.
bool ApplyOption(const std::string& option, SheetFaults& faults, double& dpi, std::string& error) {
  // Without '=' the whole option is the key and the value is empty; flag keys accept only that
  // form, so "blank=1" is an error. Skew must lie strictly between -45 and 45, length above 0, dpi
  // within 10..4800; "multifeed-read=120" sets both multifeed flags and a count of 120.
  const auto eq = option.find('=');
  const std::string key = option.substr(0, eq), value = eq == std::string::npos ? "" : option.substr(eq + 1);
  uint32_t n = 0;
  double d = 0;
  if (key == "multifeed" && value.empty()) {
    faults.multifeed = true;
  } else if (key == "blank" && value.empty()) {
    faults.blank = true;
  } else if (key == "multifeed-end" && value.empty()) {
    faults.multifeedAtEnd = true;
  } else if (key == "skew-end" && value.empty()) {
    faults.skewAtEnd = true;
  } else if (key == "multifeed-read" && ParseUnsigned(value, n)) {
    faults.multifeed = faults.multifeedOnRead = true;
    faults.multifeedAfterLines = n;
  } else if (key == "jam" && ParseUnsigned(value, n)) {
    faults.jamAfterLines = n;
  } else if (key == "skew" && ParseDouble(value, d) && d > -45 && d < 45) {
    faults.skewDegrees = d;
  } else if (key == "length" && ParseDouble(value, d) && d > 0) {
    faults.lengthInches = d;
  } else if (key == "dpi" && ParseDouble(value, d) && d >= 10 && d <= 4800) {
    dpi = d;
  } else {
    error = "bad option: " + option + "\n";
    return false;
  }
  return true;
}

}  // namespace

Px480nScanEngine::Px480nScanEngine(ScanEngineConfig config) : m_engine(config) {}

void Px480nScanEngine::Attach(ScanHost* host) {
  m_host = host;
  // The sink checks m_host on each count, so counts are dropped while no host is attached.
  m_engine.SetCounterSink([this](uint32_t offset, uint32_t n) {
    if (m_host) m_host->CountPage(CounterAt(offset), n);
  });
}

Outcome Px480nScanEngine::SetWindow(std::span<const uint8_t> window, const CommandOrigin& origin) {
  return ToSense(m_engine.SetWindow(window, origin.framing == Framing::kFirst).sense);
}

Outcome Px480nScanEngine::Reserve(uint8_t control, const CommandOrigin&) {
  return ToSense(m_engine.ReserveUnit(control).sense);
}

Outcome Px480nScanEngine::Release(uint8_t control, const CommandOrigin&) {
  return ToSense(m_engine.ReleaseUnit(control).sense);
}

// The first generation reserves the unit and then starts the page with Scan;
// the page is already fed by then.
Outcome Px480nScanEngine::StartScan(const CommandOrigin&) { return ToSense(m_engine.ReserveUnit(0).sense); }

MediaAnswer Px480nScanEngine::MediaCheck(const CommandOrigin&) {
  MediaAnswer a;
  a.adfStatus = m_engine.MediaStatus();
  // When bit 0 of the media status is clear and empty-feeder sense is enabled, a no-paper sense is
  // returned as pending alongside the status.
  if (!(a.adfStatus & 0x01) && m_engine.EmptyFeederSense()) {
    px::emu::Sense s;
    s.key = kSenseNoPaper.key;
    s.asc = kSenseNoPaper.asc;
    s.ascq = kSenseNoPaper.ascq;
    a.pending = s;
  }
  return a;
}

ReadAnswer Px480nScanEngine::Read(uint16_t dataType, std::span<uint8_t> buffer, const CommandOrigin&) {
  const ReadOutcome r = m_engine.Read(dataType, buffer);
  // Data types the inner engine does not handle report zero bytes with an invalid-field sense.
  if (!r.handled) {
    px::emu::Sense s;
    s.key = kSenseInvalidField.key;
    s.asc = 0x24;  // invalid field in the command block
    return {0, s};
  }
  return {r.bytes, ToSense(r.sense)};
}

bool Px480nScanEngine::ServesRead(uint16_t dataType) const {
  return dataType == kDataImage || dataType == kDataBackgroundRaster || dataType == kDataJpegTables ||
         dataType == kDataReadBackResult;
}

Outcome Px480nScanEngine::SendTable(uint16_t dataType, uint16_t qualifier, std::span<const uint8_t> page,
                                    const CommandOrigin& origin) {
  // lldcore's first command generation sends a bare gamma table and names
  // its channel in the qualifier; the New page carries it in its header.
  constexpr size_t kGammaHeader = 8;
  if (origin.framing == Framing::kFirst && origin.controlId == 0 && dataType == kDataGamma) {
    // Wraps the bare table in a zeroed 8-byte header with the qualifier at byte 6, which
    // DeviceTables::SetGamma masks with 0x03 to pick the table.
    std::vector<uint8_t> framed(kGammaHeader, 0);
    framed[6] = static_cast<uint8_t>(qualifier);
    framed.insert(framed.end(), page.begin(), page.end());
    return ToSense(m_engine.Send(dataType, framed).sense);
  }
  // Pages the scan does not use (calibration, image information) are taken
  // and kept out of the picture.
  return ToSense(m_engine.Send(dataType, page).sense);
}

px::emu::DuplexTransferMode Px480nScanEngine::GetDuplexTransferMode() const {
  const auto [mode, lines] = m_engine.DuplexTransferMode();
  // JPEG sides travel one side per read: a classic driver's JPEG duplex
  // window (1/300 inch) learns it as mode 7.  lldcore's windows keep the
  // configured answer.
  const auto window = m_engine.Window();
  // Only a JPEG duplex window with a unit of 300 is overridden; the line count is kept either way.
  if (window && window->jpeg && window->duplex && window->unit == 300) return {7, lines};
  return {mode, lines};
}

void Px480nScanEngine::SetDuplexTransferMode(const px::emu::DuplexTransferMode& mode) {
  m_engine.SetDuplexTransferMode(mode.mode, mode.lines);
}

void Px480nScanEngine::Cancel() { m_engine.Cancel(); }
void Px480nScanEngine::Reset() { m_engine.Reset(); }

// Returns false only for an unknown verb, leaving out untouched; a known verb writes its reply,
// usage text on bad arguments and often empty on success, to out when out is non-null.
bool Px480nScanEngine::Control(const std::string& verb, const std::vector<std::string>& args, std::string* out) {
  std::string text;
  // Accepts exactly one argument, on or off; otherwise puts the usage line in text and leaves
  // value unchanged.
  auto onOff = [&](bool& value) {
    if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) {
      text = verb + " on|off\n";
      return false;
    }
    value = args[0] == "on";
    return true;
  };
  if (verb == "sheets") {
    const auto lines = m_engine.DescribeFeeder();
    text = std::to_string(lines.size()) + " sheet(s) in the feeder\n";
    for (const auto& l : lines) text += "  " + l + "\n";
  } else if (verb == "load-sheet") {
    if (args.empty()) {
      text = "load-sheet FRONT [BACK] [options]\n";
    } else {
      Sheet sheet;
      double dpi = 300;
      size_t i = 1;
      std::vector<std::string> files = {args[0]};
      // A second argument is the back image unless it contains '=' or is a bare flag, so
      // "load-sheet a.png blank" loads a one-sided sheet with the blank fault.
      if (args.size() > 1 && args[1].find('=') == std::string::npos && args[1] != "multifeed" &&
          args[1] != "blank" && args[1] != "multifeed-end" && args[1] != "skew-end" &&
          args[1] != "at-feeder") {
        files.push_back(args[i++]);
      }
      bool ok = true;
      // Parsing stops at the first bad option; since all options are read before any file, a dpi
      // option applies to every file wherever it appears.
      for (; i < args.size() && ok; ++i) {
        if (args[i] == "at-feeder") {
          sheet.atFeederPosition = true;
        } else {
          ok = ApplyOption(args[i], sheet.faults, dpi, text);
        }
      }
      if (ok && files[0] == "test") {
        // Test sheets loaded here are numbered 1001, 1002 and so on, one more for each.
        const Sheet test = MakeTestSheet(1000 + ++m_loadedSheets);
        sheet.name = test.name;
        sheet.front = test.front;
        sheet.back = test.back;
      } else if (ok) {
        for (size_t f = 0; f < files.size() && ok; ++f) {
          // A failed load appends its error and ends the loop, and the sheet is not loaded.
          LoadResult r = LoadSideImage(files[f], dpi);
          if (!r.side) {
            text += r.error + "\n";
            ok = false;
          }
          (f == 0 ? sheet.front : sheet.back) = r.side;
        }
        sheet.name = files[0] + (files.size() > 1 ? " / " + files[1] : "");
      }
      if (ok) {
        text += "loaded " + sheet.name + "\n";
        m_engine.LoadSheet(std::move(sheet));
      }
    }
  } else if (verb == "stack-sheets") {
    uint32_t n = 0;
    bool same = false, a4 = false, known = true;
    // Every argument after the count must be same or a4, in any order.
    for (size_t i = 1; i < args.size(); ++i) {
      same = same || args[i] == "same";
      a4 = a4 || args[i] == "a4";
      known = known && (args[i] == "same" || args[i] == "a4");
    }
    // Counts above 10000 are refused; the feeder is emptied before the new stack is loaded.
    if (!args.empty() && known && ParseUnsigned(args[0], n) && n <= 10000) {
      auto testSheet = [&](uint32_t number) {
        if (!a4) return MakeTestSheet(number);
        Sheet sheet;
        sheet.name = "test page " + std::to_string(number) + " (A4)";
        sheet.front = std::make_shared<TestPageSide>(number, false, TestPageSide::kA4Width, TestPageSide::kA4Height);
        sheet.back = std::make_shared<TestPageSide>(number, true, TestPageSide::kA4Width, TestPageSide::kA4Height);
        return sheet;
      };
      m_engine.ClearFeeder();
      // Copies of one sheet share its sides, so a pre-rendered side serves
      // every page (benchmarks of the driver).
      const Sheet first = testSheet(1);
      // Sheet 1 is the prepared first sheet; with same, every later copy is it too, otherwise each
      // gets its own number.
      for (uint32_t i = 1; i <= n; ++i) m_engine.LoadSheet(same || i == 1 ? first : testSheet(i));
      text = std::to_string(n) + " test sheet(s) in the feeder\n";
    } else {
      text = "stack-sheets N [same] [a4]\n";
    }
  } else if (verb == "clear-feeder") {
    m_engine.ClearFeeder();
    text = "feeder empty\n";
  } else if (verb == "job") {
    text = m_engine.JobReport();
  } else if (verb == "duplex-mode") {
    uint32_t mode = 0, lines = 32;
    if (!args.empty() && ParseUnsigned(args[0], mode) && mode <= 7 &&
        (args.size() < 2 || (ParseUnsigned(args[1], lines) && lines > 0 && lines < 65536))) {
      m_engine.SetDuplexTransferMode(static_cast<uint8_t>(mode), static_cast<uint16_t>(lines));
      text = "duplex transfer mode " + std::to_string(mode) + ", " + std::to_string(lines) + " lines\n";
    } else {
      text = "duplex-mode 0..7 [LINES]\n";
    }
  } else if (verb == "scan-timing") {
    double ips = 0, bps = 0;
    // off sets both rates to 0; two numbers give inches per second and bytes per second, each at
    // least 0.
    if (args.size() == 1 && args[0] == "off") {
      m_engine.SetTiming(0, 0);
    } else if (args.size() == 1 && args[0] == "realistic") {
      m_engine.SetTiming(kRealisticInchesPerSecond, kRealisticBytesPerSecond);
    } else if (args.size() == 2 && ParseDouble(args[0], ips) && ParseDouble(args[1], bps) && ips >= 0 && bps >= 0) {
      m_engine.SetTiming(ips, bps);
    } else {
      text = "scan-timing off|realistic|INCH_PER_S BYTE_PER_S\n";
    }
  } else if (verb == "prerender") {
    bool on = false;
    if (onOff(on)) m_engine.SetPrerender(on);
  } else if (verb == "empty-feeder-sense") {
    bool on = false;
    if (onOff(on)) m_engine.SetEmptyFeederSense(on);
  } else {
    return false;
  }
  if (out) *out = text;
  return true;
}

void InstallScanEngine() {
  // Each call of the factory builds a fresh engine with no constructor arguments.
  SetScanEngineFactory([]() -> std::unique_ptr<px::emu::ScanEngine> { return std::make_unique<Px480nScanEngine>(); });
}

}  // namespace px::emu::scan
