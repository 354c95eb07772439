// SetCurrent: the merge of a client's settings document, whole or partial,
// into the full form.  Every value is checked against the limits the full
// form holds; what can be corrected is corrected and reported with
// LLDERR_SETTINGS_ADJUSTED.  The merge works on a copy and replaces the full
// form only when every pass went through.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "CZYNScannerSettingsBase.h"
#include "SettingsXml.h"

namespace {

// Ranges are compared in millionths, so that steps like 0.1 are exact.
constexpr int64_t kMicro = 1000000;
// Beyond this magnitude a number cannot be a setting; it also keeps every
// sum and difference of micro-units inside 64 bits.
constexpr double kLargestSetting = 1e12;

// Where a client's number falls. Only Inside comes with a usable micro-unit value.
enum class Side { Inside, Below, Above };

// A client's number: out-of-range magnitudes and non-numbers are simply
// below the minimum or above the maximum.
Side ClientMicroUnits(double value, int64_t& micro) {
  // NaN and minus infinity count as Below, so they are corrected to the minimum. Plus infinity
  // fails the next test and is corrected to the maximum.
  if (std::isnan(value) || value < -kLargestSetting) return Side::Below;
  if (value > kLargestSetting) return Side::Above;
  // For example, 2.5 becomes 2500000. llround rounds halves away from zero, so finer digits than a
  // millionth are rounded, not rejected.
  micro = std::llround(value * kMicro);
  return Side::Inside;
}

// Limits taken from the full form must be finite and within kLargestSetting. A false result makes
// RangePass fail with LLDERR_LLD_FAILURE instead of correcting anything.
bool LimitMicroUnits(double value, int64_t& micro) {
  if (!std::isfinite(value) || std::fabs(value) > kLargestSetting) return false;
  micro = std::llround(value * kMicro);
  return true;
}

// Decimal places a range needs to print its grid: those of its step and of
// its minimum (a whole number counts as six).
int Decimals(int64_t micro) {
  int64_t frac = micro % kMicro;
  if (frac < 0) frac = -frac;
  // A zero fraction would keep the loop below from ever ending, so it returns first.
  if (frac == 0) return 6;
  int zeros = 0;
  // Trailing zeros of the millionths are stripped. For example, 0.25 is 250000, which loses four
  // zeros, giving 6 - 4 = 2 places.
  while (frac % 10 == 0) {
    frac /= 10;
    ++zeros;
  }
  return 6 - zeros;
}

std::wstring FormatCorrected(int64_t value, int64_t minimum, int64_t step) {
  char text[64];
  // When both the minimum and the step are whole, the grid is printed as an integer. The integer
  // division drops any fraction of the value.
  if (minimum % kMicro == 0 && step % kMicro == 0) {
    std::snprintf(text, sizeof(text), "%" PRId64, value / kMicro);
  } else {
    // For example, minimum 0.1 and step 0.05 give max(1, 2) = 2 places, so the value 150000 prints
    // as "0.15".
    int n = std::max(Decimals(step), Decimals(minimum));
    if (n < 1) n = 1;
    // The '#' flag keeps the decimal point in the output.
    std::snprintf(text, sizeof(text), "%#.*f", n, static_cast<double>(value) / kMicro);
  }
  // Each char is widened on its own. snprintf writes only ASCII digits, a sign and a point here.
  return std::wstring(text, text + std::strlen(text));
}

// Integer text at a path; `fallback` when there is none.
int64_t IntAt(MSXML6StoreBSTR& store, const std::wstring& xpath, int64_t fallback) {
  std::wstring text;
  // A missing node yields the fallback. The callers pass -1 to detect that a required limit is
  // absent.
  if (!GetText(store, xpath.c_str(), text)) return fallback;
  return ParseIntText(text);
}

// Every node the expression selects, as positions to come back to (the
// passes select again while they work on one node).
std::vector<std::unique_ptr<ContextGuard>> SelectAll(MSXML6StoreBSTR& store, const WCHAR* xpath) {
  std::vector<std::unique_ptr<ContextGuard>> nodes;
  // An empty vector means nothing matched. Otherwise the loop runs at least once, recording the
  // position of each selected node in order.
  if (!store.SelectNodes(xpath)) return nodes;
  do {
    nodes.push_back(std::make_unique<ContextGuard>(store));
  } while (store.MoveToNextSelected());
  return nodes;
}

std::wstring NodePath(MSXML6StoreBSTR& store) {
  std::wstring path;
  NodeXPath(store, path);
  return path;
}

// The merge's state: the stores, the result code and the log.
class Merge {
 public:
  // Merges into `work`, a copy of the full form it makes.
  Merge(CZYNScannerSettingsBase& settings, MSXML6StoreBSTR& fullForm, MSXML6StoreBSTR& work)
      : m_settings(settings), m_full(fullForm), m_work(work) {}

