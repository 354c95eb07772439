#include "Launcher.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <set>

#include "PersonWords.h"
#include "SideImageWriter.h"
#include "platform/globalmem.h"
#include "platform/guid.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "platform/winreg.h"

namespace pxlaunch {

namespace {

// The launcher's read buffer: the record's MaxBufferSize of this model.
constexpr long kReadBuffer = 64000;

struct Named {
  ULONG code;
  const char* name;
};

constexpr Named kStatusNames[] = {
    {KFHARDWARE_STATUS_OK, "KFHARDWARE_STATUS_OK"},
    {KFHARDWARE_STATUS_ADF_PAGE, "KFHARDWARE_STATUS_ADF_PAGE"},
    {KFHARDWARE_STATUS_BACKSIDE, "KFHARDWARE_STATUS_BACKSIDE"},
    {KFHARDWARE_STATUS_FAIL, "KFHARDWARE_STATUS_FAIL"},
    {KFHARDWARE_STATUS_ADF_EMPTY, "KFHARDWARE_STATUS_ADF_EMPTY"},
    {KFHARDWARE_STATUS_LAMPWARMUP, "KFHARDWARE_STATUS_LAMPWARMUP"},
    {KFHARDWARE_STATUS_DRIVERBUSY, "KFHARDWARE_STATUS_DRIVERBUSY"},
    {KFHARDWARE_STATUS_PAPERJAM, "KFHARDWARE_STATUS_PAPERJAM"},
    {KFHARDWARE_STATUS_LIDOPEN, "KFHARDWARE_STATUS_LIDOPEN"},
    {KFHARDWARE_STATUS_NOTFOUND, "KFHARDWARE_STATUS_NOTFOUND"},
    {KFHARDWARE_STATUS_HWBROKEN, "KFHARDWARE_STATUS_HWBROKEN"},
    {KFHARDWARE_STATUS_INTERNALFAULT, "KFHARDWARE_STATUS_INTERNALFAULT"},
    {KFHARDWARE_STATUS_SHIPLOCK, "KFHARDWARE_STATUS_SHIPLOCK"},
    {KFHARDWARE_STATUS_TIMEOUT, "KFHARDWARE_STATUS_TIMEOUT"},
    {KFHARDWARE_STATUS_OUT_OF_MEMORY, "KFHARDWARE_STATUS_OUT_OF_MEMORY"},
    {KFHARDWARE_STATUS_USERCANCEL, "KFHARDWARE_STATUS_USERCANCEL"},
    {KFHARDWARE_STATUS_DOCSKEW, "KFHARDWARE_STATUS_DOCSKEW"},
    {KFHARDWARE_STATUS_NODOCPRESENT, "KFHARDWARE_STATUS_NODOCPRESENT"},
    {KFHARDWARE_STATUS_NOTSUPPORTED, "KFHARDWARE_STATUS_NOTSUPPORTED"},
    {KFHARDWARE_STATUS_DOUBLE_FEED, "KFHARDWARE_STATUS_DOUBLE_FEED"},
    {KFHARDWARE_STATUS_BLANK_PAGE, "KFHARDWARE_STATUS_BLANK_PAGE"},
};

constexpr Named kStatusSentences[] = {
    {KFHARDWARE_STATUS_FAIL, "the scan failed"},
    {KFHARDWARE_STATUS_ADF_EMPTY, "the feeder is empty; load the paper"},
    {KFHARDWARE_STATUS_NODOCPRESENT, "the feeder is empty; load the paper"},
    {KFHARDWARE_STATUS_DRIVERBUSY, "the scanner is in use by another application"},
    {KFHARDWARE_STATUS_PAPERJAM, pxscan::kPaperJamWords},
    {KFHARDWARE_STATUS_DOUBLE_FEED, "two sheets went in at once; load them again"},
    {KFHARDWARE_STATUS_LIDOPEN, "the scanner's cover is open; close it"},
    {KFHARDWARE_STATUS_NOTFOUND, "the scanner was not found"},
    {KFHARDWARE_STATUS_HWBROKEN, "the scanner reports a hardware fault"},
    {KFHARDWARE_STATUS_TIMEOUT, pxscan::kNoAnswerWords},
    {KFHARDWARE_STATUS_OUT_OF_MEMORY, "there is not enough memory"},
    {KFHARDWARE_STATUS_USERCANCEL, "the scan was cancelled"},
    {KFHARDWARE_STATUS_DOCSKEW, "the sheet went in skewed; load it again"},
    {KFHARDWARE_STATUS_NOTSUPPORTED, "the scanner does not offer these settings"},
};

// "200, 300 or 600".
std::string Choice(const std::set<LONG>& values) {
  std::string text;
  size_t i = 0;
  for (LONG v : values) {
    if (i > 0) text += i + 1 == values.size() ? " or " : ", ";
    text += std::to_string(v);
    ++i;
  }
  return text;
}

// Text in global memory, as the launcher hands it to the plug-in in a
// record's `Value`.
class GlobalText {
 public:
  explicit GlobalText(const std::string& text) {
    m_handle = GlobalAlloc(GMEM_MOVEABLE, text.size() + 1);
    if (!m_handle) return;
    if (auto* p = static_cast<char*>(GlobalLock(m_handle))) {
      std::memcpy(p, text.c_str(), text.size() + 1);
      GlobalUnlock(m_handle);
    }
  }
  ~GlobalText() {
    if (m_handle) GlobalFree(m_handle);
  }
  GlobalText(const GlobalText&) = delete;
  GlobalText& operator=(const GlobalText&) = delete;
  LONG Field() const { return static_cast<LONG>(reinterpret_cast<uintptr_t>(m_handle)); }

