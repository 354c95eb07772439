#include "HostBackend.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "SettingsEditor.h"
#include "SettingsNodes.h"
#include "platform/com.h"
#include "platform/comserver.h"
#include "platform/fileio.h"
#include "platform/guid.h"
#include "platform/setupapi.h"
#include "platform/shellfolders.h"
#include "platform/textconv.h"
#include "platform/winreg.h"

namespace {

constexpr LONG kGetSupported = 6, kGetCurrent = 7, kCancelOperation = 11;
constexpr LONG kJobEnded = 6;
// One block a Produce: each block's rows go on to the application as soon
// as the host has read it, so that at a page's end (the scanner has drawn
// the next sheet in by then) only the last block is still on its way.
// Eight blocks a Produce kept up to 4 MiB of a page back until the
// Produce's end; the paper, not the calls, sets the pace either way.
constexpr LONGLONG kBlockSize = 512 * 1024;
constexpr LONG kBlocksPerProduce = 1;
// How long the source waits for a scanner that another application holds
// (or reads from) before it reports it in use: as long as the scanning
// program waits, on the same terms (each try waits that long in the host,
// and tries answered busy are repeated until that much time has passed).
constexpr DWORD kInUseWaitMs = 10000;
constexpr HRESULT kServerUnavailable = static_cast<HRESULT>(0x800706BAu);
constexpr HRESULT kDisconnected = static_cast<HRESULT>(0x80010108u);
// The scanner's own error codes the feeder reports.
constexpr LONG kPaperJam = 2, kCoverOpen = 4, kNoPaper = 7, kItemJammed = 8, kMultifeed = 10;
constexpr LONG kDeviceInUse = 0x8008;
// lldcore's own: the scanner did not answer within the command's time.
constexpr LONG kTimeout = 0x8001;
// The feeder's width in thousandths of an inch.
constexpr uint32_t kFeederWidth = 8500;

// A class key's TWAIN_DS_PATH, made a native path: relative to the
// Windows folder when it is not absolute.
std::string DataSourcePathOf(const std::wstring& keyPath) {
  wchar_t value[1024];
  DWORD size = sizeof(value);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, keyPath.c_str(), L"TWAIN_DS_PATH", RRF_RT_REG_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS)
    return {};
  std::wstring path = value;
  if (!path.empty() && path[0] != L'/' && path[0] != L'\\' && path.find(L':') == std::wstring::npos) {
    wchar_t windows[1024];
    GetWindowsDirectoryW(windows, 1024);
    path = std::wstring(windows) + L"\\" + path;
  }
  return px::FileNameToPath(path.c_str());
}

// The class subkeys ("0000") of the scanners that are plugged in now.
std::vector<std::wstring> PresentClassKeys() {
  std::vector<std::wstring> keys;
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_IMAGE, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return keys;
  for (DWORD i = 0;; ++i) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    if (!SetupDiEnumDeviceInfo(set, i, &device)) break;
    wchar_t driver[512] = {};
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_DRIVER, nullptr, reinterpret_cast<PBYTE>(driver),
                                           sizeof(driver) - sizeof(wchar_t), nullptr))
      continue;
    const std::wstring text = driver;
    keys.push_back(text.substr(text.find_last_of(L'\\') + 1));
  }
  SetupDiDestroyDeviceInfoList(set);
  return keys;
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return !a.empty() && !b.empty() && std::filesystem::equivalent(a, b, ec);
}

std::string Join(const std::vector<uint8_t>& table) {
  std::ostringstream text;
  for (size_t i = 0; i < table.size(); ++i) {
    char item[8];
    std::snprintf(item, sizeof item, "0x%02X", table[i]);
    text << (i == 0 ? "" : i % 16 == 0 ? "\n" : " ") << item;
  }
  return text.str();
}

void SetText(xmlNode* node, const std::string& text) {
  xmlNodeSetContent(node, reinterpret_cast<const xmlChar*>(text.c_str()));
}