  // Returns 0, LLDERR_SETTINGS_ADJUSTED, or the code of the first failure. It leaves the merged
  // result in m_work.
  LLDError Run(const WCHAR* strSettings);

 private:
  // Thrown only by Fail and caught only in Run. It unwinds out of whichever pass is running.
  struct Failure {
    LLDError code;
  };

  void Log(LogEntryClass level, const wchar_t* fmt, const std::wstring& path) {
    // A message is written only when the feature flags enable that level and a log object exists.
    // Errors and info go to different log calls.
    if (!(m_settings._getFeatureFlag() & level) || !m_settings.GetLogObject()) return;
    if (level == LogEntryError) {
      m_settings._LogFmtError(fmt, path.c_str());
    } else {
      m_settings._LogFmtInfo(fmt, path.c_str());
    }
  }
  // Nothing after a Fail runs. SetCurrentBody then discards the working copy, because the failure
  // code is neither 0 nor adjusted.
  [[noreturn]] void Fail(LLDError code, const wchar_t* fmt, const std::wstring& path = std::wstring()) {
    Log(LogEntryError, fmt, path);
    throw Failure{code};
  }
  // The flag is sticky: once set, only a later Fail changes what Run returns.
  void Adjust() { m_result = LLDERR_SETTINGS_ADJUSTED; }
  // Selects the incoming node's path in the working store; false (and the
  // info line) when the full form has no such element.
  bool Match(const std::wstring& path, bool quiet = false) {
    // On success, m_work's context is the matched element, and every pass writes relative to it.
    if (m_work.SelectNodes(path.c_str())) return true;
    if (!quiet) Log(LogEntryInfo, L"SetCurrent skipping %s", path);
    return false;
  }

  void EnumPass();
  void ListPass();
  void RangePass();
  void FramePass();
  void GammaPass();
  void MatrixPass();
  void PrinterPass();
  void ClarexPass();
  void TimeoutRule();
  void EjectRule();

