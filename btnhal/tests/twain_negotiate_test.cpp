// The scan record and option text turned into capabilities
// (ConfigureFromScanInfo), and the settings block loaded with the settings
// read back (ConfigureDSData), against the scripted data source: one table
// each, the record and its options beside what the source must have been
// sent.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CTWAINwrap.h"
#include "ScriptedSource.h"
#include "platform/globalmem.h"
#include "platform/textconv.h"

namespace {

// Wide path of the scripted data source module, taken from the BTNHAL_SCRIPTED_DS build macro and
// given to CTWAINwrap::Open in SetUp.
const std::wstring kSourcePath = px::Utf8ToWide(BTNHAL_SCRIPTED_DS);
// One whole unit in the 16.16 numbers that Sent returns for fixed items, so 127 * kOne reads as
// 127.0 and 300 * kOne as 300.0.
constexpr int64_t kOne = 65536;

// The last value sent for a capability (a fixed value as its 16.16 number).
std::optional<int64_t> Sent(const ScriptedSource& source, TW_UINT16 cap) {
  // Walks the log newest first, so a capability set several times reports its last value; anything
  // but a MSG_SET on DAT_CAPABILITY for this cap is passed over.
  for (auto it = source.log.rbegin(); it != source.log.rend(); ++it) {
    if (it->dat != DAT_CAPABILITY || it->msg != MSG_SET || it->cap != cap) continue;
    const auto& c = it->container;
    // The newest matching set decides: if its container is too short for a type and a count, no
    // value comes back even when an older set had one.
    if (c.size() < 6) return std::nullopt;
    TW_UINT16 type;
    // The first two bytes are the item type; memcpy reads them because the logged bytes carry no
    // alignment for a TW_UINT16.
    std::memcpy(&type, c.data(), 2);
    // A one-value item follows the type at offset 2; for every other container the item is read at
    // offset 6, past a 4-byte count.
    const size_t at = it->conType == TWON_ONEVALUE ? 2 : 6;
    if (it->conType == TWON_ARRAY) {
      uint32_t count;
      std::memcpy(&count, c.data() + 2, 4);
      // An array with a count of 0 has no item to decode, so -1 stands for it; the double-feed row
      // expects -1 when detection is off.
      if (count == 0) return -1;  // an empty array
    }
    TwainValue v;
    // TwainItemValue decodes the item by its type and fails on a type it does not know, which
    // gives no value.
    if (!TwainItemValue(type, c.data() + at, &v)) return std::nullopt;
    // Fixed items come back as 16.16 numbers and integer items as they are, so a bit-depth
    // reduction compares with TWBR_HALFTONE directly.
    return v.Number();
  }
  return std::nullopt;
}
// The text starts after the 2-byte type, and strnlen stops at the container's end, so an
// unterminated item still yields a bounded string; nothing sent gives an empty string.
std::string SentText(const ScriptedSource& source, TW_UINT16 cap) {
  for (auto it = source.log.rbegin(); it != source.log.rend(); ++it)
    if (it->dat == DAT_CAPABILITY && it->msg == MSG_SET && it->cap == cap && it->container.size() > 2) {
      const char* p = reinterpret_cast<const char*>(it->container.data() + 2);
      return std::string(p, strnlen(p, it->container.size() - 2));
    }
  return {};
}
// Counts every MSG_SET for the capability, so a check can tell a value sent once from one sent
// twice or never, which Sent alone cannot show.
size_t Sets(const ScriptedSource& source, TW_UINT16 cap) {
  size_t n = 0;
  for (const auto& t : source.log) n += t.dat == DAT_CAPABILITY && t.msg == MSG_SET && t.cap == cap;
  return n;
}

// A one-value item of a string type.
std::vector<uint8_t> Str255(const std::string& text) {
  // Two bytes of type, then a 256-byte zero-filled item, so text of up to 255 bytes stays
  // terminated.
  std::vector<uint8_t> b(2 + 256, 0);
  const TW_UINT16 type = TWTY_STR255;
  std::memcpy(b.data(), &type, 2);
  std::memcpy(b.data() + 2, text.data(), text.size());
  return b;
}

// SetUp opens one CTWAINwrap on the scripted source; the table loops then reuse that wrap and
// source for every row and reset only what rows change.
class Negotiation : public ::testing::Test {
 public:
  void SetUp() override {
    // Current values the source answers with, seeded before Open; the row loops do not erase these
    // two, so they hold for every row.
    source.caps[ICAP_PHYSICALHEIGHT] = OneValue(TWTY_FIX32, 36);
    source.caps[CAP_FEEDERENABLED] = OneValue(TWTY_BOOL, 1);
    // ASSERT_EQ inside SetUp ends the test if the module cannot be opened, before any row runs.
    ASSERT_EQ(wrap.Open(nullptr, kSourcePath.c_str()), KFHARDWARE_STATUS_OK);
  }
  void TearDown() override {
    // Frees the last row's option text; the row loop frees each earlier one before allocating the
    // next.
    if (options) GlobalFree(options);
  }
  // A bi-level feeder record at 100 dpi, window (100, 100, 900, 1100).
  static KFSCANINFO Record() {
    // Value-initialised, so every field not named below starts at zero, including Value, which
    // then carries no option text.
    KFSCANINFO r{};
    r.ADF = 2;
    r.ScanHardware = KFSCANHRDW_ADF;
    r.DataType = KFSCANMODE_BITONAL;
    r.PixelBits = 1;
    r.Xresolution = r.Yresolution = 100;
    // 800 by 1000 pixels at 100 dpi, that is 8 by 10 inches, which the window and layout checks
    // expect once the window is moved to the origin.
    r.Window = {100, 100, 900, 1100};
    r.WidthPixels = 800;
    r.WidthBytes = 100;
    r.Lines = 1000;
    r.Intensity = r.Contrast = r.Threshold = 50;
    return r;
  }
  // A null text leaves r.Value at zero, so the record carries no option text at all, which rows
  // treat differently from a text lacking the key.
  void Options(KFSCANINFO& r, const char* text) {
    if (!text) return;
    // GHND gives zero-filled movable memory; the copy takes the terminator too, and the handle
    // stays in options so the loop or TearDown can free it.
    options = GlobalAlloc(GHND, std::strlen(text) + 1);
    std::memcpy(GlobalLock(options), text, std::strlen(text) + 1);
    GlobalUnlock(options);
    r.Value = static_cast<LONG>(reinterpret_cast<uintptr_t>(options));
  }