// The side as TWAIN describes it, without its rows and their count.
DsSide LayoutOf(const pxscan::SideLayout& image) {
  DsSide side;
  side.width = image.width;
  side.bitsPerPixel = image.bitsPerPixel;
  side.bytesPerRow = image.bytesPerLine;
  side.pixelType = image.bitsPerPixel >= 24 ? TWPT_RGB : image.bitsPerPixel == 1 ? TWPT_BW : TWPT_GRAY;
  side.jpeg = image.jpeg;
  side.xResolution = image.xResolution;
  side.yResolution = image.yResolution;
  side.document = image.page;
  side.back = image.back;
  side.pixelFlavor = image.pixelGender == "WhiteIsZero" ? TWPF_VANILLA : TWPF_CHOCOLATE;
  return side;
}

// TWAIN's colour rows are red, green, blue: rows the scanner sent blue
// first are turned round in place.
void ToTwainOrder(const pxscan::SideLayout& image, uint8_t* rows, size_t bytes) {
  if (image.jpeg || image.bitsPerPixel != 24 || image.pixels != "BGR" || image.bytesPerLine == 0) return;
  const size_t perRow = image.bytesPerLine;
  for (size_t at = 0; at + perRow <= bytes; at += perRow) {
    uint8_t* p = rows + at;
    for (uint32_t x = 0; x + 3 <= perRow && x / 3 < image.width; x += 3) std::swap(p[x], p[x + 2]);
  }
}

// The side with the rows after the first `given` bytes, which a reader
// already has.
DsSide ToSide(pxscan::SideImage& image, size_t given) {
  DsSide side = LayoutOf(image);
  side.lines = image.lines;
  side.data = std::move(image.data);
  side.data.erase(side.data.begin(), side.data.begin() + static_cast<std::ptrdiff_t>(std::min(given, side.data.size())));
  ToTwainOrder(image, side.data.data(), side.data.size());
  return side;
}

// The same of a side that has ended while the assembler still holds it
// (the rest of its page is still coming): its bytes are copied.
DsSide EndedSide(const pxscan::SideImage& image, size_t given) {
  DsSide side = LayoutOf(image);
  side.lines = image.lines;
  size_t end = image.data.size();
  if (!image.jpeg) end = std::min<size_t>(end, size_t{image.lines} * image.bytesPerLine);
  const size_t from = std::min(given, end);
  side.data.assign(image.data.begin() + static_cast<std::ptrdiff_t>(from),
                   image.data.begin() + static_cast<std::ptrdiff_t>(end));
  ToTwainOrder(image, side.data.data(), side.data.size());
  return side;
}

}  // namespace

HostBackend::~HostBackend() { Close(); }

TW_UINT16 HostBackend::ConditionOf(HRESULT hr, LONG driverError) {
  if (hr == kServerUnavailable || hr == kDisconnected) return TWCC_CHECKDEVICEONLINE;
  // The host's bounds on one user: the user's share of its memory and the
  // files it can hold are memory to an application; a host that holds too
  // many connections serves no more clients now; a request it does not take
  // at that size is a value the application can change.
  if (hr == px::kComQuotaExceeded || hr == px::kComOutOfDescriptors) return TWCC_LOWMEMORY;
  if (hr == px::kComServerTooBusy) return TWCC_MAXCONNECTIONS;
  if (hr == px::kComRequestTooLarge) return TWCC_BADVALUE;
  if (hr == pxscan::kHalBusy || driverError == kDeviceInUse) return TWCC_MAXCONNECTIONS;
  switch (driverError) {
    case kPaperJam:
    case kItemJammed:
      return TWCC_PAPERJAM;
    case kCoverOpen:
      return TWCC_INTERLOCK;
    case kNoPaper:
      return TWCC_NOMEDIA;
    case kMultifeed:
      return TWCC_PAPERDOUBLEFEED;
    case kTimeout:
      return PXDS_TWCC_TIMEOUT;
    default:
      return hr == S_OK ? TWCC_SUCCESS : TWCC_OPERATIONERROR;
  }
}

