/*
 * Turns the program's argument list into a ScanOptions, checking each value as it is read, and
 * supplies the usage text. ParseScanOptions walks the arguments once. It takes a value either from
 * "--name=value" or from the next argument. ParseNumber and ParseArea check the numbers and page
 * areas. Results go into a local copy, and *options is written only after every argument and the
 * final JPEG and line-art check pass, so a failure leaves *options as it was.
 */
#include "ScanOptions.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace pxscan {

namespace {

template <typename T>
bool ParseNumber(const std::string& text, T* value) {
  // Succeeds only if the whole text is consumed and the value fits T: "300" passes, while
  // "300dpi", "" and an out-of-range number fail, and a leading minus is refused for unsigned T.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

constexpr size_t kMinBlockSize = 16384;

struct NamedSize {
  const char* name;
  uint32_t width, length;  // thousandths of an inch
};
// Names are matched exactly and case-sensitively; "A4" is not found here, and it then fails below
// for lack of an 'x'.
constexpr NamedSize kPageSizes[] = {
    {"letter", 8500, 11000},
    {"legal", 8500, 14000},
    {"a4", 8268, 11693},
    {"a5", 5827, 8268},
};

// "letter", "a4", "8.5x11" (inches) or "210x297mm".
bool ParseArea(const std::string& text, uint32_t* width, uint32_t* length) {
  for (const NamedSize& size : kPageSizes) {
    if (text == size.name) {
      *width = size.width;
      *length = size.length;
      return true;
    }
  }
  std::string dims = text;
  // Multiplies the parsed numbers into thousandths of an inch. For "210x297mm" the unit is about
  // 39.37, so 210 becomes 8268 and 297 becomes 11693, the same as the "a4" entry.
  double unit = 1000.0;  // thousandths per inch
  // The size > 2 test keeps a bare "mm" or "in" from being cut to an empty string.
  if (dims.size() > 2 && dims.compare(dims.size() - 2, 2, "mm") == 0) {
    dims.resize(dims.size() - 2);
    unit = 1000.0 / 25.4;
  } else if (dims.size() > 2 && dims.compare(dims.size() - 2, 2, "in") == 0) {
    dims.resize(dims.size() - 2);
  }
  // Splits at the first 'x': "8.5x11" gives "8.5" and "11". A second 'x' stays in the length part,
  // where strtod stops at it and the end check rejects it.
  const size_t x = dims.find('x');
  if (x == std::string::npos) return false;
  char* end = nullptr;
  const std::string w = dims.substr(0, x), l = dims.substr(x + 1);
  const double wv = std::strtod(w.c_str(), &end);
  // The empty test is needed because strtod on "" leaves end at the terminating '\0', which would
  // otherwise pass.
  if (w.empty() || *end != '\0') return false;
  const double lv = std::strtod(l.c_str(), &end);
  if (l.empty() || *end != '\0') return false;
  // The test is written as a negation so that NaN, whose comparisons are all false, is rejected
  // along with zero, negatives, infinity and anything of 1000 inches or more. This keeps the
  // rounded result inside uint32_t.
  if (!(wv > 0 && lv > 0 && wv * unit < 1e6 && lv * unit < 1e6)) return false;
  *width = static_cast<uint32_t>(std::lround(wv * unit));
  *length = static_cast<uint32_t>(std::lround(lv * unit));
  return true;
}

}  // namespace

bool ParseScanOptions(const std::vector<std::string>& args, ScanOptions* options, std::string* error) {
  // Later options override earlier ones: "--duplex --simplex" ends as simplex.
  ScanOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    std::string value;
    bool hasInline = false;
    // Only arguments starting with "--" are split at '='. "-r=300" stays whole and is reported as
    // an unknown option.
    if (a.rfind("--", 0) == 0) {
      const size_t eq = a.find('=');
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
        a.resize(eq);
        hasInline = true;
      }
    }
    // An inline value is used even when empty, so "--output=" reaches the empty check. Otherwise
    // the next argument is taken as the value, even one starting with '-', and i advances so the
    // loop skips it.
    auto next = [&]() -> bool {
      if (hasInline) return true;
      if (i + 1 >= args.size()) {
        *error = a + " needs a value";
        return false;
      }
      value = args[++i];
      return true;
    };
    auto bad = [&](const char* what) {
      *error = "bad " + std::string(what) + " \"" + value + "\"";
      return false;
    };
    if (a == "-h" || a == "--help") {
      o.help = true;
    } else if (a == "-r" || a == "--resolution") {
      if (!next()) return false;
      if (!ParseNumber(value, &o.resolution) || o.resolution == 0) return bad("resolution");
    } else if (a == "-m" || a == "--mode") {
      if (!next()) return false;
      if (value == "colour" || value == "color") {
        o.mode = ColourMode::Colour;
      } else if (value == "grey" || value == "gray") {
        o.mode = ColourMode::Grey;
      } else if (value == "lineart" || value == "line-art" || value == "bw") {
        o.mode = ColourMode::LineArt;
      } else {
        return bad("mode (colour, grey or lineart)");
      }
    } else if (a == "-d" || a == "--duplex") {
      o.duplex = true;
    } else if (a == "--simplex") {
      o.duplex = false;
    } else if (a == "-j" || a == "--jpeg") {
      o.jpeg = true;
    } else if (a == "--png") {
      o.jpeg = false;
    } else if (a == "-a" || a == "--area") {
      if (!next()) return false;
      if (!ParseArea(value, &o.areaWidth, &o.areaLength)) return bad("area");
    } else if (a == "-o" || a == "--output") {
      if (!next()) return false;
      if (value.empty()) return bad("output folder");
      o.outputFolder = value;
    } else if (a == "--block-size") {
      if (!next()) return false;
      // Every Read must hold at least one line: 16 KiB is a colour line
      // across the feeder's full width at its highest resolution.
      if (!ParseNumber(value, &o.blockSize) || o.blockSize < kMinBlockSize || o.blockSize > (size_t(1) << 30)) {
        return bad("block size (16384 bytes at least)");
      }
    } else if (a == "--lock-timeout") {
      if (!next()) return false;
      if (!ParseNumber(value, &o.lockTimeoutMs)) return bad("lock time-out");
    } else if (a == "--device") {
      if (!next()) return false;
      if (!ParseNumber(value, &o.deviceIndex)) return bad("device index");
    } else if (a == "--driver") {
      if (!next()) return false;
      if (value == "halinproc") {
        o.driver = ScanDriver::HalInProc;
      } else if (value == "lldcore") {
        o.driver = ScanDriver::LLDCore;
      } else if (value == "classic") {
        o.driver = ScanDriver::Classic;
      } else {
        return bad("driver (halinproc, lldcore or classic)");
      }
    } else if (a == "--pages") {
      if (!next()) return false;
      // Zero is refused because a pages value of 0 in ScanOptions means every sheet.
      if (!ParseNumber(value, &o.pages) || o.pages == 0) return bad("page count");
      // The driver is told, so that it feeds no sheet past the last one.
      o.sheetPerJob = true;
    } else if (a == "--lld") {
      if (!next()) return false;
      o.lld = value;
    } else if (a == "-q" || a == "--quiet") {
      o.quiet = true;
    } else {
      *error = "unknown option \"" + args[i] + "\"";
      return false;
    }
  }
  // Checked after the loop so order does not matter: "-j -m lineart" and "-m lineart -j" both
  // fail, while a later "--png" clears jpeg and lets the pair pass.
  if (o.jpeg && o.mode == ColourMode::LineArt) {
    *error = "JPEG is for colour and grey scans; line art is saved as PNG";
    return false;
  }
  *options = o;
  return true;
}

