// A data source for btnhal's tests: the scripted module's DS_Entry hands
// each triplet to ScriptedSource::Handle in the test process, which answers
// from the test's script (or plain defaults: capabilities kept as set) and
// logs what it was sent.  One source at a time per process.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/globalmem.h"
#include "twain/PxTwain.h"

struct Triplet {
  Triplet() = default;
  Triplet(TW_UINT32 g, TW_UINT16 a, TW_UINT16 m) : dg(g), dat(a), msg(m) {}
  TW_UINT32 dg = 0;
  TW_UINT16 dat = 0;
  TW_UINT16 msg = 0;
  TW_UINT16 cap = 0;                  // DAT_CAPABILITY
  TW_UINT16 conType = 0;              // MSG_SET of a capability
  std::vector<uint8_t> container;     // its bytes, GlobalSize of them
  std::string origin;                 // the application's ProductName
  bool operator==(const Triplet& o) const { return dg == o.dg && dat == o.dat && msg == o.msg; }
};

inline std::string Describe(const Triplet& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%lu/0x%x/0x%x", static_cast<unsigned long>(t.dg), t.dat, t.msg);
  return text;
}

// A container the source hands back: the bytes are copied into memory the
// session's allocate function gives.
inline std::vector<uint8_t> OneValue(TW_UINT16 type, uint32_t item) {
  std::vector<uint8_t> b(sizeof(TW_ONEVALUE));
  std::memcpy(b.data(), &type, 2);
  std::memcpy(b.data() + 2, &item, 4);
  return b;
}
inline std::vector<uint8_t> Range(TW_UINT16 type, uint32_t min, uint32_t max, uint32_t step, uint32_t current) {
  TW_RANGE r{type, min, max, step, current, current};
  std::vector<uint8_t> b(sizeof r);
  std::memcpy(b.data(), &r, sizeof r);
  return b;
}
// An enumeration or array header followed by the items' bytes.
inline std::vector<uint8_t> List(TW_UINT16 conType, TW_UINT16 type, uint32_t count, uint32_t current,
                          const std::vector<uint8_t>& items) {
  std::vector<uint8_t> b;
  // Byte by byte: gcc's bounds check in optimised sanitizer builds misreads
  // ranges inserted into a short vector.
  auto put = [&b](const void* p, size_t n) {
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<const uint8_t*>(p)[i]);
  };
  put(&type, 2);
  put(&count, 4);
  if (conType == TWON_ENUMERATION) {
    put(&current, 4);
    put(&current, 4);
  }
  put(items.data(), items.size());
  return b;
}
// Whether a container sent begins with these bytes.
inline bool Starts(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  return got.size() >= want.size() && std::equal(want.begin(), want.end(), got.begin());
}
inline std::vector<uint8_t> U16Items(std::initializer_list<uint16_t> values) {
  std::vector<uint8_t> b;
  for (uint16_t v : values) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  }
  return b;
}

class ScriptedSource {
 public:
  // What the script answers for a triplet, or nothing for the defaults.
  using Script = std::function<std::optional<TW_UINT16>(const Triplet&, TW_MEMREF data)>;

  ScriptedSource() {
    current_ = this;
    identity.Id = 0;
    identity.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_DS2;
    std::strcpy(identity.ProductName, "PX480n");
    caps[CAP_INDICATORS] = OneValue(TWTY_BOOL, 1);
    caps[ICAP_XFERMECH] = OneValue(TWTY_UINT16, TWSX_MEMORY);
    caps[ICAP_UNITS] = OneValue(TWTY_UINT16, TWUN_INCHES);
    wchar_t text[32];
    std::swprintf(text, 32, L"%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&Entry)));
    SetEnvironmentVariableW(L"PX_SCRIPTED_DS_HANDLER", text);
  }
  ~ScriptedSource() {
    SetEnvironmentVariableW(L"PX_SCRIPTED_DS_HANDLER", nullptr);
    current_ = nullptr;
  }

  TW_UINT16 Fail(TW_UINT16 cc) {
    condition = cc;
    return TWRC_FAILURE;
  }
  // The capability's container as the source answers MSG_GET(CURRENT).
  TW_HANDLE Hand(const std::vector<uint8_t>& bytes) {
    TW_HANDLE h = entry.DSM_MemAllocate(static_cast<TW_UINT32>(bytes.size()));
    std::memcpy(entry.DSM_MemLock(h), bytes.data(), bytes.size());
    entry.DSM_MemUnlock(h);
    return h;
  }
  std::vector<Triplet> Sent(TW_UINT16 dat) const {
    std::vector<Triplet> out;
    for (const auto& t : log)
      if (t.dat == dat) out.push_back(t);
    return out;
  }

  TW_IDENTITY identity{};
  TW_ENTRYPOINT entry{};
  TW_UINT16 condition = TWCC_SUCCESS;
  TW_UINT16 statusRc = TWRC_SUCCESS;
  std::vector<Triplet> log;
  std::map<TW_UINT16, std::vector<uint8_t>> caps;
  std::set<TW_UINT16> unsupported;
  // What the defaults take and give besides capabilities.
  std::vector<TW_ELEMENT8> grey, rgb;          // the last responses set
  std::optional<TW_IMAGELAYOUT> layout;        // the last layout set
  std::optional<TW_IMAGELAYOUT> layoutRead;    // the layout MSG_GET answers
  TW_UINT32 customLength = 0;                  // InfoLength of the last settings block
  Script script;

 private:
  static TW_UINT16 Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    return current_ ? current_->Handle(origin, dg, dat, msg, data) : TWRC_FAILURE;
  }