TW_UINT16 HostBackend::Open() {
  comReady_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  const std::string own = px::FileNameToPath(ownFile_.c_str());
  TW_UINT16 why = TWCC_CHECKDEVICEONLINE;  // no scanner that is there names this file
  const std::vector<std::wstring> present = PresentClassKeys();
  for (const pxscan::ScannerClassKey& key : pxscan::FindScannerClassKeys()) {
    if (std::find(present.begin(), present.end(), key.index) == present.end()) continue;
    if (!SameFile(DataSourcePathOf(key.path), own)) continue;
    CLSID inproc = GUID_NULL;
    if (FAILED(CLSIDFromString(key.inprocClass.c_str(), &inproc))) continue;
    auto client = std::make_unique<pxscan::HalClient>();
    if (FAILED(client->Create(inproc))) continue;
    // While another application reads, the host answers busy at once.
    const HRESULT hr = pxscan::RetryWhileBusy([&] { return client->Connect(key.halClass); }, kInUseWaitMs);
    if (hr == S_OK) {
      client_ = std::move(client);
      return TWCC_SUCCESS;
    }
    // A scanner that is not there answers its host's failure; the next may.
    why = ConditionOf(hr, 0);
  }
  return why;
}

void HostBackend::Close() {
  EndJob();
  client_.reset();
  if (comReady_) CoUninitialize();
  comReady_ = false;
}

// The feeder's paper sensor is not asked: a sheet is assumed, and an empty
// feeder is reported when the job starts (TWCC_NOMEDIA).
TW_UINT16 HostBackend::PaperLoaded(bool* loaded) {
  *loaded = client_ != nullptr;
  return client_ ? TWCC_SUCCESS : TWCC_SEQERROR;
}

std::string HostBackend::EditSettings(const std::string& current, const DsScanSettings& s, std::string* error) {
  pxscan::ScanChoices choices;
  choices.resolution = s.resolution;
  choices.mode = s.pixelType == TWPT_RGB    ? pxscan::ColourMode::Colour
                 : s.pixelType == TWPT_GRAY ? pxscan::ColourMode::Grey
                                            : pxscan::ColourMode::LineArt;
  choices.duplex = s.duplex;
  choices.jpeg = s.jpeg && s.pixelType != TWPT_BW;
  choices.areaWidth = s.right - s.left;
  choices.areaLength = s.bottom - s.top;
  pxscan::SettingsEditor editor;
  if (!editor.Load(current, error) || !editor.Apply(choices, error)) return {};
  // Then the image-quality choices on every stream the editor chose.
  const std::string text = editor.Text();
  xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", XML_PARSE_NONET);
  if (!doc) {
    *error = "the edited settings cannot be read";
    return {};
  }
  auto level = [](int v) { return std::to_string(std::clamp(128 + v * 127 / 1000, 1, 255)); };
  for (xmlNode* stream : pxscan::Select(doc, nullptr, "//Item[@Name='Stream'][@IsSet='true']")) {
    for (xmlNode* n : pxscan::Select(doc, stream, ".//Brightness[@DependsOnValue='Main']/Range/Value"))
      SetText(n, level(s.brightness));
    for (xmlNode* n : pxscan::Select(doc, stream, ".//Contrast[@DependsOnValue='Main']/Range/Value"))
      SetText(n, level(s.contrast));
    for (xmlNode* n : pxscan::Select(doc, stream, ".//Threshold/Range/Value")) SetText(n, std::to_string(s.threshold));
    // The driver centres a frame whose left edge is 0; TWAIN's 0 is the
    // paper's left edge, which the driver calls 1.  A frame as wide as the
    // feeder lies in the same place either way, and from 1 it would lose
    // its last column at the feeder's edge.
    const uint32_t left = s.left == 0 && s.right >= kFeederWidth ? 0 : std::max(s.left, 1u);
    for (xmlNode* n : pxscan::Select(doc, stream, "./Frame/Left")) SetText(n, std::to_string(left));
    for (xmlNode* n : pxscan::Select(doc, stream, "./Frame/Top")) SetText(n, std::to_string(s.top));
    if (s.grayResponse.size() == 256)
      for (xmlNode* n : pxscan::Select(doc, stream, ".//Gamma/EightBit/Gray")) SetText(n, Join(s.grayResponse));
    const char* channels[] = {"Red", "Green", "Blue"};
    for (int c = 0; c < 3; ++c) {
      if (s.rgbResponse[c].size() != 256) continue;
      for (xmlNode* n : pxscan::Select(doc, stream, std::string(".//Gamma/EightBit/") + channels[c]))
        SetText(n, Join(s.rgbResponse[c]));
    }
  }
  std::string out;
  xmlBuffer* buffer = xmlBufferCreate();
  if (buffer && xmlNodeDump(buffer, doc, xmlDocGetRootElement(doc), 0, 0) >= 0)
    out.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)), static_cast<size_t>(xmlBufferLength(buffer)));
  if (buffer) xmlBufferFree(buffer);
  xmlFreeDoc(doc);
  return out;
}

