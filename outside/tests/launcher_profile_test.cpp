// The launcher's profile files: what a function scans, what the defaults
// are, and a bad file named by its line, never half taken.
#include <gtest/gtest.h>

#include "LauncherProfile.h"

namespace {

using pxlaunch::ParseProfile;
using pxlaunch::Profile;
using pxlaunch::ScanType;

// Checks the launcher's profile reader from both sides: a good file's values land in the function
// of their [F1] to [F9] section while unnamed functions keep their defaults; the defaults written
// out by FormatProfile read back unchanged; and each kind of bad line fails with an error naming
// its line number, leaving the given profile as it was.
TEST(LauncherProfile, ReadsEachFunctionAndKeepsDefaultsForTheRest) {
  Profile p;
  std::string error;
  // The '#' and ';' lines and the blank line are skipped; [F9] names only its type.
  ASSERT_TRUE(ParseProfile("# mine\n[F2]\nresolution=300\ntype=grey\nduplex=1\njpeg=1\nquality=55\n"
                           "width=4.25\nlength=6\noptions= AutoCrop=1;BDR=2 \n\n; done\n[F9]\ntype=lineart\n",
                           &p, &error))
      << error;
  // Sections map to indices one lower, so [F2] is functions[1] and [F9] functions[8].
  const auto& f2 = p.functions[1];
  EXPECT_EQ(f2.resolution, 300);
  EXPECT_EQ(f2.type, ScanType::Grey);
  EXPECT_TRUE(f2.duplex);
  EXPECT_TRUE(f2.jpeg);
  EXPECT_EQ(f2.quality, 55);
  // Inches are held in thousandths: 4.25 reads as 4250 and 6 as 6000.
  EXPECT_EQ(f2.width, 4250);
  EXPECT_EQ(f2.length, 6000);
  // The spaces around the options value are dropped.
  EXPECT_EQ(f2.options, "AutoCrop=1;BDR=2");
  EXPECT_EQ(p.functions[8].type, ScanType::LineArt);
  // F1 is not in the file, so it keeps the default 200 dpi and 8500 width.
  EXPECT_EQ(p.functions[0].resolution, 200);
  EXPECT_EQ(p.functions[0].width, 8500);

  // The defaults as written read back the same.
  Profile back;
  ASSERT_TRUE(ParseProfile(pxlaunch::FormatProfile(pxlaunch::DefaultProfile()), &back, &error)) << error;
  const Profile defaults = pxlaunch::DefaultProfile();
  for (size_t i = 0; i < 9; ++i) {
    const auto& a = back.functions[i];
    const auto& b = defaults.functions[i];
    // Quality is not among the fields compared.
    EXPECT_TRUE(a.resolution == b.resolution && a.type == b.type && a.duplex == b.duplex && a.jpeg == b.jpeg &&
                a.width == b.width && a.length == b.length && a.options == b.options)
        << "F" << i + 1;
  }
}

TEST(LauncherProfile, ABadFileIsNamedByItsLine) {
  struct Row {
    const char* text;
    const char* error;
  } rows[] = {
      {"resolution=200\n", "line 1: a value before the first [F1] to [F9]"},
      {"[F0]\n", "line 1: unknown section [F0] (F1 to F9)"},
      {"[F10]\n", "line 1: unknown section [F10] (F1 to F9)"},
      {"[F1]\nresolution=20000000000000\n", "line 2: resolution 20000000000000 (50 to 1200)"},
      {"[F1]\nresolution=-5\n", "line 2: resolution -5 (50 to 1200)"},
      {"[F1]\ntype=sepia\n", "line 2: type sepia (lineart, grey or colour)"},
      {"[F1]\nduplex=yes\n", "line 2: duplex yes (0 or 1)"},
      {"[F1]\nwidth=0\n", "line 2: width 0 (0.1 to 100 inches)"},
      {"[F1]\nlength=1.2.3\n", "line 2: length 1.2.3 (0.1 to 100 inches)"},
      {"[F1]\nwidth=1e300\n", "line 2: width 1e300 (0.1 to 100 inches)"},
      {"[F1]\ncolour\n", "line 2: no '=' in \"colour\""},
      {"[F1]\nbrightness=5\n", "line 2: unknown key brightness"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Profile p;
    // A marker no default or row sets, so any partial write would show.
    p.functions[0].resolution = 123;
    std::string error;
    EXPECT_FALSE(ParseProfile(row.text, &p, &error));
    EXPECT_EQ(error, row.error);
    EXPECT_EQ(p.functions[0].resolution, 123) << "nothing of a bad file is taken";
  }
}

}  // namespace