  TW_UINT16 Handle(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    Triplet t{dg, dat, msg};
    if (origin) t.origin.assign(origin->ProductName, strnlen(origin->ProductName, sizeof origin->ProductName));
    auto* cap = static_cast<TW_CAPABILITY*>(data);
    if (dat == DAT_CAPABILITY && cap) {
      t.cap = cap->Cap;
      t.conType = cap->ConType;
      if (msg == MSG_SET && cap->hContainer) {
        auto* p = static_cast<uint8_t*>(GlobalLock(cap->hContainer));
        t.container.assign(p, p + GlobalSize(cap->hContainer));
        GlobalUnlock(cap->hContainer);
      }
    }
    if (dat != DAT_STATUS) log.push_back(t);
    if (script) {
      if (auto answer = script(t, data)) return *answer;
    }
    switch (dat) {
      case DAT_IDENTITY:
        if (msg == PXDS_MSG_GETIDENTITY && !origin) {
          *static_cast<TW_IDENTITY*>(data) = identity;
          return TWRC_SUCCESS;
        }
        return TWRC_SUCCESS;
      case DAT_ENTRYPOINT:
        entry = *static_cast<TW_ENTRYPOINT*>(data);
        return TWRC_SUCCESS;
      case DAT_STATUS: {
        static_cast<TW_STATUS*>(data)->ConditionCode = condition;
        condition = TWCC_SUCCESS;
        return statusRc;
      }
      case DAT_CAPABILITY:
        if (unsupported.count(t.cap)) return Fail(TWCC_CAPUNSUPPORTED);
        if (msg == MSG_SET) {
          if (t.container.size() >= sizeof(TW_ONEVALUE) && t.conType == TWON_ONEVALUE) {
            // A number item is kept as a one-value of its own size; a
            // string item whole.
            TW_UINT16 type = 0;
            std::memcpy(&type, t.container.data(), 2);
            const bool text = type >= TWTY_STR32 && type <= TWTY_STR255;
            caps[t.cap].assign(t.container.begin(), text ? t.container.end() : t.container.begin() + sizeof(TW_ONEVALUE));
          }
          return TWRC_SUCCESS;
        }
        if (msg == MSG_GET || msg == MSG_GETCURRENT) {
          auto it = caps.find(t.cap);
          if (it == caps.end()) return Fail(TWCC_CAPUNSUPPORTED);
          cap->ConType = TWON_ONEVALUE;
          cap->hContainer = Hand(it->second);
          return TWRC_SUCCESS;
        }
        return TWRC_SUCCESS;
      case DAT_GRAYRESPONSE:
      case DAT_RGBRESPONSE:
        if (msg == MSG_SET && data) {
          auto* table = static_cast<const TW_ELEMENT8*>(data);
          (dat == DAT_GRAYRESPONSE ? grey : rgb).assign(table, table + 256);
        }
        return TWRC_SUCCESS;
      case DAT_IMAGELAYOUT:
        if (msg == MSG_SET && data) layout = *static_cast<const TW_IMAGELAYOUT*>(data);
        if (msg == MSG_GET && data && layoutRead) *static_cast<TW_IMAGELAYOUT*>(data) = *layoutRead;
        return TWRC_SUCCESS;
      case DAT_CUSTOMDSDATA:
        if (msg == MSG_SET && data) customLength = static_cast<const TW_CUSTOMDSDATA*>(data)->InfoLength;
        return TWRC_SUCCESS;
      default:
        return TWRC_SUCCESS;
    }
  }

  static inline ScriptedSource* current_ = nullptr;
};

// One page (one side) a PageServer hands out.
struct ScriptedPage {
  TW_INT32 width = 0;
  TW_INT32 length = 0;  // what the image information says
  TW_INT16 bits = 24;
  TW_INT16 pixelType = TWPT_RGB;
  TW_UINT16 compression = TWCP_NONE;
  TW_UINT32 pageNumber = 1;
  TW_UINT32 side = TWCS_TOP;
  std::vector<uint8_t> rows;  // what the transfers deliver, RowBytes() a row
  uint32_t RowBytes() const { return ((uint32_t(bits) * uint32_t(width) + 7) / 8 + 3) / 4 * 4; }
};