TW_UINT16 HostBackend::StartJob(const DsScanSettings& settings) {
  if (!client_) return TWCC_SEQERROR;
  HRESULT hr = pxscan::RetryWhileBusy([&] { return client_->Lock(kInUseWaitMs); }, kInUseWaitMs);
  if (hr != S_OK) return ConditionOf(hr, 0);
  // The current settings, edited; a choice they do not offer (the back side
  // of a simplex setting) is made on the supported settings instead.
  std::wstring current;
  std::string error, document;
  hr = client_->Control(kGetCurrent, nullptr, &current);
  if (hr == S_OK) document = EditSettings(px::WideToUtf8(current), settings, &error);
  if (hr == S_OK && document.empty()) {
    hr = client_->Control(kGetSupported, nullptr, &current);
    if (hr == S_OK) document = EditSettings(px::WideToUtf8(current), settings, &error);
  }
  if (document.empty()) {
    client_->Unlock();
    return hr == S_OK ? TWCC_BADVALUE : ConditionOf(hr, 0);
  }
  job_ = std::make_unique<pxscan::HalJob>(*client_);
  job_->OnArrival([this](const pxscan::PageAssembler::Arrival& arrival) { Arrived(arrival); });
  hr = job_->Allocate(kBlockSize, kBlocksPerProduce);
  if (hr == S_OK) hr = job_->Configure(px::Utf8ToWide(document));
  if (hr != S_OK) {
    job_.reset();
    client_->Unlock();
    return ConditionOf(hr, 0);
  }
  duplex_ = settings.duplex;
  sides_.clear();
  live_.clear();
  anyHanded_ = false;
  streamed_ = Streamed{};
  jobEnded_ = false;
  return TWCC_SUCCESS;
}

TW_UINT16 HostBackend::NextSide(DsSide* side, bool* endOfJob, SideProgress* progress) {
  *endOfJob = false;
  bool begun = false;
  for (;;) {
    if (!sides_.empty()) {
      pxscan::SideImage& image = sides_.front();
      const SideKey key{image.page, image.back};
      const bool streamed = streamed_.on && streamed_.side == key;
      if (progress && !begun) progress->Begins(LayoutOf(image));
      *side = ToSide(image, streamed ? streamed_.given : 0);
      sides_.pop_front();
      Handed(key);
      return TWCC_SUCCESS;
    }
    if (jobEnded_ || !job_) {
      *endOfJob = true;
      return TWCC_SUCCESS;
    }
    if (progress) HandOnRows(progress, &begun);
    // A side that ended while the rest of its page is still coming (a
    // front the scanner sends before its back) is handed at its end, so
    // that the next one's transfer can begin as it arrives.
    if (const pxscan::SideImage* image = NextInAssembler(); image && image->ended) {
      const SideKey key{image->page, image->back};
      if (live_[key].inOrder) {
        const bool streamed = streamed_.on && streamed_.side == key;
        if (progress && !begun) progress->Begins(LayoutOf(*image));
        *side = EndedSide(*image, streamed ? streamed_.given : 0);
        Handed(key);
        return TWCC_SUCCESS;
      }
    }
    // A reader that wants no more of the side leaves the job mid-page:
    // EndJob's cancel then ejects the sheet in hand.
    if (progress && progress->Stopped()) return TWCC_OPERATIONERROR;
    pxscan::HalJob::Step step = job_->Produce();
    if (FAILED(step.hr) || step.hr == pxscan::kHalRefused || step.hr == pxscan::kHalBusy) {
      streamed_ = Streamed{};
      live_.clear();
      job_->DropPage();
      jobEnded_ = true;
      // An empty feeder before the first sheet is the end of an empty job.
      return ConditionOf(step.hr == S_OK ? E_FAIL : step.hr, step.errorCode);
    }
    for (auto& page : step.pages)
      for (auto& image : page) {
        // Out of the assembler: handed from sides_ now, unless it was
        // handed at its end.
        const SideKey key{image.page, image.back};
        live_.erase(key);
        if (anyHanded_ && key <= handed_) continue;
        sides_.push_back(std::move(image));
      }
    if (!job_->PageInProgress()) live_.clear();
    if (step.boundary == kJobEnded) jobEnded_ = true;
  }
}

