// Every page kind the launcher writes, through the whole stack in real
// processes: each file decoded (libpng, libjpeg) and held against the sheet
// side it was scanned from, by the test sheet's mark (its number and side)
// and, in colour, by the side's own colours (the title bar beside the mark
// is blue on the front and red on the back, so a page in the wrong colour
// order, or another side's page, shows).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ProcessChain.h"
#include "emulator/scan/TestPageSide.h"
#include "px_test.h"
#include "px_test_jpeg.h"
#include "px_test_png.h"

namespace {

namespace fs = std::filesystem;
using chain::Slurp;
using px::emu::scan::TestPageSide;

const fs::path kBin = fs::path(PX480N_LAUNCHER).parent_path();
constexpr double kDpi = 200;

// A page file decoded to 8 bits a sample, rows top down.
struct Page {
  bool ok = false;
  std::string error;
  uint32_t width = 0, height = 0, channels = 0, bitDepth = 0;  // the file's own depth
  std::vector<uint8_t> pixels;
  const uint8_t* Row(uint32_t y) const { return pixels.data() + size_t{y} * width * channels; }
};

Page ReadPng(const fs::path& path) {
  Page page;
  const px::test::PngImage image = px::test::DecodePng(path, true);  // line art: 0 black, 255 white
  page.ok = image.ok;
  page.error = image.error;
  page.width = image.width;
  page.height = image.height;
  page.channels = static_cast<uint32_t>(image.channels);
  page.bitDepth = static_cast<uint32_t>(image.bitDepth);
  for (const auto& row : image.rows) page.pixels.insert(page.pixels.end(), row.begin(), row.end());
  return page;
}

Page ReadJpeg(const fs::path& path) {
  Page page;
  const std::string bytes = Slurp(path);
  const px::test::JpegImage image = px::test::DecodeJpeg(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  page.ok = image.ok && image.warnings == 0;
  page.error = image.ok ? std::to_string(image.warnings) + " warning(s)" : image.error;
  page.width = image.width;
  page.height = image.height;
  page.channels = image.components;
  page.bitDepth = 8;
  page.pixels = image.pixels;
  return page;
}

// The test sheet's mark on the page (code of sheet and side), or -1.
int MarkOf(const Page& page) {
  std::vector<uint8_t> grey(page.width);
  for (double y = TestPageSide::kMarkRow - TestPageSide::kMarkBar; y <= TestPageSide::kMarkRow + TestPageSide::kMarkBar;
       y += 1 / kDpi) {
    const uint32_t line = static_cast<uint32_t>(y * kDpi);
    if (line >= page.height) break;
    const uint8_t* p = page.Row(line);
    for (uint32_t x = 0; x < page.width; ++x) {
      const uint8_t* s = p + size_t{x} * page.channels;
      grey[x] = page.channels == 3 ? static_cast<uint8_t>((s[0] + s[1] + s[2]) / 3) : s[0];
    }
    const int code = TestPageSide::DecodeMark(grey.data(), page.width, kDpi);
    if (code >= 0) return code;
  }
  return -1;
}

struct Kind {
  const char* name;
  const char* mode;  // -m
  bool duplex, jpeg;
  uint32_t width;  // line art: the scanner's lines are whole bytes
  uint32_t channels, bitDepth;
  const char* extension;  // of the files: line art is never JPEG (the launcher asks no compression for it)
};

class LauncherPages : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string failed = chain::StartLauncherStack(m_stack, kBin, px::test::Root(), "[F1]\n");
    ASSERT_TRUE(failed.empty()) << failed;
  }
  chain::Stack m_stack{kBin, PX_INSTALL_HOST};
};