  // m_full is only read: it is copied once in Run and queried in FramePass.
  CZYNScannerSettingsBase& m_settings;
  MSXML6StoreBSTR& m_full;
  MSXML6StoreBSTR& m_work;
  // Holds the client's parsed document for the whole merge.
  MSXML6StoreBSTR m_in;
  // 0 means nothing has had to be corrected so far.
  LLDError m_result = 0;
};

LLDError Merge::Run(const WCHAR* strSettings) {
  try {
    // The client's document is checked first: one that cannot be merged
    // costs no copy of the full form.
    if (!strSettings || !m_in.LoadXml(strSettings)) {
      Fail(LLDERR_INVALID_XML, L"SetCurrent cannot parse strSettings");
    }
    // Item identifiers become parts of element paths; a quote in one would
    // let a client steer which nodes the merge selects and deletes.
    if (m_in.SelectNodes(L"//*[contains(@ID,'\"') or contains(@DependsOnValue,'\"')]")) {
      Fail(LLDERR_INVALID_XML, L"SetCurrent failed because of a quote in an identifier - %s", NodePath(m_in));
    }
    // Uses the same failure code as a full form that cannot be used, not the client's error code.
    if (!m_work.CopyDocumentFrom(m_full)) Fail(LLDERR_LLD_FAILURE, L"SetCurrent cannot parse strXML");
    // Elements of other modules are theirs to merge.
    while (m_work.SelectNodes(L"/.//*[@ModuleID]")) {
      if (!m_work.DeleteNode()) break;
    }
    // The order matters. FramePass reads the current resolution that EnumPass has just set in
    // m_work. TimeoutRule reads the sleep value after RangePass has corrected it. EjectRule
    // overrides IsCurrent values that EnumPass wrote.
    EnumPass();
    ListPass();
    RangePass();
    FramePass();
    GammaPass();
    MatrixPass();
    PrinterPass();
    ClarexPass();
    TimeoutRule();
    EjectRule();
    // Leaves the working store at its root before it can become the full form.
    m_work.MoveToRoot();
  } catch (const Failure& f) {
    // A failure code replaces any adjustment recorded earlier.
    return f.code;
  }
  return m_result;
}

void Merge::EnumPass() {
  for (auto& node : SelectAll(m_in, L"//Enum")) {
    node->Restore();
    const std::wstring path = NodePath(m_in);
    if (!Match(path)) continue;
    // Everything below is looked up from the working Enum itself.
    ContextGuard working(m_work);
    // An Enum with no values in the full form is the full form's fault (LLDERR_LLD_FAILURE). Empty
    // or bad client Enums return LLDERR_INVALID_XML instead.
    if (m_work.CountNodes(L"*") == 0) {
      Fail(LLDERR_LLD_FAILURE, L"SetCurrent failed because of bad Supported settings XML - %s", path);
    }
    // Every IsCurrent is cleared first, so at most one value ends up current.
    for (auto& value : SelectAll(m_work, L"*")) {
      value->Restore();
      m_work.RemoveAttribute(L"IsCurrent");
    }
    node->Restore();
    if (m_in.CountNodes(L"*") == 0) {
      Fail(LLDERR_INVALID_XML, L"SetCurrent failed because of bad Enum (no items)- %s", path);
    }
    node->Restore();
    bool matched = false;
    for (auto& value : SelectAll(m_in, L"*[@IsCurrent=\"true\"]")) {
      value->Restore();
      const std::wstring valuePath = NodePath(m_in);
      // A second current value is logged and counted as an adjustment. The first match is kept.
      if (matched) {
        Log(LogEntryError, L"SetCurrent failed because of bad Enum (more then one current value)- %s",
            valuePath);
        Adjust();
        break;
      }
      working.Restore();
      // The value's path is made relative to the Enum by dropping the Enum path and its '/'. For
      // example, "/S/Enum/Value[2]" under "/S/Enum" becomes "Value[2]".
      if (!m_work.SelectNodes(valuePath.substr(path.size() + 1).c_str())) {
        Fail(LLDERR_INVALID_XML, L"SetCurrent failed because of bad Enum (bad tag)- %s", valuePath);
      }
      std::wstring wanted;
      if (!GetContextText(m_in, wanted)) {
        Fail(LLDERR_INVALID_XML, L"SetCurrent failed because of bad Enum (bad value)- %s", valuePath);
      }
      // Walks from the selected node through its following siblings and compares texts. The
      // client's value is thus found by its text, not by its position.
      do {
        std::wstring have;
        if (!GetContextText(m_work, have)) {
          Fail(LLDERR_LLD_FAILURE, L"SetCurrent failed because bad Supported settings XML- %s", valuePath);
        }
        if (have == wanted) {
          m_work.SetAttribute(L"IsCurrent", L"true");
          matched = true;
          break;
        }
      } while (m_work.MoveToNextSibling());
    }
    // When nothing matched, the value marked IsDefault becomes current. If there is none, no value
    // is current, and the result is still marked adjusted.
    if (!matched) {
      Log(LogEntryError, L"SetCurrent failed because of bad Enum (no current value)- %s", path);
      working.Restore();
      if (m_work.SelectNodes(L"*[@IsDefault]")) m_work.SetAttribute(L"IsCurrent", L"true");
      Adjust();
    }
  }
}

void Merge::ListPass() {
  for (auto& node : SelectAll(m_in, L"//List")) {
    node->Restore();
    const std::wstring path = NodePath(m_in);
    if (!Match(path)) continue;
    node->Restore();
    auto incoming = SelectAll(m_in, L"*");
    // An empty client list, or a list with no items in the full form, leaves the working list's
    // flags untouched.
    if (incoming.empty() || m_work.CountNodes((path + L"/*").c_str()) == 0) continue;
    for (auto& item : SelectAll(m_work, (path + L"/*").c_str())) {
      item->Restore();
      m_work.RemoveAttribute(L"IsSet");
      m_work.RemoveAttribute(L"IsSelected");
    }
    bool anySet = false;
    for (auto& item : incoming) {
      item->Restore();
      const std::wstring itemPath = NodePath(m_in);
      std::wstring value;
      // The ID attribute must exist, but its value is not compared. The item is found by the
      // client's path.
      if (GetAttr(m_in, L"IsSet", value) && value == L"true") {
        if (!m_work.SelectNodes(itemPath.c_str())) {
          Fail(LLDERR_INVALID_XML, L"SetCurrent failed because of bad List (bad tag)- %s", itemPath);
        }
        if (!GetAttr(m_in, L"ID", value)) {
          Fail(LLDERR_INVALID_XML, L"SetCurrent failed because of bad List (no ID)- %s", itemPath);
        }
        m_work.SetAttribute(L"IsSet", L"true");
        anySet = true;
      }
      std::wstring name;
      // IsSelected is carried over only for items named Stream, ImageSource or DocumentSource that
      // exist in the working store. Any other item is ignored silently.
      if (GetAttr(m_in, L"Name", name) &&
          (name == L"Stream" || name == L"ImageSource" || name == L"DocumentSource") &&
          GetAttr(m_in, L"IsSelected", value) && value == L"true" && m_work.SelectNodes(itemPath.c_str())) {
        m_work.SetAttribute(L"IsSelected", L"true");
      }
    }
    // A list left with nothing set falls back to the item marked IsSetByDefault.
    if (!anySet && m_work.SelectNodes((path + L"/*[@IsSetByDefault]").c_str())) {
      m_work.SetAttribute(L"IsSet", L"true");
    }
  }
}

void Merge::RangePass() {
  for (auto& node : SelectAll(m_in, L"//Range")) {
    node->Restore();
    const std::wstring path = NodePath(m_in);
    if (!Match(path)) continue;
    ContextGuard working(m_work);
    // The limits sit as attributes on the working Range's Value element.
    if (!m_work.SelectNodes(L"Value")) {
      Fail(LLDERR_LLD_FAILURE, L"SetCurrent failed because of bad Supported settings XML - %s", path);
    }
    std::wstring minText, maxText, stepText;
    if (!GetAttr(m_work, L"Minimum", minText)) {
      Fail(LLDERR_LLD_FAILURE, L"SetCurrent failed because of bad Supported settings XML(Min) - %s", path);
    }
    if (!GetAttr(m_work, L"Maximum", maxText)) {
      Fail(LLDERR_LLD_FAILURE, L"SetCurrent failed because of bad Supported settings XML(Max) - %s", path);
    }
    if (!GetAttr(m_work, L"Step", stepText)) {
      Fail(LLDERR_LLD_FAILURE, L"SetCurrent failed because of bad Supported settings XML(Step) - %s", path);
    }
    node->Restore();
    std::wstring valueText;
    if (!GetText(m_in, L"Value", valueText)) {
      Fail(LLDERR_INVALID_XML, L"SetCurrent failed because of bad Range (no value)- %s", path);
    }
    int64_t m = 0, M = 0, s = 0, v = 0;
    if (!LimitMicroUnits(CZYNScannerSettingsBase::ParseNumberC(minText.c_str()), m)) {
      Fail(LLDERR_LLD_FAILURE, L"SetCurrent failed because of bad Supported settings XML(Min) - %s", path);
    }
    if (!LimitMicroUnits(CZYNScannerSettingsBase::ParseNumberC(maxText.c_str()), M)) {
      Fail(LLDERR_LLD_FAILURE, L"SetCurrent failed because of bad Supported settings XML(Max) - %s", path);
    }
    // The step must be positive, since it divides and takes remainders below.
    if (!LimitMicroUnits(CZYNScannerSettingsBase::ParseNumberC(stepText.c_str()), s) || s <= 0) {
      Fail(LLDERR_LLD_FAILURE, L"SetCurrent failed because of bad Supported settings XML(Step) - %s", path);
    }
    const Side side = ClientMicroUnits(CZYNScannerSettingsBase::ParseNumberC(valueText.c_str()), v);
    // A value already on the grid keeps the client's exact text.
    std::wstring stored = valueText;
    // The value must be representable, lie within the limits, and sit on the grid that starts at
    // the minimum.
    if (side != Side::Inside || v < m || v > M || (v - m) % s != 0) {
      Log(LogEntryError, L"SetCurrent failed because of bad Range (value out of range)- %s", path);
      Adjust();
      int64_t corrected;
      // Worked example: minimum 0, maximum 10, step 0.5, client value 3.7. In millionths, 3700000
      // leaves the remainder 200000, so the value is rounded down to 0 + 500000 * 7 = 3500000. It
      // prints as "3.500000", because the whole minimum counts as six places.
      if (side == Side::Below || (side == Side::Inside && v < m)) {
        corrected = m;
      } else if (side == Side::Inside && v <= M) {
        corrected = m + s * ((v - m) / s);
      } else {
        corrected = M;
      }
      stored = FormatCorrected(corrected, m, s);
    }
    // The Value element is selected again, since the reads above moved the working context.
    working.Restore();
    m_work.SelectNodes(L"Value");
    if (!m_work.SetText(stored.c_str())) {
      Fail(LLDERR_LLD_FAILURE, L"SetCurrent failed because SetString failed- %s", path);
    }
  }
}

void Merge::FramePass() {
  for (auto& node : SelectAll(m_in, L"//Frame")) {
    node->Restore();
    const std::wstring path = NodePath(m_in);
    if (!Match(path)) continue;
    // The current resolution comes from the Resolutions Enum next to the frame's parent, as set by
    // EnumPass. It is 0 when absent, and it is used as a divisor only when nonzero.
    const int64_t r = IntAt(m_work, path + L"/../Resolutions/Enum/Value[@IsCurrent=\"true\"]", 0);

    // The Limits element sits at the path prefix before "ImageSources". For example,
    // "/S/Item[1]/ImageSources/Frame" gives "/S/Item[1]/Limits".
    const size_t cut = path.find(L"ImageSources");
    if (cut == std::wstring::npos) {
      Fail(LLDERR_LLD_FAILURE, L"SetCurrent failed because of bad Supported settings XML - %s", path);
    }
    const std::wstring sourcePath = path.substr(0, cut);
    const std::wstring limits = sourcePath + L"Limits";
    if (!m_work.SelectNodes(limits.c_str())) {
      Fail(LLDERR_LLD_FAILURE, L"SetCurrent failed because of bad Supported settings XML - %s", path);
    }
    const int64_t W = IntAt(m_work, limits + L"/Width", -1);
    if (W == -1) Fail(LLDERR_LLD_FAILURE, L"SetCurrent failed because of bad Supported settings(Frame.Width) - %s", path);
    const int64_t MW = IntAt(m_work, limits + L"/MinWidth", -1);
    if (MW == -1) {
      Fail(LLDERR_LLD_FAILURE, L"SetCurrent failed because of bad Supported settings(Frame.MinWidth) - %s", path);
    }
    const int64_t ML = IntAt(m_work, limits + L"/MinLength", -1);
    if (ML == -1) {
      Fail(LLDERR_LLD_FAILURE, L"SetCurrent failed because of bad Supported settings(Frame.MinLength) - %s", path);
    }

    // The longest page: by line count at the current resolution, by a
    // resolution threshold, or a plain length.
    const int64_t longLength = IntAt(m_work, limits + L"/LongLength", -1);
    const int64_t longLines = IntAt(m_work, limits + L"/LongLengthLines", -1);
    int64_t L;
    if (longLines != -1 && r != 0) {
      // For example, LongLengthLines 12000 at resolution 300 gives 12000 * 1000 / 300 = 40000,
      // which is then capped at LongLength if that is present.
      L = longLines * 1000 / r;
      if (longLength != -1 && L > longLength) L = longLength;
    } else {
      int64_t A = IntAt(m_work, limits + L"/LongLengthAtDPI", -1);
      if (A == -1) A = longLines;
      if (A != -1 && r != 0) {
        // Counts the ImageSource items set in m_full, the full form as it stood before this merge.
        const int sides =
            m_full.CountNodes((sourcePath + L".//Item[@Name='ImageSource'][@IsSet='true']").c_str());
        int64_t threshold = 0;
        if (m_work.SelectNodes((limits + L"/LongLengthAtDPI").c_str())) {
          threshold = m_work.GetAttributeInt(sides > 1 ? L"DuplexResolution" : L"SimplexResolution", 0);
        }
        // At or above the threshold, the length at DPI applies. Below it, LongLength applies when
        // present. For example, threshold 600 at resolution 300 picks LongLength.
        L = r >= threshold ? A : (longLength != -1 ? longLength : A);
      } else {
        L = longLength != -1 ? longLength : A;
      }
      // When no long-page length is found, the plain Length limit is required.
      if (L == -1) {
        L = IntAt(m_work, limits + L"/Length", -1);
        if (L == -1) {
          Fail(LLDERR_LLD_FAILURE, L"SetCurrent failed because of bad Supported settings(Frame.Length) - %s", path);
        }
      }
    }

    // The frame is selected again, since the Limits lookups moved the working context.
    if (!m_work.SelectNodes(path.c_str())) {
      Fail(LLDERR_LLD_FAILURE, L"SetCurrent failed because of bad Supported settings - %s", path);
    }
    node->Restore();
    // A missing entry reads as -1, which fails its check below and is corrected like any bad
    // value.
    int64_t t = IntAt(m_in, L"Top", -1);
    int64_t x = IntAt(m_in, L"Left", -1);
    int64_t h = IntAt(m_in, L"Length", -1);
    int64_t w = IntAt(m_in, L"Width", -1);
    // Top and Left are corrected first, because the Length and Width checks depend on them. For
    // example, L = 1000 and ML = 100 make t = 950 invalid, so it becomes 0.
    if (t < 0 || t > L - ML) {
      Log(LogEntryError, L"SetCurrent failed because of bad Frame.Top value - %s", path);
      Adjust();
      t = 0;
    }
    if (x < 0 || x > W - MW) {
      Log(LogEntryError, L"SetCurrent failed because of bad Frame.Left value - %s", path);
      Adjust();
      x = 0;
    }
    // For example, with L = 1000 and t = 200, a length of 900 overruns and becomes 800. A length
    // of 50 is below ML = 100 and becomes 100.
    if (h < ML || t + h > L) {
      Log(LogEntryError, L"SetCurrent failed because of bad Frame.Length value - %s", path);
      Adjust();
      h = t + h > L ? L - t : ML;
    }
    if (w < MW || x + w > W) {
      Log(LogEntryError, L"SetCurrent failed because of bad Frame.Width value - %s", path);
      Adjust();
      w = x + w > W ? W - x : MW;
    }
    struct Entry {
      const WCHAR* name;
      int64_t value;
      const wchar_t* failure;
    };
    const Entry entries[] = {
        {L"Top", t, L"SetCurrent failed to set Frame.Top - %s"},
        {L"Left", x, L"SetCurrent failed to set Frame.Left - %s"},
        {L"Length", h, L"SetCurrent failed to set Frame.Length - %s"},
        {L"Width", w, L"SetCurrent failed to set Frame.Width - %s"},
    };
    for (const Entry& e : entries) {
      // The limits come from the full form, so the corrected values fit.
      if (!m_work.SetElementInt(e.name, static_cast<int>(std::clamp<int64_t>(e.value, INT32_MIN, INT32_MAX)))) {
        Fail(LLDERR_LLD_FAILURE, e.failure, path);
      }
    }

    // Overscan choices of the frame's entries, as the client gave them.
    std::wstring frameXml;
    MSXML6StoreBSTR frame;
    if (!ContextXml(m_in, frameXml) || !frame.LoadXml(frameXml.c_str())) {
      Fail(LLDERR_INVALID_XML, L"SetCurrent cannot parse strSettings");
    }
    for (const WCHAR* entry : {L"Top", L"Left", L"Width", L"Length"}) {
      if (!frame.SelectNodes((std::wstring(L"/*/") + entry).c_str())) continue;
      std::wstring over;
      GetAttr(frame, L"OverScan", over);
      // A missing OverScan counts as Off. Any value other than Off, On or Auto leaves the working
      // attribute as it was.
      if (over.empty()) over = L"Off";
      if (over != L"Off" && over != L"On" && over != L"Auto") continue;
      if (m_work.SelectNodes((path + L"/" + entry).c_str())) m_work.SetAttribute(L"OverScan", over.c_str());
    }
  }
}

void Merge::GammaPass() {
  for (auto& node : SelectAll(m_in, L"//Gamma/EightBit")) {
    node->Restore();
    const std::wstring path = NodePath(m_in);
    if (!Match(path)) continue;
    struct Table {
      const WCHAR* name;
      const wchar_t* bad;
      const wchar_t* failed;
    };
    const Table tables[] = {
        {L"Red", L"SetCurrent failed to parse Red Gamma table - %s", L"SetCurrent failed to set Red Gamma table - %s"},
        {L"Green", L"SetCurrent failed to parse Green Gamma table - %s",
         L"SetCurrent failed to set Green Gamma table - %s"},
        {L"Blue", L"SetCurrent failed to parse Blue Gamma table - %s", L"SetCurrent failed to set Blue Gamma table - %s"},
        {L"Gray", L"SetCurrent failed to parse Gray Gamma table - %s", L"SetCurrent failed to set Gray Gamma table - %s"},
    };
    for (const Table& table : tables) {
      node->Restore();
      std::wstring text;
      // A table the client leaves out keeps its working value.
      if (!GetText(m_in, table.name, text)) continue;
      // The parse only validates the text. The client's text is stored as given, and the parsed
      // bytes are dropped.
      BYTE scratch[kGammaTableBytes];
      if (!m_settings.ParseGamma(text.c_str(), scratch)) Fail(LLDERR_XML_INVALID_VALUE, table.bad, path);
      // The frame element is selected before each table is written.
      m_work.SelectNodes(path.c_str());
      if (!m_work.SetElementText(table.name, text.c_str())) Fail(LLDERR_LLD_FAILURE, table.failed, path);
    }
  }
}

void Merge::MatrixPass() {
  for (auto& node : SelectAll(m_in, L"//Matrix/TwelveBitMatrix")) {
    node->Restore();
    const std::wstring path = NodePath(m_in);
    if (!Match(path)) continue;
    std::wstring text;
    // An element without text leaves the working matrix unchanged.
    if (!GetContextText(m_in, text)) continue;
    WORD scratch[kMatrixEntries];
    if (!m_settings.ParseMatrix(text.c_str(), scratch)) {
      Fail(LLDERR_XML_INVALID_VALUE, L"SetCurrent failed to parse 3x3 Matrix - %s", path);
    }
    // Match left m_work on the matrix element, so the text is written there.
    if (!m_work.SetText(text.c_str())) Fail(LLDERR_LLD_FAILURE, L"SetCurrent failed to set 3x3 Matrix - %s", path);
  }
}

void Merge::PrinterPass() {
  for (auto& node : SelectAll(m_in, L"//PrinterEscString")) {
    node->Restore();
    const std::wstring path = NodePath(m_in);
    if (!Match(path)) continue;
    std::wstring text;
    // The escape text is stored as given, with no check of its content.
    if (!GetContextText(m_in, text)) continue;
    if (!m_work.SetText(text.c_str())) Fail(LLDERR_LLD_FAILURE, L"SetCurrent failed to PrinterEscString - %s", path);
  }
}

void Merge::ClarexPass() {
  for (auto& node : SelectAll(m_in, L"//ClarexStreamRequestOption")) {
    node->Restore();
    // Quiet: an element the full form lacks is skipped without an info line.
    if (!Match(NodePath(m_in), true)) continue;
    // The client's element replaces ours whole, as the parent's last child.
    if (m_work.DeleteNode()) m_work.AppendNodeFrom(&m_in);
  }
}

void Merge::TimeoutRule() {
  // Runs on the merged copy, after RangePass has corrected the value. A full form without the
  // sleep timeout is a failure.
  if (!m_work.SelectNodes(L"//SleepTimeout/Range/Value")) {
    Fail(LLDERR_LLD_FAILURE, L"SetCurrent failed because cannot find Timeout node in Supported settings");
  }
  std::wstring text;
  GetContextText(m_work, text);
  const int64_t sleep = ParseIntText(text);
  // The value must fit a WORD, 0 to 0xFFFF.
  if (sleep < 0 || sleep > 0xFFFF) {
    Fail(LLDERR_LLD_FAILURE, L"SetCurrent failed because cannot find Timeout value in Supported settings");
  }
  m_settings.StorePowerSavingTime(static_cast<WORD>(sleep));
  if (m_work.SelectNodes(L"//OffTimeout/Range/Value")) {
    GetContextText(m_work, text);
    int64_t off = ParseIntText(text);
    if (off < 0 || off > 0xFFFF) {
      Fail(LLDERR_LLD_FAILURE, L"SetCurrent failed because cannot find Timeout value in Supported settings");
    }
    // The scanner cannot switch off before it has gone to sleep.
    if (off > 0 && off < sleep) {
      m_work.SetText(std::to_wstring(sleep).c_str());
      off = sleep;
    }
    m_settings.StorePowerOffTime(static_cast<WORD>(off));
  }
}

void Merge::EjectRule() {
  auto sources = SelectAll(m_in, L"//Item[@Name=\"DocumentSource\"][@IsSet=\"true\"]");
  // Applies only when the client sets two or more DocumentSource items.
  if (sources.size() < 2) return;
  sources[1]->Restore();
  std::wstring type;
  GetAttr(m_in, L"Type", type);
  // The second source is used when its Type is Feeder. Otherwise the first is used.
  sources[type == L"Feeder" ? 1 : 0]->Restore();
  std::wstring eject;
  // Only a current eject direction of Back on that source triggers the rule.
  if (!GetText(m_in, L"EjectDirection/Enum/Value[@IsCurrent=\"true\"]", eject) || eject != L"Back") return;
  auto values = SelectAll(m_work, L"//Item[@Name=\"DocumentSource\"][@ID=\"Tray\"]/EjectDirection/Enum/*");
  // Among the working Tray's first two eject values, Front is made current and Back is cleared.
  // Each call that reports success marks the result adjusted.
  for (size_t i = 0; i < values.size() && i < 2; ++i) {
    values[i]->Restore();
    std::wstring text;
    GetContextText(m_work, text);
    if (text == L"Front" && m_work.SetAttribute(L"IsCurrent", L"true")) Adjust();
    if (text == L"Back" && m_work.RemoveAttribute(L"IsCurrent")) Adjust();
  }
}

}  // namespace