void HostBackend::Handed(SideKey side) {
  anyHanded_ = true;
  handed_ = side;
  streamed_ = Streamed{};
}

// Every side the assembler begins is followed, the one handed next while
// it arrives; one whose placements do not follow on the bytes before it
// (a block early, or again) stops its rows going on, and the rest of the
// side is handed whole.
void HostBackend::Arrived(const pxscan::PageAssembler::Arrival& arrival) {
  Live& live = live_[SideKey{arrival.side.page, arrival.side.back}];
  if (!arrival.inOrder) live.inOrder = false;
}

// After a duplex page's front, its back; else the front of the first page
// after the last one handed (a back the scanner began first waits for it).
const pxscan::SideImage* HostBackend::NextInAssembler() {
  auto next = live_.end();
  if (anyHanded_ && duplex_ && !handed_.second) {
    next = live_.find(SideKey{handed_.first, true});
  } else {
    next = anyHanded_ ? live_.upper_bound(SideKey{handed_.first, true}) : live_.begin();
    if (next != live_.end() && next->first.second) next = live_.end();
  }
  return next == live_.end() || !job_ ? nullptr : job_->SideInProgress(next->first.first, next->first.second);
}

// The rows (or the JPEG stream's bytes) of the side handed next that came
// since the last look go on to the reader now, not once the side has
// ended.  (The side is still the assembler's: a page that ended came out
// whole into sides_, which is handed before anything is read again.)
void HostBackend::HandOnRows(SideProgress* progress, bool* begun) {
  const pxscan::SideImage* next = NextInAssembler();
  if (!next || next->data.empty()) return;
  const pxscan::SideImage& image = *next;
  const SideKey key{image.page, image.back};
  if (!streamed_.on || streamed_.side != key) streamed_ = Streamed{true, key, 0};
  if (!*begun) {
    progress->Begins(LayoutOf(image));
    *begun = true;
  }
  if (!live_[key].inOrder) return;
  size_t ready = image.data.size();
  if (!image.jpeg) {
    if (image.bytesPerLine == 0) return;
    const size_t perRow = image.bytesPerLine;
    ready = ready / perRow * perRow;
    if (image.ended) ready = std::min<size_t>(ready, size_t{image.lines} * perRow);
  }
  if (ready <= streamed_.given) return;
  const uint8_t* rows = image.data.data() + streamed_.given;
  const size_t bytes = ready - streamed_.given;
  if (!image.jpeg && image.pixels == "BGR") {
    rows_.assign(rows, rows + bytes);
    ToTwainOrder(image, rows_.data(), bytes);
    rows = rows_.data();
  }
  progress->Rows(rows, bytes);
  streamed_.given = ready;
}

void HostBackend::EndJob() {
  if (job_ && !jobEnded_ && client_) client_->Control(kCancelOperation, nullptr, nullptr);
  job_.reset();
  sides_.clear();
  live_.clear();
  anyHanded_ = false;
  streamed_ = Streamed{};
  if (client_ && client_->Locked()) client_->Unlock();
}
