/*
 * Drives lldcore against the emulated scanner: SettingsDocument edits the supported-settings
 * document with libxml2 for SET_CURRENT, and EmulatedScanner sends the Control calls and Read
 * calls a client would. Assemble turns the blocks that ReadJob collects into pages and sides.
 * DecodeJpeg, FindMark and BackgroundFill check those sides against the test sheet and the
 * device's background. EmulatedScanner owns the bus and every unit plugged into it, and the handle
 * that Open answers is what Lock, Configure, Status and Read take. CommandName gives names to the
 * records in a device's command log.
 */
#include "ScanTestSupport.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <cstring>

#include "lldcore/LLDApi.h"
#include "lldcore/LLDControlCodes.h"
#include "SettingsNodes.h"
#include "SettingsTestSupport.h"
#include "emulator/scan/DeviceTables.h"
#include "emulator/scan/TestPageSide.h"
#include "platform/textconv.h"
#include "px_test_jpeg.h"

namespace scantest {
namespace {

using pxscan::Select;

// Makes `value` the current choice of every Enum setting the path selects.
void Choose(xmlDoc* doc, xmlNode* from, const std::string& path, const std::string& value) {
  // An empty selection fails the test, and the ASSERT macros return from this void function at the
  // first failure, leaving the remaining settings unchanged.
  const std::vector<xmlNode*> settings = Select(doc, from, path);
  ASSERT_FALSE(settings.empty()) << path;
  for (xmlNode* setting : settings) {
    ASSERT_TRUE(pxscan::ChooseEnumValue(doc, setting, value)) << path << " = " << value;
  }
}

// Unlike Choose, a path that selects nothing leaves the document unchanged and fails nothing.
void SetNumber(xmlDoc* doc, xmlNode* from, const std::string& path, int value) {
  for (xmlNode* n : Select(doc, from, path)) xmlNodeSetContent(n, BAD_CAST std::to_string(value).c_str());
}

// An empty block counts as opcode 0, so in the first framing it reads as "TestUnitReady" and
// otherwise as "0x00".
std::string CommandName(const px::emu::CommandRecord& r) {
  const uint8_t op = r.block.empty() ? 0 : r.block[0];
  char hex[16];
  auto type = [&] {
    std::snprintf(hex, sizeof hex, " 0x%02X", r.dataType);
    return std::string(hex);
  };
  if (r.framing == px::emu::Framing::kFirst) {
    // The first generation's 10-byte blocks: the control byte of a
    // reservation is byte 5.
    const std::string control = std::to_string(r.block.size() > 5 ? r.block[5] : 0);
    // An opcode this switch does not know falls through to the second switch, so the second
    // generation's names still apply to first-framing records.
    switch (op) {
      case 0x00: return "TestUnitReady";
      case 0x03: return "RequestSense";
      case 0x08: return "MediaCheck";
      case 0x16: return "ReserveUnit " + control;
      case 0x17: return "ReleaseUnit " + control;
      case 0x1B: return "Scan";
      case 0x24: return "SetWindow";
      case 0x28: return "Read" + type();
      case 0x2A: return "Send" + type();
      default: break;
    }
  }
  switch (op) {
    case 0xA8: return "Read" + type();
    case 0xAA: return "Send" + type();
    case 0xE2: return "Inquiry";
    case 0xE3: return "RequestSense";
    case 0xE4: return "SetWindow";
    // In the second generation's blocks the reservation's control byte is byte 11, and it reads as
    // 0 when the block is shorter.
    case 0xE6: return "ReserveUnit " + std::to_string(r.block.size() > 11 ? r.block[11] : 0);
    case 0xE7: return "ReleaseUnit " + std::to_string(r.block.size() > 11 ? r.block[11] : 0);
    case 0xE8: return "MediaCheck";
    case 0xFF: return "Reset";
    default: break;
  }
  // An unknown opcode is named by its hex value alone, e.g. "0x5A".
  std::snprintf(hex, sizeof hex, "0x%02X", op);
  return hex;
}

}  // namespace

std::wstring SettingsDocument(const ScanSetup& setup) {
  const std::string xml = px::WideToUtf8(settings_test::SupportedSettings());
  // EXPECT rather than ASSERT because this function returns a value, so a parse failure gives an
  // empty document.
  xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8", XML_PARSE_NONET);
  EXPECT_NE(doc, nullptr);
  if (doc == nullptr) return {};
  // at(0) throws when the document has no ADF source.
  xmlNode* adf = Select(doc, nullptr, "//Item[@Name='DocumentSource'][@ID='ADF']").at(0);
  Choose(doc, adf, "./LengthDetection", setup.lengthDetection ? "On" : "Off");
  Choose(doc, adf, "./OperatingModes", setup.continuous ? "Continuous" : "Single");
  // The Front source is always set, Back only for duplex, and any other type is cleared; within
  // each source only the stream whose Type equals the mode stays set.
  for (xmlNode* image : Select(doc, adf, ".//Item[@Name='ImageSource']")) {
    const std::string type = pxscan::Attr(image, "Type");
    pxscan::SetFlag(image, "IsSet", type == "Front" || (setup.duplex && type == "Back"));
    for (xmlNode* stream : Select(doc, image, ".//Item[@Name='Stream']")) {
      pxscan::SetFlag(stream, "IsSet", pxscan::Attr(stream, "Type") == setup.mode);
      Choose(doc, stream, "./Resolutions", std::to_string(setup.dpi));
      SetNumber(doc, stream, "./Frame/Left", setup.left);
      SetNumber(doc, stream, "./Frame/Width", setup.width);
      SetNumber(doc, stream, "./Frame/Length", setup.length);
      // A negative ratio keeps the document's own default.
      if (setup.compressionRatio >= 0) {
        SetNumber(doc, stream, "./Format/CompressionRatio/Range/Value", setup.compressionRatio);
      }
      // Choose would fail the test on a stream that has no JPEGTransfer, so streams without one
      // are skipped.
      if (!Select(doc, stream, "./Format/JPEGTransfer").empty()) {
        Choose(doc, stream, "./Format/JPEGTransfer", setup.jpeg ? "On" : "Off");
      }
    }
  }
  xmlChar* out = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(doc, &out, &size, "UTF-8");
  std::string text(reinterpret_cast<const char*>(out), size);
  xmlFree(out);
  xmlFreeDoc(doc);
  // The declaration names the encoding the text no longer has.
  const size_t declEnd = text.find("?>");
  // The declaration is removed only when the text starts with one.
  if (text.compare(0, 5, "<?xml") == 0 && declEnd != std::string::npos) text.erase(0, declEnd + 2);
  return px::Utf8ToWide(text);
}

// A plain text search: an opening tag with attributes does not match, and nested elements of the
// same name end at the first closing tag. For example, "<Side>Back</Side>" gives "Back".
std::wstring Element(const std::wstring& doc, const std::wstring& name) {
  const std::wstring open = L"<" + name + L">";
  const size_t b = doc.find(open);
  if (b == std::wstring::npos) return {};
  const size_t e = doc.find(L"</" + name + L">", b);
  if (e == std::wstring::npos) return {};
  return doc.substr(b + open.size(), e - b - open.size());
}

// There is always one open page, and blocks after the first failed one are ignored.
std::vector<Page> Assemble(const std::vector<Block>& blocks, uint32_t lineBytes, uint32_t interleaveLines) {
  std::vector<Page> pages(1);
  // Finds the side by name or appends it, so the sides keep the order in which they first
  // appeared. Appending may move the vector, so a reference from an earlier call can go stale.
  auto sideOf = [&](Page& page, const std::wstring& name) -> SideImage& {
    for (SideImage& s : page.sides)
      if (s.side == name) return s;
    page.sides.push_back(SideImage{name, {}, 0});
    return page.sides.back();
  };
  std::vector<uint8_t> interleaved;
  for (const Block& b : blocks) {
    if (!b.ok) break;
    Page& page = pages.back();
    const std::wstring side = Element(b.meta, L"Side");
    if (side == L"Both") {
      interleaved.insert(interleaved.end(), b.data.begin(), b.data.end());
    } else {
      SideImage& s = sideOf(page, side);
      s.bytes.insert(s.bytes.end(), b.data.begin(), b.data.end());
      ++s.blocks;
    }
    // Boundary 3 (a page) or 6 (the job) closes the page, and the next block starts a new one.
    if (b.boundary >= 3) {
      if (!interleaved.empty()) {
        const size_t chunk = size_t{lineBytes} * interleaveLines;
        // Both sides are created first, so neither reference below is invalidated by a later
        // push_back.
        sideOf(page, L"Front");
        sideOf(page, L"Back");
        SideImage& front = sideOf(page, L"Front");
        SideImage& back = sideOf(page, L"Back");
        // The buffer alternates a chunk of front with a chunk of back, and a short tail is split
        // in half. With lineBytes 100 and 32 lines a chunk is 3200 bytes, so 7000 bytes give front
        // 0–3200, back 3200–6400, then front 6400–6700 and back 6700–7000.
        for (size_t at = 0; at < interleaved.size(); at += 2 * chunk) {
          const size_t n = std::min(chunk, (interleaved.size() - at) / 2);
          front.bytes.insert(front.bytes.end(), interleaved.begin() + at, interleaved.begin() + at + n);
          back.bytes.insert(back.bytes.end(), interleaved.begin() + at + n, interleaved.begin() + at + 2 * n);
        }
        interleaved.clear();
      }
      page.boundary = b.boundary;
      pages.emplace_back();
    }
  }
  // A page the job did not finish is no page.
  if (pages.back().boundary == 0) pages.pop_back();
  return pages;
}

Decoded DecodeJpeg(const std::vector<uint8_t>& jpeg) {
  px::test::JpegImage image = px::test::DecodeJpeg(jpeg.data(), jpeg.size());
  Decoded out;
  // Decoder warnings fail the decode just as an error does, and on success error stays empty.
  out.ok = image.ok && image.warnings == 0;
  out.error = !image.ok ? image.error : image.warnings ? "decoder warnings" : "";
  out.width = image.width;
  out.height = image.height;
  out.components = image.components;
  out.pixels = std::move(image.pixels);
  return out;
}

int FindMark(const uint8_t* image, uint32_t lineBytes, uint32_t lines, int bitsPerPixel, double dpi,
             double leftInches) {
  // Pixels per line: eight per byte at 1 bit, otherwise the bytes divided by bytes per pixel, e.g.
  // 7500 bytes at 24 bits give 2500.
  const uint32_t pixels = bitsPerPixel == 1 ? lineBytes * 8 : lineBytes / (bitsPerPixel / 8);
  std::vector<uint8_t> grey(pixels);
  const double row = px::emu::scan::TestPageSide::kMarkRow;
  const double bar = px::emu::scan::TestPageSide::kMarkBar;
  // Steps one line (1/dpi inch) at a time across the mark's row ± its bar height in inches, and
  // returns the first line that decodes. It stops at the image's end.
  for (double y = row - bar; y <= row + bar; y += 1.0 / dpi) {
    const uint32_t line = static_cast<uint32_t>(y * dpi);
    if (line >= lines) break;
    const uint8_t* p = image + size_t{line} * lineBytes;
    for (uint32_t x = 0; x < pixels; ++x) {
      if (bitsPerPixel == 1) {
        // Line art is read most significant bit first, with a set bit as white.
        grey[x] = (p[x / 8] & (0x80 >> (x % 8))) ? 255 : 0;
      } else if (bitsPerPixel == 24) {
        // RGB becomes grey as the truncated mean of its three channels.
        grey[x] = static_cast<uint8_t>((p[3 * x] + p[3 * x + 1] + p[3 * x + 2]) / 3);
      } else {
        grey[x] = p[x];
      }
    }
    const int code = px::emu::scan::TestPageSide::DecodeMark(grey.data(), pixels, dpi, leftInches);
    if (code >= 0) return code;
  }
  return -1;
}

std::array<uint8_t, 2> BackgroundFill(px::emu::scan::ScanEngine& engine, uint32_t lineBytes, int bitsPerPixel) {
  std::array<uint8_t, 2> fill{};
  // One line at a time the device answers front, then back.
  for (int side = 0; side < 2; ++side) {
    std::vector<uint8_t> line(lineBytes);
    const px::emu::scan::ReadOutcome r = engine.Read(px::emu::scan::kDataBackgroundRaster, line);
    EXPECT_EQ(r.bytes, line.size());
    uint64_t sum = 0;
    for (uint8_t v : line) sum += bitsPerPixel == 1 ? uint64_t(__builtin_popcount(v)) : v;
    if (bitsPerPixel == 1) {
      // At 1 bit the sum counts set bits, so more than half of lineBytes×8 means white. With 10
      // bytes, 41 of the 80 bits give 0xFF.
      fill[side] = sum > 4 * uint64_t{lineBytes} ? 0xFF : 0x00;
    } else {
      // The truncated mean of the line's bytes.
      fill[side] = static_cast<uint8_t>(sum / lineBytes);
    }
  }
  return fill;
}

// The first scanner plugged becomes unit 0.
EmulatedScanner::EmulatedScanner(px::emu::Px480nOptions options, px::emu::scan::ScanEngineConfig config) {
  EXPECT_TRUE(m_harness.Started());
  Plug(std::move(options), config);
}

EmulatedScanner::~EmulatedScanner() = default;

size_t EmulatedScanner::Plug(px::emu::Px480nOptions options, px::emu::scan::ScanEngineConfig config) {
  Unit unit;
  // The raw engine pointer is kept before the unique_ptr is moved into the bus.
  auto engine = std::make_unique<px::emu::scan::Px480nScanEngine>(config);
  unit.engine = engine.get();
  const px::emu::testing::Scanner& scanner = m_harness.Plug(std::move(options), std::move(engine));
  unit.device = scanner.device;
  unit.path = scanner.widePath;
  m_units.push_back(std::move(unit));
  // The answer is the new unit's index into m_units.
  return m_units.size() - 1;
}

size_t EmulatedScanner::PlugAnother(const std::string& serial) {
  px::emu::Px480nOptions options;
  options.serial = serial;
  return Plug(options, {});
}

uint64_t EmulatedScanner::Open(size_t unit) {
  uint64_t handle = 0;
  SIZE_T size = sizeof(handle);
  // The path goes in as strIn, and the handle comes back in the output buffer. handle starts at 0,
  // so a failed open answers 0 and fails the expectation.
  const lldtest::ControlCall call = lldtest::CallControl(0, LLD_CC_OPEN, m_units.at(unit).path.c_str(), false,
                                                         nullptr, 0, &handle, &size);
  EXPECT_TRUE(call.ok) << call.error;
  return handle;
}

void EmulatedScanner::Close(uint64_t handle) { lldtest::CallControl(handle, LLD_CC_CLOSE); }

lldtest::ControlCall EmulatedScanner::Lock(uint64_t handle) {
  DWORD timeout = 1000;
  // The timeout is handed over as Control's input buffer.
  return lldtest::CallControl(handle, LLD_CC_LOCK, nullptr, false, &timeout, sizeof(timeout));
}

LLDError EmulatedScanner::Configure(uint64_t handle, const ScanSetup& setup) {
  const std::wstring doc = SettingsDocument(setup);
  const lldtest::ControlCall call = lldtest::CallControl(handle, LLD_CC_SET_CURRENT, doc.c_str(), false);
  // The error is LLDERR_OK when the call succeeds, otherwise the error its result document
  // reported.
  return call.ok ? LLDERR_OK : call.error;
}

DWORD EmulatedScanner::Status(uint64_t handle) {
  DWORD status = 0xFFFFFFFF;
  SIZE_T size = sizeof(status);
  // Control's own result is not checked. The answer is whatever status holds afterwards, starting
  // from 0xFFFFFFFF.
  lldtest::CallControl(handle, LLD_CC_STATUS, nullptr, false, nullptr, 0, &status, &size);
  return status;
}

Block EmulatedScanner::Read(uint64_t handle, size_t capacity) {
  Block b;
  b.data.resize(capacity);
  SIZE_T size = capacity;
  BSTR meta = nullptr;
  DWORD boundary = 0xFFFF;
  // The handle is passed back as the pointer value Read takes.
  b.ok = ::Read(reinterpret_cast<PVOID>(static_cast<uintptr_t>(handle)), b.data.data(), &size, &meta, &boundary);
  // A failed read keeps no data. On success the data is cut to the byte count Read reported.
  b.data.resize(b.ok ? size : 0);
  b.boundary = boundary;
  // The BSTR is copied, then freed here. On failure it holds the result document, which is parsed
  // for the error.
  if (meta != nullptr) b.meta.assign(meta, SysStringLen(meta));
  SysFreeString(meta);
  if (!b.ok) {
    std::wstring description;
    LLDParseResultDocument(b.meta, &b.error, &description);
  }
  return b;
}

std::vector<Block> EmulatedScanner::ReadJob(uint64_t handle, size_t capacity, size_t maxCalls) {
  std::vector<Block> blocks;
  for (size_t i = 0; i < maxCalls; ++i) {
    blocks.push_back(Read(handle, capacity));
    // The failing block, or the one with boundary 6, stays as the last element.
    if (!blocks.back().ok || blocks.back().boundary == 6) break;
  }
  return blocks;
}

std::vector<std::string> EmulatedScanner::CommandNames(size_t from) {
  std::vector<std::string> names;
  // Only unit 0's log is read, from index `from` on.
  const std::vector<px::emu::CommandRecord> log = Device().CommandLog();
  for (size_t i = from; i < log.size(); ++i) names.push_back(CommandName(log[i]));
  return names;
}

size_t EmulatedScanner::CommandCount() { return Device().CommandLog().size(); }

}  // namespace scantest