LLDError CZYNScannerSettingsBase::SetCurrent(const WCHAR* strSettings) {
  // result is declared before the trace holder, so it is still alive when the holder reads it
  // through the pointer at scope end.
  DWORD result = 0;
  CFuncTraceHolder trace(CreateFuncTrace(L"SetCurrent"));
  if (trace) trace->SetReturnDword(&result);
  result = SetCurrentBody(strSettings);
  return result;
}

LLDError CZYNScannerSettingsBase::SetCurrentBody(const WCHAR* strSettings) {
  // A fresh empty store, which Merge fills with a copy of the full form.
  auto work = std::make_unique<MSXML6StoreBSTR>();
  Merge merge(*this, *m_pFullForm, *work);
  const LLDError result = merge.Run(strSettings);
  // On any other code, m_pFullForm is left exactly as it was.
  if (result != 0 && result != LLDERR_SETTINGS_ADJUSTED) return result;

  // The merged document becomes the full form, and stays so only when the
  // conversion accepts it: the full form must keep describing the settings
  // the scanner actually uses.
  std::swap(m_pFullForm, work);
  // UpdateCurrent works from m_pFullForm, so the swap has to happen first.
  if (!UpdateCurrent()) {
    PXLOG_ERROR(L"SetCurrent failed because UpdateCurrent() failed");
    // Swapping back restores the previous full form. The rejected merge is freed together with
    // work.
    std::swap(m_pFullForm, work);
    return LLDERR_LLD_FAILURE;
  }
  return result;
}