 private:
  HGLOBAL m_handle = nullptr;
};

std::wstring TakeText(BSTR text) {
  std::wstring s = text ? text : L"";
  SysFreeString(text);
  return s;
}

// The first and last two bytes of a JPEG stream as it is read: a whole
// stream begins with its start-of-image marker and ends with its
// end-of-image marker.
class JpegEnds {
 public:
  void Add(const uint8_t* bytes, size_t size) {
    if (size == 0) return;
    for (size_t i = 0; m_count + i < 2 && i < size; ++i) m_head[m_count + i] = bytes[i];
    m_tail[0] = size >= 2 ? bytes[size - 2] : m_tail[1];
    m_tail[1] = bytes[size - 1];
    m_count += size;
  }
  bool Whole() const {
    return m_count >= 4 && m_head[0] == 0xFF && m_head[1] == 0xD8 && m_tail[0] == 0xFF && m_tail[1] == 0xD9;
  }

 private:
  uint64_t m_count = 0;
  uint8_t m_head[2] = {}, m_tail[2] = {};
};

IHardwareInterface* CreatePlugin(const GUID& clsid, HRESULT* result = nullptr) {
  IHardwareInterface* hw = nullptr;
  const HRESULT hr =
      CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IHardwareInterface, reinterpret_cast<void**>(&hw));
  if (result) *result = hr;
  return SUCCEEDED(hr) ? hw : nullptr;
}

ULONG Command(IHardwareInterface* hw, KFSCANCOMMAND cmd, KFSCANINFO* record) {
  KFSTATUS status = KFHARDWARE_STATUS_OK;
  if (FAILED(hw->ScanCommand(cmd, record, &status))) return KFHARDWARE_STATUS_FAIL;
  return static_cast<ULONG>(status);
}

// Whether the data source takes `dpi` as it is: its settings block of that
// one line, which it refuses for a value it does not offer (the plug-in's
// own configuration would settle on the nearest instead).  The sheet path
// is left alone, so an empty feeder does not answer for the source.
bool SourceTakes(IHardwareInterface* hw, const KFSCANINFO& record, LONG dpi) {
  const std::string line = "resolution=" + std::to_string(dpi) + "\n";
  GlobalText block(line);
  KFSCANINFO probe = record;
  probe.DataType = KFSCANMODE_DSDATA;
  probe.Value = 0x4477;  // a settings block in `Mirror`, `Negative` bytes
  probe.Mirror = block.Field();
  probe.Negative = static_cast<LONG>(line.size());
  probe.ADF = probe.Sheetfed = 0;
  long configured = 0;
  return SUCCEEDED(hw->Scan(KFSCAN_CONFIG, &probe, 0, nullptr, &configured)) && probe.Xresolution == dpi;
}

// The resolutions the plug-in lists that the data source takes.
std::set<LONG> OfferedResolutions(IHardwareInterface* hw, const KFSCANINFO& record) {
  std::set<LONG> offered;
  BSTR list = nullptr;
  if (FAILED(hw->get_SupportedResolutions(&list))) return offered;
  const std::wstring text = TakeText(list);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(L',', at);
    if (end == std::wstring::npos) end = text.size();
    const LONG dpi = static_cast<LONG>(std::wcstol(text.substr(at, end - at).c_str(), nullptr, 10));
    at = end + 1;
    if (dpi > 0 && SourceTakes(hw, record, dpi)) offered.insert(dpi);
  }
  return offered;
}