// A data source serving pages from memory as the scanner's source does:
// transfer-ready through the source-manager entry when enabled, image
// information, memory transfers of whole rows (the last one TWRC_XFERDONE),
// page information and pending transfers.  Install() makes it the source's
// script; triplets it does not serve go to the source's defaults.
class PageServer {
 public:
  explicit PageServer(ScriptedSource& source) : source_(source) {}
  void Install() {
    source_.script = [this](const Triplet& t, TW_MEMREF data) { return Answer(t, data); };
  }
  // Reports transfer-ready to application `appId` as a source does.
  void Ready(TW_UINT32 to, TW_UINT16 message = MSG_XFERREADY) {
    TW_IDENTITY self{}, app{};
    app.Id = to;
    source_.entry.DSM_Entry(&self, &app, DG_CONTROL, DAT_NULL, message, nullptr);
  }

  std::vector<ScriptedPage> pages;
  size_t current = 0;
  size_t sent = 0;
  TW_UINT32 appId = 0;        // whom MSG_ENABLEDS reports transfer-ready to
  bool readyOnEnable = true;
  // How MSG_ENABLEDS is answered, and the condition DAT_STATUS then reads.
  TW_UINT16 enableRc = TWRC_SUCCESS;
  TW_UINT16 enableCondition = TWCC_SUCCESS;
  std::atomic<int> enables{0};  // MSG_ENABLEDS answered so far, for a reporting thread
  TW_UINT32 eoj = 0;
  TW_UINT16 readyMessage = MSG_XFERREADY;
  std::vector<TW_UINT32> lengths;  // Memory.Length of each transfer asked

  // What the server answers for a triplet; nothing for the source's defaults.
  std::optional<TW_UINT16> Answer(const Triplet& t, TW_MEMREF data) {
    if (t.dat == DAT_USERINTERFACE && t.msg == MSG_ENABLEDS) {
      if (readyOnEnable) Ready(appId, readyMessage);
      source_.condition = enableCondition;
      ++enables;
      return enableRc;
    }
    if (current >= pages.size()) return std::nullopt;
    const ScriptedPage& page = pages[current];
    if (t.dat == DAT_IMAGEINFO) {
      TW_IMAGEINFO info{};
      info.XResolution = TW_FIX32{300, 0};
      info.YResolution = TW_FIX32{300, 0};
      info.ImageWidth = page.width;
      info.ImageLength = page.length;
      info.SamplesPerPixel = page.pixelType == TWPT_RGB ? 3 : 1;
      info.BitsPerPixel = page.bits;
      info.PixelType = page.pixelType;
      info.Compression = page.compression;
      std::memcpy(data, &info, sizeof info);
      return TWRC_SUCCESS;
    }
    if (t.dat == DAT_IMAGEMEMXFER) {
      auto* x = static_cast<TW_IMAGEMEMXFER*>(data);
      const TW_UINT32 length = x->Memory.Length;
      void* mem = x->Memory.TheMem;
      lengths.push_back(length);
      const size_t rowBytes = page.RowBytes();
      const size_t fit = length / rowBytes * rowBytes;
      if (fit == 0) return source_.Fail(TWCC_BADVALUE);
      const size_t n = std::min(fit, page.rows.size() - sent);
      std::memcpy(mem, page.rows.data() + sent, n);
      sent += n;
      x->BytesWritten = static_cast<TW_UINT32>(n);
      return sent == page.rows.size() ? TWRC_XFERDONE : TWRC_SUCCESS;
    }
    if (t.dat == PXDS_DAT_PAGEINFO) {
      auto* block = static_cast<PXDS_PAGEINFO*>(data);
      const TW_UINT32 count = block->NumInfos;
      for (TW_UINT32 i = 0; i < count; ++i) {
        PXDS_PAGEINFO_ENTRY e;
        std::memcpy(&e, &block->Info[i], sizeof e);
        switch (e.InfoID) {
          case TWEI_DOCUMENTNUMBER: case TWEI_PAPERCOUNT: case TWEI_PAGENUMBER: e.Item = page.pageNumber; break;
          case TWEI_PAGESIDE: e.Item = page.side; break;
          case TWEI_FRAMENUMBER: e.Item = 1; break;
          case TWEI_PIXELFLAVOR: e.Item = TWPF_VANILLA; break;
          default: e.Item = 0; e.ReturnCode = TWRC_FAILURE; break;
        }
        std::memcpy(&block->Info[i], &e, sizeof e);
      }
      return TWRC_SUCCESS;
    }
    if (t.dat == DAT_PENDINGXFERS && t.msg == MSG_ENDXFER) {
      TW_PENDINGXFERS pending{};
      ++current;
      sent = 0;
      pending.Count = current < pages.size() ? 1 : 0;
      pending.EOJ = eoj;
      std::memcpy(data, &pending, sizeof pending);
      return TWRC_SUCCESS;
    }
    return std::nullopt;
  }

 private:
  ScriptedSource& source_;
};