  // Shared by every row: its caps, script, grey table, layout and log are what rows seed and
  // checks read.
  ScriptedSource source;
  CTWAINwrap wrap;
  // The current row's option text, null when the row has none.
  HGLOBAL options = nullptr;
};

using Check = std::function<void(const ScriptedSource&, const KFSCANINFO&)>;
// One case of ConfigureFromScanInfo: edit changes the default record, options is the text or null,
// script prepares the source, status is the expected result and check reads the log and the record
// after the call.
struct Row {
  const char* name;
  std::function<void(KFSCANINFO&)> edit;
  const char* options;
  std::function<void(ScriptedSource&)> script;
  ULONG status;
  Check check;
};

TEST_F(Negotiation, FromTheScanRecord) {
  // No-op script and edit for rows that keep the defaults.
  auto none = [](ScriptedSource&) {};
  auto keep = [](KFSCANINFO&) {};
  const Row rows[] = {
      {"halftone and despeckle on bi-level", keep, "BDR=3;Despeckle=1", none, KFHARDWARE_STATUS_OK,
       [](const ScriptedSource& s, const KFSCANINFO&) {
         // BDR=3 on a bi-level record gives halftone with the Bayer pattern, and Despeckle=1 sends
         // noise filter 1.
         EXPECT_EQ(Sent(s, ICAP_BITDEPTHREDUCTION), TWBR_HALFTONE);
         EXPECT_EQ(SentText(s, ICAP_HALFTONES), "Bayer");
         EXPECT_EQ(Sent(s, ICAP_NOISEFILTER), 1);
         // The threshold goes as 127 whole, not the record's Threshold of 50.
         EXPECT_EQ(Sent(s, ICAP_THRESHOLD), 127 * kOne);
         EXPECT_EQ(Sent(s, ICAP_PIXELTYPE), TWPT_BW);
       }},
      {"dynamic threshold read back moves the source's own levels", [](KFSCANINFO& r) { r.Intensity = 75; }, nullptr,
       [](ScriptedSource& s) {
         // Current values reported for this row only; the loop erases these three capabilities
         // before every row.
         s.caps[ICAP_BITDEPTHREDUCTION] = OneValue(TWTY_UINT16, TWBR_DYNAMICTHRESHOLD);
         s.caps[ICAP_BRIGHTNESS] = OneValue(TWTY_FIX32, 200);
         s.caps[ICAP_CONTRAST] = OneValue(TWTY_FIX32, 0);
       },
       KFHARDWARE_STATUS_OK,
       [](const ScriptedSource& s, const KFSCANINFO&) {
         EXPECT_EQ(Sent(s, ICAP_BITDEPTHREDUCTION), TWBR_DYNAMICTHRESHOLD);
         EXPECT_EQ(Sent(s, ICAP_BRIGHTNESS), 600 * kOne) << "200 + (1000 - 200) x 500 / 1000, sent once";
         // Brightness set exactly once, and no threshold at all while the source reports dynamic
         // threshold.
         EXPECT_EQ(Sets(s, ICAP_BRIGHTNESS), 1u);
         EXPECT_EQ(Sent(s, ICAP_CONTRAST), 0);
         EXPECT_EQ(Sets(s, ICAP_THRESHOLD), 0u);
       }},
      {"dropout option 0 beats the record's red", [](KFSCANINFO& r) { r.ColorDropOut = 0xFF; }, "ColorDropout=0",
       none, KFHARDWARE_STATUS_OK,
       [](const ScriptedSource& s, const KFSCANINFO&) {
         // The option's ColorDropout=0 wins over the record's 0xFF.
         EXPECT_EQ(Sent(s, ICAP_FILTER), TWFT_NONE);
         EXPECT_EQ(Sent(s, ICAP_NOISEFILTER), 0) << "an option text without the key: off, and sent";
       }},
      {"the record's red without the option", [](KFSCANINFO& r) { r.ColorDropOut = 0xFF; }, nullptr, none,
       KFHARDWARE_STATUS_OK,
       [](const ScriptedSource& s, const KFSCANINFO&) {
         // Without option text the record's 0xFF gives a red filter and the noise filter is not
         // set at all, unlike the row above, where a text without the key sends 0.
         EXPECT_EQ(Sent(s, ICAP_FILTER), TWFT_RED);
         EXPECT_EQ(Sets(s, ICAP_NOISEFILTER), 0u) << "no option text, no noise filter";
       }},
      {"flip back side 0", keep, "FlipBackSide=0", none, KFHARDWARE_STATUS_OK,
       [](const ScriptedSource& s, const KFSCANINFO&) { EXPECT_EQ(Sent(s, PXDS_CAP_FLIPBACKSIDE), 0); }},
      {"no flip option", keep, "AutoCrop=1", none, KFHARDWARE_STATUS_OK,
       [](const ScriptedSource& s, const KFSCANINFO&) {
         // No flip option means no flip set at all; AutoCrop=1 turns on both border and length
         // detection.
         EXPECT_EQ(Sets(s, PXDS_CAP_FLIPBACKSIDE), 0u);
         EXPECT_EQ(Sent(s, ICAP_AUTOMATICBORDERDETECTION), 1);
         EXPECT_EQ(Sent(s, ICAP_AUTOMATICLENGTHDETECTION), 1);
       }},
      {"250 dpi refused, 200 300 600 offered",
       [](KFSCANINFO& r) { r.Xresolution = r.Yresolution = 250; }, nullptr,
       [](ScriptedSource& s) {
         // Refuses a set of 250 dpi with TWCC_BADVALUE and answers MSG_GET on the X resolution
         // with an enumeration of 200, 300 and 600; other triplets fall through to the source's
         // defaults.
         s.script = [&s](const Triplet& t, TW_MEMREF data) -> std::optional<TW_UINT16> {
           if (t.cap != ICAP_XRESOLUTION) return std::nullopt;
           // Starts compares leading bytes, so only a one-value fixed 250 is refused.
           if (t.msg == MSG_SET && Starts(t.container, OneValue(TWTY_FIX32, 250))) return s.Fail(TWCC_BADVALUE);
           if (t.msg == MSG_GET) {
             auto* cap = static_cast<TW_CAPABILITY*>(data);
             cap->ConType = TWON_ENUMERATION;
             std::vector<uint8_t> items;
             for (uint32_t v : {200u, 300u, 600u})  // Whole in the low half
               for (int i = 0; i < 4; ++i) items.push_back(static_cast<uint8_t>(v >> (8 * i)));
             // The fourth argument of List is the current index, here 0, the 200 entry.
             cap->hContainer = s.Hand(List(TWON_ENUMERATION, TWTY_FIX32, 3, 0, items));
             return TWRC_SUCCESS;
           }
           return std::nullopt;
         };
       },
       KFHARDWARE_STATUS_OK,
       [](const ScriptedSource& s, const KFSCANINFO&) {
         // Of the offered 200, 300 and 600 the check expects 300, and the Y resolution is never
         // set on its own.
         EXPECT_EQ(Sent(s, ICAP_XRESOLUTION), 300 * kOne);
         EXPECT_EQ(Sets(s, ICAP_YRESOLUTION), 0u);
       }},
      {"colour without automatic colour skips the bi-level settings",
       [](KFSCANINFO& r) {
         // Colour without AutoColorDetect: threshold and bit-depth reduction stay unsent even with
         // BDR=0 given, pixel type is set once to RGB and brightness goes as 0.
         r.DataType = KFSCANMODE_COLOR;
         r.PixelBits = 24;
       },
       "BDR=0", none, KFHARDWARE_STATUS_OK,
       [](const ScriptedSource& s, const KFSCANINFO&) {
         EXPECT_EQ(Sets(s, ICAP_THRESHOLD), 0u);
         EXPECT_EQ(Sets(s, ICAP_BITDEPTHREDUCTION), 0u);
         EXPECT_EQ(Sets(s, ICAP_PIXELTYPE), 1u);
         EXPECT_EQ(Sent(s, ICAP_PIXELTYPE), TWPT_RGB);
         EXPECT_EQ(Sent(s, ICAP_BRIGHTNESS), 0);
       }},
      {"automatic colour: bi-level first, then colour", [](KFSCANINFO& r) { r.DataType = KFSCANMODE_GREY; },
       "AutoColorDetect=1", none, KFHARDWARE_STATUS_OK,
       [](const ScriptedSource& s, const KFSCANINFO&) {
         // AutoColorDetect on a grey record sets pixel type twice; Sent reads the newest, so RGB
         // must come last.
         EXPECT_EQ(Sets(s, ICAP_PIXELTYPE), 2u);
         EXPECT_EQ(Sent(s, ICAP_PIXELTYPE), TWPT_RGB);
         EXPECT_EQ(Sent(s, ICAP_AUTOMATICCOLORENABLED), 1);
       }},
      {"DUD gamma: neutral brightness, tables with the record's levels",
       [](KFSCANINFO& r) {
         r.DataType = KFSCANMODE_GREY;
         r.PixelBits = 8;
         // With the DUD gamma flag the record's Intensity 70 and Contrast 30 go into tone tables
         // while brightness and contrast are sent as 0.
         r.SupportedDataTypes = KFSCANMODE_USE_DUD_GAMMA;
         r.Intensity = 70;
         r.Contrast = 30;
         // With AutoBack 0x800 the check expects overscan and automatic length detection on.
         r.AutoBack = 0x800;
       },
       nullptr, none, KFHARDWARE_STATUS_OK,
       [](const ScriptedSource& s, const KFSCANINFO& r) {
         EXPECT_EQ(Sent(s, ICAP_BRIGHTNESS), 0);
         EXPECT_EQ(Sent(s, ICAP_CONTRAST), 0);
         EXPECT_EQ(Sent(s, PXDS_CAP_TONEBASIS), 2);
         EXPECT_EQ(Sent(s, PXDS_CAP_OWNTONETABLES), 1);
         EXPECT_EQ(Sent(s, ICAP_OVERSCAN), 1);
         EXPECT_EQ(Sent(s, ICAP_AUTOMATICLENGTHDETECTION), 1);
         EXPECT_EQ(Sets(s, ICAP_THRESHOLD), 0u);
         ASSERT_EQ(s.grey.size(), 256u);
         // A second CTWAINwrap builds the expected curve from the same record, so the sent grey
         // response is compared item by item with what BuildToneTable gives for channel 0.
         CTWAINwrap tables;
         BYTE expected[256];
         ASSERT_TRUE(tables.BuildToneTable(0, &r, expected, 256));
         for (int i = 0; i < 256; ++i) {
           ASSERT_EQ(s.grey[i].Index, i);
           ASSERT_EQ(s.grey[i].Channel1, expected[i]) << i;
           ASSERT_EQ(s.grey[i].Channel3, expected[i]) << i;
         }
         // Guards against both tables being the identity: with Intensity 70, entry 100 must come
         // out above 100.
         EXPECT_GT(expected[100], 100) << "the record's brightness";
       }},
      {"window moved to the origin", keep, nullptr, none, KFHARDWARE_STATUS_OK,
       [](const ScriptedSource& s, const KFSCANINFO& r) {
         // ConfigureFromScanInfo rewrites the record itself: (100, 100, 900, 1100) becomes origin
         // 0, 0 with extents 800 and 1000.
         EXPECT_EQ(r.Window.xPos, 0);
         EXPECT_EQ(r.Window.yPos, 0);
         EXPECT_EQ(r.Window.xExtent, 800);
         EXPECT_EQ(r.Window.yExtent, 1000);
         ASSERT_TRUE(s.layout.has_value());
         // The layout goes in inches: 800 and 1000 pixels at 100 dpi give 8 and 10.
         EXPECT_EQ(TwainValue(s.layout->Frame.Right).Number(), 8 * kOne);
         EXPECT_EQ(TwainValue(s.layout->Frame.Bottom).Number(), 10 * kOne);
         EXPECT_EQ(TwainValue(s.layout->Frame.Left).Number(), 0);
         // 1000 lines is far below the long-document case of the next row.
         EXPECT_EQ(Sets(s, PXDS_CAP_LONGDOCUMENT), 0u);
         EXPECT_EQ(Sent(s, CAP_DOUBLEFEEDDETECTION), -1) << "detection off: an empty array";
         EXPECT_EQ(Sent(s, CAP_FEEDERENABLED), 1);
       }},
      {"a page longer than 32,767 lines", [](KFSCANINFO& r) {
         // 40 inches at 1000 dpi is 40,000 lines, more than 32,767, so long document is set and
         // the page length limit goes as 0.
         r.Yresolution = 1000;
         r.Window = {0, 0, 800, 40000};
       },
       nullptr, none, KFHARDWARE_STATUS_OK,
       [](const ScriptedSource& s, const KFSCANINFO&) {
         EXPECT_EQ(Sent(s, PXDS_CAP_LONGDOCUMENT), 1);
         EXPECT_EQ(Sent(s, PXDS_CAP_PAGELENGTHLIMIT), 0);
         EXPECT_EQ(TwainValue(s.layout->Frame.Bottom).Number(), 40 * kOne);
       }},
      {"double-feed detection that stops and waits",
       [](KFSCANINFO& r) {
         // Together these give ultrasonic detection answered by stop-and-wait, automatic feed off,
         // 3 manual pages and duplex on, with Duplex left at 1 in the record.
         r.AutoBack = 0x100;
         r.ScanDirection = 1;
         r.Endorser = 3;
         r.Duplex = 1;
       },
       nullptr, none, KFHARDWARE_STATUS_OK,
       [](const ScriptedSource& s, const KFSCANINFO& r) {
         EXPECT_EQ(Sent(s, CAP_DOUBLEFEEDDETECTION), TWDF_ULTRASONIC);
         EXPECT_EQ(Sent(s, CAP_DOUBLEFEEDDETECTIONRESPONSE), TWDP_STOPANDWAIT);
         EXPECT_EQ(Sent(s, CAP_AUTOFEED), 0);
         EXPECT_EQ(Sent(s, PXDS_CAP_MANUALFEEDPAGES), 3);
         EXPECT_EQ(Sent(s, CAP_DUPLEXENABLED), 1);
         EXPECT_EQ(r.Duplex, 1);
       }},
      {"flatbed drops duplex", [](KFSCANINFO& r) {
         // On a flatbed the record's Duplex is cleared, no duplex is sent and feeder enabled goes
         // as 0.
         r.ScanHardware = KFSCANHRDW_FLATBED;
         r.Duplex = 1;
       },
       nullptr, none, KFHARDWARE_STATUS_OK,
       [](const ScriptedSource& s, const KFSCANINFO& r) {
         EXPECT_EQ(r.Duplex, 0);
         EXPECT_EQ(Sets(s, CAP_DUPLEXENABLED), 0u);
         EXPECT_EQ(Sent(s, CAP_FEEDERENABLED), 0);
       }},
      {"JPEG with its quality", [](KFSCANINFO& r) {
         r.DataType = KFSCANMODE_COLOR;
         // Quality 75 in the high 16 bits and 1 in the low bit, 0x4B0001, which the check expects
         // as JPEG with quality 75.
         r.Compression = (75 << 16) | 1;
       },
       "RotateImage=2;BlankPageRemoval=1", none, KFHARDWARE_STATUS_OK,
       [](const ScriptedSource& s, const KFSCANINFO&) {
         EXPECT_EQ(Sent(s, ICAP_COMPRESSION), TWCP_JPEG);
         EXPECT_EQ(Sent(s, PXDS_CAP_JPEGSETTINGS), 1);
         EXPECT_EQ(Sent(s, ICAP_JPEGQUALITY), 75);
         // RotateImage=2 sends 180 degrees; BlankPageRemoval=1 sends TWBP_AUTO.
         EXPECT_EQ(Sent(s, ICAP_ROTATION), 180 * kOne);
         EXPECT_EQ(Sent(s, ICAP_AUTODISCARDBLANKPAGES), TWBP_AUTO);
       }},
      {"a bummer at an abort step ends there", keep, nullptr,
       [](ScriptedSource& s) {
         s.script = [&s](const Triplet& t, TW_MEMREF) -> std::optional<TW_UINT16> {
           // TWCC_BUMMER at the deskew set ends the call with KFHARDWARE_STATUS_FAIL before
           // automatic colour is reached.
           if (t.cap == ICAP_AUTOMATICDESKEW && t.msg == MSG_SET) return s.Fail(TWCC_BUMMER);
           return std::nullopt;
         };
       },
       KFHARDWARE_STATUS_FAIL,
       [](const ScriptedSource& s, const KFSCANINFO&) { EXPECT_EQ(Sets(s, ICAP_AUTOMATICCOLORENABLED), 0u); }},
      {"another failure at an abort step is tolerated", keep, nullptr,
       [](ScriptedSource& s) {
         s.script = [&s](const Triplet& t, TW_MEMREF) -> std::optional<TW_UINT16> {
           // The same step failing with TWCC_CAPUNSUPPORTED is passed over, and automatic colour
           // is still set once.
           if (t.cap == ICAP_AUTOMATICDESKEW && t.msg == MSG_SET) return s.Fail(TWCC_CAPUNSUPPORTED);
           return std::nullopt;
         };
       },
       KFHARDWARE_STATUS_OK,
       [](const ScriptedSource& s, const KFSCANINFO&) { EXPECT_EQ(Sets(s, ICAP_AUTOMATICCOLORENABLED), 1u); }},
      {"a failure at a return step returns its status", keep, nullptr,
       [](ScriptedSource& s) {
         s.script = [&s](const Triplet& t, TW_MEMREF) -> std::optional<TW_UINT16> {
           // TWCC_MAXCONNECTIONS at the transfer count comes back as KFHARDWARE_STATUS_DRIVERBUSY,
           // and pixel type is never set after it.
           if (t.cap == CAP_XFERCOUNT && t.msg == MSG_SET) return s.Fail(TWCC_MAXCONNECTIONS);
           return std::nullopt;
         };
       },
       KFHARDWARE_STATUS_DRIVERBUSY,
       [](const ScriptedSource& s, const KFSCANINFO&) { EXPECT_EQ(Sets(s, ICAP_PIXELTYPE), 0u); }},
      {"no resolution: nothing is sent", [](KFSCANINFO& r) { r.Yresolution = 0; }, nullptr, none,
       KFHARDWARE_STATUS_FAIL, [](const ScriptedSource& s, const KFSCANINFO&) { EXPECT_TRUE(s.log.empty()); }},
      {"an option text without its end is no text", keep, nullptr, none, KFHARDWARE_STATUS_OK,
       [](const ScriptedSource& s, const KFSCANINFO&) { EXPECT_EQ(Sets(s, ICAP_NOISEFILTER), 0u); }},
  };
  // Each row resets what rows change: the script, the three capabilities scripts seed, the grey
  // table and the layout; other seeded capabilities stay.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    source.script = nullptr;
    for (TW_UINT16 cap : {ICAP_BITDEPTHREDUCTION, ICAP_BRIGHTNESS, ICAP_CONTRAST}) source.caps.erase(cap);
    source.grey.clear();
    source.layout.reset();
    KFSCANINFO r = Record();
    // edit runs before Options, so the row's record changes and its option handle land on the same
    // record.
    row.edit(r);
    // options is nulled so a row without text leaves nothing behind to free twice.
    if (options) GlobalFree(options);
    options = nullptr;
    Options(r, row.options);
    // Replaces the text with "BDR=3;De" filling exactly 8 bytes with no terminator; the check
    // expects no noise filter, as with no text at all.
    if (std::string(row.name).find("without its end") != std::string::npos) {
      options = GlobalAlloc(GHND, 8);
      std::memcpy(GlobalLock(options), "BDR=3;De", 8);
      GlobalUnlock(options);
      r.Value = static_cast<LONG>(reinterpret_cast<uintptr_t>(options));
    }
    row.script(source);
    // Cleared last, so only this row's call reaches the check, not SetUp's Open or earlier rows.
    source.log.clear();
    // The check receives r after the call, since ConfigureFromScanInfo may rewrite its window and
    // duplex.
    EXPECT_EQ(wrap.ConfigureFromScanInfo(&r), row.status);
    row.check(source, r);
  }
}