KFSCANMODE DataTypeOf(ScanType type) {
  switch (type) {
    case ScanType::LineArt:
      return KFSCANMODE_BITONAL;
    case ScanType::Grey:
      return KFSCANMODE_GREY;
    default:
      return KFSCANMODE_COLOR;
  }
}

}  // namespace

std::string StatusName(ULONG status) {
  for (const Named& n : kStatusNames)
    if (n.code == status) return n.name;
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

std::string StatusSentence(ULONG status) {
  for (const Named& n : kStatusSentences)
    if (n.code == status) return n.name;
  return "";
}

std::vector<GUID> FindPlugins() {
  std::vector<GUID> plugins;
  HKEY classes = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_READ, &classes) != ERROR_SUCCESS) return plugins;
  const std::wstring category = L"\\Implemented Categories\\" + px::GuidToString(pxids::kLauncherHardwareCategory);
  for (DWORD i = 0;; ++i) {
    wchar_t name[80];
    DWORD length = 80;
    const LSTATUS r = RegEnumKeyExW(classes, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS) continue;
    HKEY marked = nullptr;
    if (RegOpenKeyExW(classes, (std::wstring(name) + category).c_str(), 0, KEY_READ, &marked) != ERROR_SUCCESS)
      continue;
    RegCloseKey(marked);
    if (auto clsid = px::ParseGuid(name)) plugins.push_back(*clsid);
  }
  RegCloseKey(classes);
  return plugins;
}

std::vector<Scanner> FindScanners(std::FILE* err, bool* anyPlugin) {
  std::vector<Scanner> scanners;
  *anyPlugin = false;
  for (const GUID& clsid : FindPlugins()) {
    HRESULT hr = S_OK;
    IHardwareInterface* lister = CreatePlugin(clsid, &hr);
    if (!lister) {
      // A plug-in another user registered in a folder this user may not
      // enter: which module, and why.
      const std::string module = hr == CO_E_DLLNOTFOUND ? pxscan::ClassModuleWords(clsid) : "";
      std::fprintf(err, "plug-in %s: cannot be created%s\n", px::WideToUtf8(px::GuidToString(clsid)).c_str(),
                   module.empty() ? "" : (": " + module).c_str());
      continue;
    }
    *anyPlugin = true;
    // The plug-in's friendly name becomes the list of its installed
    // instances' names.
    KFSCANINFO record{};
    Command(lister, KFSCAN_PUT_LIST_IN_FRIENDLY_NAME, &record);
    BSTR list = nullptr;
    const std::wstring names = SUCCEEDED(lister->get_FriendlyName(&list)) ? TakeText(list) : std::wstring();
    lister->Release();
    for (size_t at = 0; at <= names.size() && !names.empty();) {
      size_t end = names.find(L':', at);
      if (end == std::wstring::npos) end = names.size();
      Scanner s;
      s.plugin = clsid;
      s.friendlyName = names.substr(at, end - at);
      at = end + 1;
      if (s.friendlyName.empty()) continue;
      const size_t hash = s.friendlyName.rfind(L" #");
      if (hash != std::wstring::npos) s.number = static_cast<LONG>(std::wcstol(s.friendlyName.c_str() + hash + 2, nullptr, 10));
      s.object = CreatePlugin(clsid);
      if (!s.object) continue;
      KFSCANINFO numbered{};
      numbered.Value = s.number;
      Command(s.object, KFSCAN_SET_FRIENDLY_NUMBER, &numbered);
      long installed = 0;
      if (FAILED(s.object->IsInstalled(&installed)) || installed != 1) {
        s.object->Release();
        s.object = nullptr;
      }
      scanners.push_back(std::move(s));
    }
  }
  return scanners;
}