TEST_F(LauncherPages, EveryKindIsItsSheetsSides) {
  const Kind kinds[] = {
      {"colour simplex PNG", "colour", false, false, 1700, 3, 8, "png"},
      {"colour duplex PNG", "colour", true, false, 1700, 3, 8, "png"},
      {"colour simplex JPEG", "colour", false, true, 1700, 3, 8, "jpg"},
      {"colour duplex JPEG", "colour", true, true, 1700, 3, 8, "jpg"},
      {"grey simplex PNG", "grey", false, false, 1700, 1, 8, "png"},
      {"grey duplex PNG", "grey", true, false, 1700, 1, 8, "png"},
      {"grey simplex JPEG", "grey", false, true, 1700, 1, 8, "jpg"},
      {"grey duplex JPEG", "grey", true, true, 1700, 1, 8, "jpg"},
      {"line art simplex PNG", "lineart", false, false, 1704, 1, 1, "png"},
      {"line art duplex PNG", "lineart", true, false, 1704, 1, 1, "png"},
      {"line art simplex, JPEG asked: PNG", "lineart", false, true, 1704, 1, 1, "png"},
      {"line art duplex, JPEG asked: PNG", "lineart", true, true, 1704, 1, 1, "png"},
  };
  constexpr uint32_t kSheets = 2;
  int row = 0;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    ASSERT_EQ(m_stack.Ctl({"stack-sheets", std::to_string(kSheets)}), 0);
    const fs::path folder = px::test::Root() / "pages" / std::to_string(++row);
    std::vector<std::string> args{PX480N_LAUNCHER, "scan", "-m", kind.mode, "-r", "200", "-a", "8.5x2", "-o",
                                  folder.string()};
    if (kind.duplex) args.push_back("--duplex");
    if (kind.jpeg) args.push_back("--jpeg");
    const int code = chain::Run(args, "launcher", 300);
    const std::string out = Slurp(px::test::Root() / "launcher.out") + Slurp(px::test::Root() / "launcher.err");
    ASSERT_EQ(code, 0) << out;
    EXPECT_EQ(chain::Files(folder).size(), kSheets * (kind.duplex ? 2 : 1)) << out;
    for (uint32_t sheet = 1; sheet <= kSheets; ++sheet) {
      for (const bool back : {false, true}) {
        if (back && !kind.duplex) continue;
        char name[40];
        std::snprintf(name, sizeof name, "page-%04u-%s.%s", sheet, back ? "back" : "front", kind.extension);
        SCOPED_TRACE(name);
        const Page page = std::string(kind.extension) == "jpg" ? ReadJpeg(folder / name) : ReadPng(folder / name);
        ASSERT_TRUE(page.ok) << page.error << "\n" << out;
        EXPECT_EQ(page.width, kind.width);
        // Two inches, as the scanner rounds its lines up.
        EXPECT_GE(page.height, 400u);
        EXPECT_LE(page.height, 432u);
        EXPECT_EQ(page.channels, kind.channels);
        EXPECT_EQ(page.bitDepth, kind.bitDepth);
        // The launcher's line for the side says what the file holds.
        EXPECT_NE(out.find(std::string(name) + " (" + std::to_string(kind.width) + " x " + std::to_string(page.height) + ", "), std::string::npos)
            << out;
        EXPECT_EQ(MarkOf(page), static_cast<int>(TestPageSide::MarkCode(sheet, back)));
        if (kind.channels == 3 && page.height > 0) {
          const double x = 3.0;
          uint8_t paper[3];
          TestPageSide(sheet, back).ColourAt(x, TestPageSide::kMarkRow, paper);
          const uint8_t* p = page.Row(static_cast<uint32_t>(TestPageSide::kMarkRow * kDpi)) +
                             static_cast<size_t>(x * kDpi) * 3;
          const bool blue = paper[2] > paper[0] + 60, red = paper[0] > paper[2] + 60;
          ASSERT_TRUE(blue || red) << "the title bar beside the mark";
          EXPECT_TRUE(blue ? p[2] > p[0] + 40 : p[0] > p[2] + 40)
              << "red " << int(p[0]) << ", green " << int(p[1]) << ", blue " << int(p[2]);
        }
      }
    }
  }
}

}  // namespace