// Like Row, but edit also gets the 32-byte settings block so it can put its handle in the record.
struct DsRow {
  const char* name;
  std::function<void(KFSCANINFO&, HGLOBAL block)> edit;
  std::function<void(ScriptedSource&)> script;
  ULONG status;
  Check check;
};

TEST_F(Negotiation, FromTheSettingsBlock) {
  auto none = [](ScriptedSource&) {};
  const DsRow rows[] = {
      {"feeder loaded, settings read back",
       [](KFSCANINFO& r, HGLOBAL block) {
         // With Value 0x4477, the length in Negative and the block's handle in Mirror, the check
         // expects 32 bytes sent as custom data and Value reset to 0.
         r.Value = 0x4477;
         r.Negative = 32;
         r.Mirror = static_cast<LONG>(reinterpret_cast<uintptr_t>(block));
       },
       [](ScriptedSource& s) {
         s.caps[CAP_FEEDERLOADED] = OneValue(TWTY_BOOL, 1);
         s.caps[CAP_DUPLEXENABLED] = OneValue(TWTY_BOOL, 1);
         s.caps[CAP_DOUBLEFEEDDETECTION] = OneValue(TWTY_UINT16, TWDF_ULTRASONIC);
         s.caps[CAP_DOUBLEFEEDDETECTIONRESPONSE] = OneValue(TWTY_UINT16, 1);
         s.caps[ICAP_XRESOLUTION] = OneValue(TWTY_FIX32, 200);
         s.caps[ICAP_PIXELTYPE] = OneValue(TWTY_UINT16, TWPT_RGB);
         // Frame right 8 + 0x8000/65536 = 8.5 inches and bottom 11; at the 200 dpi read back they
         // give the 1700 by 2200 window.
         s.layoutRead = TW_IMAGELAYOUT{{{0, 0}, {0, 0}, {8, 0x8000}, {11, 0}}, 1, 1, 1};
       },
       KFHARDWARE_STATUS_OK,
       [](const ScriptedSource& s, const KFSCANINFO& r) {
         EXPECT_EQ(s.customLength, 32u);
         EXPECT_EQ(r.Value, 0);
         EXPECT_EQ(r.ScanHardware, KFSCANHRDW_ADF);
         EXPECT_EQ(r.Duplex, 1);
         // Ultrasonic detection with response 1 read back shows in bits 0x300 of AutoBack as
         // 0x100.
         EXPECT_EQ(r.AutoBack & 0x300, 0x100);
         EXPECT_EQ(r.ScanDirection, 1);
         EXPECT_EQ(r.Xresolution, 200);
         EXPECT_EQ(r.Yresolution, 200);
         EXPECT_EQ(r.Window.xExtent, 1700);
         EXPECT_EQ(r.Window.yExtent, 2200);
         EXPECT_EQ(r.WidthPixels, 1700);
         EXPECT_EQ(r.Lines, 2200);
         EXPECT_EQ(r.PixelBits, 24);
         // 1700 pixels of 24 bits: 1700 × 3 = 5100 bytes per line.
         EXPECT_EQ(r.WidthBytes, 5100);
         EXPECT_EQ(r.Compression & 1, 0) << "no source to take JPEG";
       }},
      {"manual feed", [](KFSCANINFO&, HGLOBAL) {},
       [](ScriptedSource& s) {
         // Feeder not loaded and automatic feed off: the 5 manual feed pages read back end up in
         // Endorser.
         s.caps[CAP_FEEDERLOADED] = OneValue(TWTY_BOOL, 0);
         s.caps[CAP_AUTOFEED] = OneValue(TWTY_BOOL, 0);
         s.caps[PXDS_CAP_MANUALFEEDPAGES] = OneValue(TWTY_UINT16, 5);
       },
       KFHARDWARE_STATUS_OK, [](const ScriptedSource&, const KFSCANINFO& r) { EXPECT_EQ(r.Endorser, 5); }},
      {"an empty feeder", [](KFSCANINFO&, HGLOBAL) {},
       [](ScriptedSource& s) {
         // Not loaded with automatic feed on counts as an empty feeder,
         // KFHARDWARE_STATUS_ADF_EMPTY.
         s.caps[CAP_FEEDERLOADED] = OneValue(TWTY_BOOL, 0);
         s.caps[CAP_AUTOFEED] = OneValue(TWTY_BOOL, 1);
       },
       KFHARDWARE_STATUS_ADF_EMPTY, [](const ScriptedSource&, const KFSCANINFO&) {}},
      {"flatbed source names skipped",
       [](KFSCANINFO& r, HGLOBAL) { r.Compression = 1; },
       [](ScriptedSource& s) {
         s.caps[CAP_FEEDERLOADED] = OneValue(TWTY_BOOL, 1);
         s.caps[CAP_CAMERAENABLED] = OneValue(TWTY_BOOL, 1);
         // The current source name starts as "Flatbed Color"; the script answers MSG_GET with
         // three names.
         s.caps[PXDS_CAP_SOURCENAME] = Str255("Flatbed Color");
         s.script = [&s](const Triplet& t, TW_MEMREF data) -> std::optional<TW_UINT16> {
           if (t.cap != PXDS_CAP_SOURCENAME || t.msg != MSG_GET) return std::nullopt;
           std::vector<uint8_t> items;
           for (const char* name : {"Flatbed Color", "ADF Color", "ADF Mono"}) {
             std::vector<uint8_t> item = Str255(name);
             // Each Str255 loses its 2-byte type, so the 256-byte items lie end to end as the
             // enumeration holds them.
             items.insert(items.end(), item.begin() + 2, item.end());
           }
           auto* cap = static_cast<TW_CAPABILITY*>(data);
           cap->ConType = TWON_ENUMERATION;
           cap->hContainer = s.Hand(List(TWON_ENUMERATION, TWTY_STR255, 3, 0, items));
           return TWRC_SUCCESS;
         };
       },
       KFHARDWARE_STATUS_OK,
       [](const ScriptedSource& s, const KFSCANINFO& r) {
         std::vector<std::string> selected;
         for (const auto& t : s.log)
           if (t.cap == PXDS_CAP_SOURCENAME && t.msg == MSG_SET)
             selected.emplace_back(reinterpret_cast<const char*>(t.container.data() + 2));
         // Expected order of name sets: ADF Color, back to Flatbed Color, then ADF Color twice.
         EXPECT_EQ(selected, (std::vector<std::string>{"ADF Color", "Flatbed Color", "ADF Color", "ADF Color"}));
         // Compression is set twice with JPEG last, and the low bit of the record's Compression
         // stays 1, unlike the first row, where it is cleared.
         EXPECT_EQ(Sets(s, ICAP_COMPRESSION), 2u);
         EXPECT_EQ(Sent(s, ICAP_COMPRESSION), TWCP_JPEG);
         EXPECT_EQ(r.Compression & 1, 1);
       }},
      {"duplex brought into line by the second kind of block",
       [](KFSCANINFO& r, HGLOBAL) {
         // Value 0x4478 with Duplex 1 against a source whose duplex reads 0: duplex goes as 1, the
         // record keeps 1 and no custom data is sent.
         r.Value = 0x4478;
         r.Duplex = 1;
       },
       [](ScriptedSource& s) {
         s.caps[CAP_FEEDERLOADED] = OneValue(TWTY_BOOL, 1);
         s.caps[CAP_DUPLEXENABLED] = OneValue(TWTY_BOOL, 0);
       },
       KFHARDWARE_STATUS_OK,
       [](const ScriptedSource& s, const KFSCANINFO& r) {
         EXPECT_EQ(Sent(s, CAP_DUPLEXENABLED), 1);
         EXPECT_EQ(r.Duplex, 1);
         EXPECT_EQ(s.customLength, 0u) << "no block to send";
       }},
      {"a block larger than its memory",
       [](KFSCANINFO& r, HGLOBAL block) {
         r.Value = 0x4477;
         // 33 bytes asked of a 32-byte block: FAIL, with nothing sent.
         r.Negative = 33;
         r.Mirror = static_cast<LONG>(reinterpret_cast<uintptr_t>(block));
       },
       none, KFHARDWARE_STATUS_FAIL,
       [](const ScriptedSource& s, const KFSCANINFO&) { EXPECT_TRUE(s.log.empty()); }},
      {"a settings handle that is no memory counts as none",
       [](KFSCANINFO& r, HGLOBAL) {
         r.Value = 0x4477;
         r.Negative = 32;
         // 0x1234 is no memory handle, so the call goes on as if there were no block and sends no
         // custom data.
         r.Mirror = 0x1234;
       },
       [](ScriptedSource& s) { s.caps[CAP_FEEDERLOADED] = OneValue(TWTY_BOOL, 1); }, KFHARDWARE_STATUS_OK,
       [](const ScriptedSource& s, const KFSCANINFO&) { EXPECT_EQ(s.customLength, 0u); }},
  };
  // One zero-filled 32-byte block serves every row; only its handle and the length in Negative
  // vary.
  HGLOBAL block = GlobalAlloc(GHND, 32);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    source.script = nullptr;
    source.customLength = 0;
    source.layoutRead.reset();
    // Capabilities other than the source name keep what earlier rows set; rows that read the
    // feeder state seed CAP_FEEDERLOADED themselves.
    source.caps.erase(PXDS_CAP_SOURCENAME);
    KFSCANINFO r = Record();
    // Set before edit, so each row starts from a DS-data record.
    r.DataType = KFSCANMODE_DSDATA;
    row.edit(r, block);
    row.script(source);
    source.log.clear();
    EXPECT_EQ(wrap.ConfigureDSData(&r), row.status);
    row.check(source, r);
  }
  GlobalFree(block);
}

}  // namespace