void ReleaseScanners(std::vector<Scanner>* scanners) {
  for (Scanner& s : *scanners)
    if (s.object) s.object->Release();
  scanners->clear();
}

ScanResult ScanBatch(IHardwareInterface* hw, const ScanRequest& request, std::FILE* out) {
  ScanResult result;
  // What a launcher killed while it wrote a page into this folder left.
  pxscan::RemoveAbandonedSideFiles(request.folder);
  const char* prefix = request.prefix.c_str();
  auto failed = [&](const char* what, ULONG status) {
    result.status = status;
    std::string sentence = request.explain ? request.explain(status) : "";
    if (sentence.empty()) sentence = StatusSentence(status);
    result.why = sentence.empty() ? StatusName(status) : sentence + " (" + StatusName(status) + ")";
    if (status == KFHARDWARE_STATUS_FAIL || status == KFHARDWARE_STATUS_NOTFOUND) {
      // Bare, these two say nothing a person can act on.
      std::fprintf(out, "%s%s failed: %s\n", prefix, what, result.why.c_str());
    } else {
      // A busy driver is the scanner held by another application, which the
      // data source has already waited for; the user is told so in the words
      // the scanning program uses.
      const char* why = status == KFHARDWARE_STATUS_DRIVERBUSY ? ": the scanner is in use by another application" : "";
      std::fprintf(out, "%s%s failed: %s%s\n", prefix, what, StatusName(status).c_str(), why);
    }
    std::fflush(out);
  };

  KFSCANINFO* defaults = nullptr;
  if (FAILED(hw->GetDefaults(&defaults)) || !defaults) {
    failed("GetDefaults", KFHARDWARE_STATUS_OUT_OF_MEMORY);
    return result;
  }
  KFSCANINFO record = *defaults;
  CoTaskMemFree(defaults);

  if (ULONG s = Command(hw, KFSCAN_INITIALIZE, &record); KFStatusFailed(s)) {
    failed("KFSCAN_INITIALIZE", s);
    Command(hw, KFSCAN_UNINITIALIZE, &record);
    return result;
  }
  const FunctionProfile& p = request.profile;
  record.Duplex = p.duplex ? 1 : 0;
  if (request.side != Side::None) {
    GlobalText event(request.side == Side::Duplex ? "DUPLEX" : "SIMPLEX");
    record.Value = event.Field();
    Command(hw, KFSCAN_CUSTOMIZE_EVENT, &record);
    record.Value = 0;
  }
  if (ULONG s = Command(hw, KFSCAN_GETADFSTATUS, &record); KFStatusFailed(s)) {
    failed("KFSCAN_GETADFSTATUS", s);
    Command(hw, KFSCAN_UNINITIALIZE, &record);
    return result;
  }

  // The plug-in settles on the nearest resolution the data source offers;
  // one asked for by name is refused instead, before a sheet is fed.
  // A source that takes none of them fails for another reason, which the
  // scan itself then meets and tells.
  if (request.exactResolution && !SourceTakes(hw, record, p.resolution)) {
    if (const std::set<LONG> offered = OfferedResolutions(hw, record); !offered.empty()) {
      result.status = KFHARDWARE_STATUS_NOTSUPPORTED;
      result.notOffered = true;
      result.why = std::to_string(p.resolution) + " dpi is not offered; choose " + Choice(offered);
      Command(hw, KFSCAN_UNINITIALIZE, &record);
      return result;
    }
  }

  // The window in pixels of the resolution; its extents are edges.
  record.DataType = DataTypeOf(p.type);
  record.Xresolution = record.Yresolution = p.resolution;
  record.Window = {0, 0, static_cast<LONG>(int64_t{p.width} * p.resolution / 1000),
                   static_cast<LONG>(int64_t{p.length} * p.resolution / 1000)};
  record.Compression = p.jpeg && p.type != ScanType::LineArt ? static_cast<LONG>((p.quality << 16) | 1) : 0;
  GlobalText options(p.options);
  record.Value = options.Field();
  long configured = 0;
  const HRESULT hr = hw->Scan(KFSCAN_CONFIG, &record, 0, nullptr, &configured);
  // The option text is the plug-in's only until the record is configured.
  record.Value = 0;
  if (FAILED(hr)) {
    failed("KFSCAN_CONFIG", KFStatusFailed(static_cast<ULONG>(configured)) ? static_cast<ULONG>(configured)
                                                                          : static_cast<ULONG>(KFHARDWARE_STATUS_FAIL));
    Command(hw, KFSCAN_UNINITIALIZE, &record);
    return result;
  }
  std::vector<BYTE> buffer(kReadBuffer);
  uint32_t page = 0;
  auto stopAsked = [&] { return request.stop && WaitForSingleObject(request.stop, 0) == WAIT_OBJECT_0; };
  auto stage = [&](BatchStage s) {
    if (request.stage) request.stage->store(s);
  };
  // The scanner draws the next sheet in as each page ends (the source
  // knows it and says so at the page's finish): a sheet waiting there,
  // not yet started, goes out unread with the cancel of a stop.
  bool sheetWaiting = false;
  bool pageOpen = false;  // between a duplex page's two sides
  // Pages already in the folder stay: these are numbered on after them.
  pxscan::PageNames names(request.folder);
  for (unsigned guard = 0; guard < 100000; ++guard) {
    // A stop asked is taken between pages, never inside one: no further
    // page is started.  Before the first nothing was drawn in.
    if (!pageOpen && stopAsked()) {
      if (sheetWaiting) {
        Command(hw, KFSCAN_CANCELSCAN, &record);
        result.sheetEjected = true;
      }
      result.stopped = true;
      break;
    }
    // The back of a duplex page is the page in hand.
    if (!pageOpen) stage(kBatchStarting);
    long written = 0;
    HRESULT r = hw->Scan(KFSCAN_START, &record, kReadBuffer, buffer.data(), &written);
    if (r != S_OK) {
      failed("KFSCAN_START", static_cast<ULONG>(r));
      break;
    }
    stage(kBatchInPage);
    pxscan::SideImage side;
    side.back = record.Duplex != 0 && record.ActiveSide != 0;
    if (!side.back) ++page;
    side.page = page;
    side.jpeg = (record.Compression & 0xFFFF) == 1;
    side.width = static_cast<uint32_t>(record.WidthPixels);
    side.bytesPerLine = static_cast<uint32_t>(record.WidthBytes);
    side.bitsPerPixel = static_cast<uint32_t>(record.PixelBits);
    side.xResolution = side.yResolution = static_cast<uint32_t>(record.Xresolution);
    // The plug-in hands colour rows over blue first.
    side.pixels = "BGR";
    side.interleave = "Pixel";
    // The side is written as its rows come (the data source hands them on
    // as the scanner sends them), so at its end only its last rows are
    // left to compress before the file takes its name.  A side whose file
    // cannot be written (a full disk) is lost whatever more is read of it:
    // the batch stops there, the sheet in hand ejected, instead of reading
    // it to its end and drawing the next sheet in.
    pxscan::SideFileWriter writer;
    std::string error;
    bool writing = writer.Open(side, request.folder, &error);
    uint64_t bytes = 0;
    JpegEnds ends;
    while (writing && r == S_OK && written > 0) {
      writing = writer.Add(buffer.data(), static_cast<size_t>(written), &error);
      if (side.jpeg) ends.Add(buffer.data(), static_cast<size_t>(written));
      bytes += static_cast<uint64_t>(written);
      if (writing) r = hw->Scan(KFSCAN_SCAN, &record, kReadBuffer, buffer.data(), &written);
    }
    if (!writing) {
      Command(hw, KFSCAN_CANCELSCAN, &record);
      std::fprintf(out, "%spage %u %s: not written: %s\n", prefix, page, side.back ? "back" : "front",
                   error.c_str());
      result.status = KFHARDWARE_STATUS_FAIL;
      // The cancel ejects the sheet the scanner holds, unread: the person
      // puts it back, as the scanning program tells of the same failure.
      result.why = "page " + std::to_string(page) + " was not written: " + error +
                   "; the sheet in the scanner was ejected unread: make room in " + request.folder.string() +
                   ", put that sheet back and scan again";
      break;
    }
    if (r != S_OK) {
      failed("KFSCAN_SCAN", static_cast<ULONG>(r));
      break;
    }
    // The side is whole at its empty read: it is kept even when the finish
    // reports what befell the next sheet (a jam in the feeder).
    side.imageSize = bytes;
    side.lines = side.jpeg ? static_cast<uint32_t>(std::max<LONG>(record.Lines, 0)) : writer.Lines();
    side.ended = true;
    // A JPEG stream the plug-in ended without its start or its end is told
    // as lost, never kept as a page.
    if (writing && side.jpeg && !ends.Whole()) {
      writing = false;
      error = bytes == 0 ? "the scanner's JPEG stream came empty" : "the scanner's JPEG stream came cut short";
    }
    if (writing) writing = writer.Commit(&names, &error);
    if (!writing) {
      std::fprintf(out, "%spage %u %s: not written: %s\n", prefix, page, side.back ? "back" : "front",
                   error.c_str());
      result.status = KFHARDWARE_STATUS_FAIL;
      result.why = "page " + std::to_string(page) + " was not written: " + error;
      break;
    }
    ++result.sides;
    const bool pageEnds = !(record.Duplex != 0 && !side.back);
    if (pageEnds) {
      result.pages = page;
      stage(kBatchIdle);
    }
    std::fprintf(out, "%spage %u %s: %s (%u x %u, %s)\n", prefix, page, side.back ? "back" : "front",
                 names.NameOf(side).string().c_str(), side.width, side.lines,
                 side.jpeg ? "JPEG" : ScanTypeName(p.type));
    // A reader of these lines that has gone (`| head`) stops the batch as a
    // Ctrl-C does: after the page in hand, its pages kept.
    if (std::fflush(out) != 0 && !result.outputClosed) {
      result.outputClosed = true;
      if (request.stop) SetEvent(request.stop);
    }
    long none = 0;
    r = hw->Scan(KFSCAN_FINISH, &record, 0, nullptr, &none);
    if (r != S_OK) {
      failed("KFSCAN_FINISH", static_cast<ULONG>(r));
      break;
    }
    // The end of the batch: the scanner found the feeder empty.
    if (record.Value == 1) {
      result.stopped = stopAsked();
      break;
    }
    pageOpen = !pageEnds;
    sheetWaiting = pageEnds;
  }
  stage(kBatchIdle);
  Command(hw, KFSCAN_UNINITIALIZE, &record);
  return result;
}

}  // namespace pxlaunch