std::string ScanUsage() {
  // Some defaults stated here, such as 524288 bytes and 10000 ms, are ScanOptions' initialisers,
  // and the 16384 minimum is kMinBlockSize. The text must change along with them.
  return "Usage: px480n-scan [OPTIONS]\n"
         "Scans every sheet in the PX480n's feeder and writes each side as an image file:\n"
         "PNG for raw images, the scanner's own JPEG stream with --jpeg.  By default it\n"
         "scans as applications do, through the in-process scanner object and the\n"
         "scanner host service; --driver lldcore drives the low-level driver directly,\n"
         "--driver classic the classic driver's C interface (libPX480n.so).\n"
         "\n"
         "  -r, --resolution DPI   200, 300 or 600 (default 200)\n"
         "  -m, --mode MODE        colour, grey or lineart (default colour)\n"
         "  -d, --duplex           scan both sides of each sheet (--simplex: front only)\n"
         "  -j, --jpeg             let the scanner compress colour and grey pages (--png: raw)\n"
         "  -a, --area SIZE        letter, legal, a4, a5, WxL in inches (8.5x11) or\n"
         "                         millimetres (210x297mm); default: the driver's frame\n"
         "  -o, --output FOLDER    where the images go (default ./scans)\n"
         "      --pages N          stop after N sheets, leaving the rest in the feeder\n"
         "      --driver DRIVER    halinproc (default: the host service), lldcore or\n"
         "                         classic\n"
         "      --block-size N     bytes asked for per block, 16384 or more (default 524288)\n"
         "      --lock-timeout MS  how long in all to wait for a scanner in use before\n"
         "                         saying so (default 10000); the classic driver waits\n"
         "                         its own 10 s whatever this says\n"
         "      --device N         the scanner's index: its installed host with halinproc,\n"
         "                         its place in the driver's device list (default 0)\n"
         "      --lld FILE         lldcore's library for --driver lldcore (default: beside\n"
         "                         this program)\n"
         "  -q, --quiet            no progress lines, only the summary\n"
         "  -h, --help             this text\n"
         "\n"
         "Files are named page-NNNN-front.png, page-NNNN-back.png (or .jpg).  Pages\n"
         "already in the folder are kept: a scan numbers its pages on after the highest\n"
         "page there (and after those another scan into the folder takes meanwhile).\n"
         "Exit codes: 0 done; 1 the scan failed (pages finished before are kept);\n"
         "2 bad command line; 3 no scanner, or it cannot be opened or locked;\n"
         "4 the driver cannot be loaded or refused the settings; 5 an image cannot be\n"
         "written; 130 interrupted.  A lamp still warming up is waited for.\n";
}

}  // namespace pxscan
