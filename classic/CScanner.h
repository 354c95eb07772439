// The scanner model: the device's inquiry data and the model's capabilities,
// the client's scan parameters and what the device is asked for instead
// (resolution, mode and length adjustments), the 96-byte window, the read
// block size, line alignments and duplex settings, and the image-process
// stage lists of a job.  CScanner is the generic model, CHQ300 this driver's.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "CImageProcess.h"
#include "IPStageParams.h"
#include "InquiryLayout.h"
#include "IoObject.h"
#include "PX480n.h"
#include "platform/threadsafety.h"

struct DeviceContext;

// ScanMode values the model tells apart.
inline constexpr uint32_t kModeLineart = 0, kModeHalftone = 1, kModeGray = 2, kModeDither = 3, kModeColor = 4,
                          kModeErrorDiffusion = 5;
inline constexpr uint32_t kModeYcc422 = 0x1000004, kModeYcc420 = 0x2000004, kModeJpegColor1 = 0x3000004,
                          kModeJpegColor2 = 0x4000004, kModeJpegColor3 = 0x5000004, kModeJpegGray = 0x6000002,
                          kModeJbigLineart = 0x7000000, kModeJbigHalftone = 0x7000001,
                          kModeJbigDither = 0x7000003, kModeJbigDiffusion = 0x7000005;
inline constexpr uint32_t kOpenEndedLines = 0xFFFFFFFF;

// ScanMethod values the driver tells apart: where the paper is scanned and
// which of its sides.
enum ScanMethodValue : uint16_t {
  kMethodFlatbed = 0,
  kMethodFeeder = 1,     // the feeder, the front side
  kMethodDuplex = 4,     // the feeder, both sides
  kMethodRear = 5,       // the feeder, the rear side alone
  kMethodRearRead = 12,  // read with the device's rear read kind (no parameter check lets it in)
};
inline bool IsFeederMethod(uint32_t method) {
  return method == kMethodFeeder || method == kMethodDuplex || method == kMethodRear;
}

// CtrlMode bits the driver tells apart.
enum CtrlModeBit : uint16_t {
  kCtrlPagedStart = 0x01,   // every later sheet waits for its own HXStartScan
  kCtrlFixedLength = 0x02,  // a page comes at its full size, padded (a JPEG or JBIG window's compression variant)
  kCtrlContinuous = 0x04,   // without paged start: the feeder goes on with the next sheet by itself
  kCtrlWindowBit3 = 0x08,   // with paged start, and
  kCtrlWindowBit4 = 0x10,   // without it: the window's byte 62 bit 0x02
};

// How the device sends a duplex sheet's rear side: byte 4 of its answer to
// kDataDuplexTransfer, read as a duplex job starts.  A value above 7 gives
// the job no rear side (ReadDuplexTransfer).
enum class DuplexTransfer : uint8_t {
  kSameRead = 0,                 // read with the front, into the rear area, as bare bytes
  kInterleaved = 1,              // interleaved with the front in one stream, chunk by chunk
  kInterleavedMarkCarries = 2,   // as 1; a page's end mark may fall inside a block, its rest opening the next page
  kInterleavedGap = 3,           // as 1; the rear piece of a short last pair follows a gap that fills the front chunk
  kAlternate = 4,                // the page's reads alternate, front then rear
  kAlternate5 = 5,               // as 4
  kFrontStreamPackets = 6,       // the rear follows in the front stream, in packets of its own
  kSameReadPackets = 7,          // read with the front, into the rear area, in packets of its own
};
// Both sides in the front stream, split by the de-duplex thread.
inline bool IsInterleaved(DuplexTransfer m) {
  return m == DuplexTransfer::kInterleaved || m == DuplexTransfer::kInterleavedMarkCarries ||
         m == DuplexTransfer::kInterleavedGap;
}
inline bool IsAlternate(DuplexTransfer m) { return m == DuplexTransfer::kAlternate || m == DuplexTransfer::kAlternate5; }
// The rear comes with the front's read command, into the rear area.
inline bool RearInSameRead(DuplexTransfer m) {
  return m == DuplexTransfer::kSameRead || uint8_t(m) >= uint8_t(DuplexTransfer::kSameReadPackets);
}
// The rear side comes in packets of its own, with their headers.
inline bool RearInOwnPackets(DuplexTransfer m) {
  return m == DuplexTransfer::kFrontStreamPackets || m == DuplexTransfer::kSameReadPackets;
}

inline bool IsColorJpeg(uint32_t mode) {
  return mode == kModeJpegColor1 || mode == kModeJpegColor2 || mode == kModeJpegColor3;
}
// The family of a mode is its high byte: 0 plain, 1 and 2 YCC, 3 to 6
// JPEG, 7 JBIG.
inline bool IsPlainFamily(uint32_t mode) { return (mode >> 24) == 0; }
inline bool IsYcc(uint32_t mode) { return (mode >> 24) == 1 || (mode >> 24) == 2; }
inline bool IsJpegFamily(uint32_t mode) { return (mode >> 24) >= 3 && (mode >> 24) <= 6; }
inline bool IsJbig(uint32_t mode) { return (mode >> 24) == 7; }
// JPEG or JBIG: the device sends each side in a length of its own.
inline bool IsCompressed(uint32_t mode) { return IsJpegFamily(mode) || IsJbig(mode); }
inline bool IsBilevel(uint32_t mode) {
  return mode == kModeLineart || mode == kModeHalftone || mode == kModeDither || mode == kModeErrorDiffusion;
}
// Compressed modes folded to the plain mode they carry.
uint32_t PlainMode(uint32_t mode);
// The window's mode bits of a scan mode (its low 24 bits) and depth: 0x1
// line art and dither, 0x2 halftone, 0x4 error diffusion, 0x8 to 0x20 gray
// of 4, 8 and 16 bits, 0x40 to 0x200 colour of 8, 24, 32 and 48 bits; 0 for
// any other.
uint32_t WindowModeBits(uint32_t mode, uint8_t bpp);
// The other way: the plain ScanMode of a window's (or the device's) mode
// bits; false for bits that name no mode.
bool ModeFromWindowBits(uint32_t bits, uint32_t* mode);

// The model capabilities the driver asks for, by what a model that has one
// does.  A model lists its numbers as it is made (CHQ300: 8, 9, 10, 12, 15,
// 19, 25, 29, 30, 60, 61, 63); the numbers are the models' own.  Where two
// numbers name one behaviour, each model family has its own.
enum class Capability : int {
  kYcc150 = 1,                   // the device sends YCC at 150 dpi
  kYcc200 = 2,                   // at 200 dpi
  kYcc300 = 3,                   // at 300 dpi
  kYcc600 = 4,                   // at 600 dpi
  kYcc = 7,                      // at any resolution
  kBackgroundLinesNormalised = 8,  // no background lines become 1 (2 for YCC); at most 100
  kListedOnly9 = 9,              // in this scanner's list; nothing in the driver asks for it
  kCalibrationEveryPage = 10,    // shading again before every later page
  kPagedContinuous11 = 11,       // continuous feeding done page by page, the length the feeder's
  kContinuousSkipsAStage = 12,   // the continuous reader goes from stage 1 after an end of page to 3, not 2
  kDeviceScansBackground = 13,   // the device scans the background itself; the driver reads none
  kRearByDuplex = 14,            // a rear-only scan is a duplex scan
  kContinuousSendsWindow = 15,   // page-by-page continuous feeding sends the window (and shading, matrix) per sheet
  kMatrixInEveryMode = 16,       // the colour matrix is sent for every mode, not only YCC
  kBackgroundAtWindowWidth = 19,  // the background is as wide as the window, not as the feeder
  kPagedContinuous20 = 20,       // as 11
  kMediaCheckEveryPage = 21,     // a media check after every page, the last one too
  kEndMarkCarries = 22,          // bytes after a page's end mark open the next page
  kEndMarkCarriesByOption = 23,  // the same when the model's second option byte is set
  kColourCalibrationByFlag = 25,  // colour shading where the format's flag bit 3 asks for it
  kColourCalibration = 26,       // colour shading whenever the format allows it
  kFixedPixelAlignment = 28,     // bi-level lines align to 8 pixels, 4-bit gray to 2, the rest to 1
  kCountersAtJobStart = 29,      // the device's counters are read as a job starts
  kBilevelInGray = 30,           // bi-level modes are scanned in 8-bit gray and made by the driver
  kGammaInverted = 33,           // gamma tables go to the device inverted
  kMultifeedToRelease = 34,      // a multi-feed goes on to the release of the page
  kUsbStatusText = 35,           // a connection text beginning "usb" reads "USB"
  kDiffusionInGray38 = 38,       // error diffusion is scanned in gray
  kInquiryRetried = 41,          // a failed inquiry is asked once more
  kNoCalibration = 42,           // the IO thread sends no shading
  kHalftoneAndDiffusionInGray = 43,  // halftone and error diffusion are scanned in gray
  kNoAlternateDuplex = 44,       // continuous duplex reads both sides in each read
  kDuplexReadTwoChunks = 48,     // a read of duplex mode 3 takes two interleave chunks
  kDiffusionInGray55 = 55,       // as 38
  kHalftoneInGray = 56,          // halftone is scanned in gray
  kBilevelPaddingInverted = 59,  // the bi-level padding colour is inverted
  kPagedStart = 60,              // later pages wait for the client's start-scan call
  kReleaseLinkAfterCancel = 61,  // a cancelled page's release asks for link 1
  kSnappedResolutions = 63,      // the device scans at 200, 300 or 600 dpi; the driver scales
};

// One stage list: its items and the parameter records they point to (kept
// at stable addresses for the pipeline to copy).
class StageList {
 public:
  void Clear();
  template <class P>
  void Add(uint32_t id, const P& param) {
    auto* copy = new P(param);
    m_params.emplace_back(copy, [](void* p) { delete static_cast<P*>(p); });
    m_items.push_back({id, copy});
  }
  const std::vector<IPStageItem>& Items() const { return m_items; }
  size_t Count() const { return m_items.size(); }

 private:
  std::vector<IPStageItem> m_items;
  std::vector<std::unique_ptr<void, void (*)(void*)>> m_params;
};

// One inquiry answer as the model keeps it: never written once it is put in
// place, so a reader holding it reads one answer whole, whatever the device
// answers when it is opened again meanwhile.
struct InquiryPage {
  static constexpr size_t kMax = 265;
  std::array<uint8_t, kMax> bytes{};
  size_t length = 0;
  // Byte n, 0 beyond what the device gave.
  uint8_t Inq(size_t n) const { return n < length ? bytes[n] : 0; }
  uint32_t InqBE16(size_t n) const { return uint32_t(Inq(n) << 8 | Inq(n + 1)); }
  uint32_t InqBE24(size_t n) const { return uint32_t(Inq(n) << 16 | Inq(n + 1) << 8 | Inq(n + 2)); }
  bool InqBit(inquiry::Bit b) const { return (Inq(b.byte) & b.mask) != 0; }
  size_t InquiryLength() const { return length; }
};

class CScanner : public HXObj {
 public:
  static constexpr size_t kInquiryMax = InquiryPage::kMax;
  static constexpr size_t kWindowLength = 96;

  explicit CScanner(std::initializer_list<Capability> capabilities);
  ~CScanner() override = default;

  // ---- Virtual slots ----
  virtual const StageList& GetStageList(int side) const;
  virtual void SetOptionByte(uint8_t value) { m_option = value; }
  virtual uint32_t JpegLineUnit() const { return 16; }
  virtual uint32_t ReadBlockSize() const;
  virtual bool HasCapability(Capability c) const {
    const int n = int(c);
    return n >= 0 && n < int(m_caps.size()) && m_caps.test(size_t(n));
  }
  virtual uint8_t GetOptionByte() const { return m_option; }
  virtual bool EndMarkCarriesOver() const {
    return HasCapability(Capability::kEndMarkCarries) ||
           (HasCapability(Capability::kEndMarkCarriesByOption) && m_option2);
  }
  virtual uint32_t LineAlignment() const;
  virtual uint8_t DuplexMultifeedMode() const { return m_multifeedMode; }
  virtual void SetInterleaveLines(uint32_t lines) { m_interleaveLines = lines; }
  virtual void GetInterleaveSize(uint32_t* unit, uint32_t* value) const;
  virtual void SetDuplexTransferMode(DuplexTransfer mode) { m_duplexMode = mode; }
  virtual DuplexTransfer GetDuplexTransferMode() const { return m_duplexMode; }
  virtual int Reserved13() const { return 0; }
  virtual bool Reserved14() const { return true; }
  virtual void AdjustGammaTable(uint8_t* table, size_t length, int channel, const ScanParameter& p) const;
  virtual void AdjustScanParameters();
  virtual void BuildMainStageList(const DeviceContext* context);
  virtual void BuildBackgroundStageList(const DeviceContext* context);

  // ---- Inquiry data ----
  // Keeps a version-2 answer (at most 265 bytes, as its length bytes 3-4
  // say and no more than given); false for another version.  The answer is
  // built aside and put in place whole (Inquiry): the client's other
  // threads read the inquiry for their records while the device is opened
  // again, and the device may answer differently then.  Every answer the
  // model was given stays with it (one page each, an answer given again
  // takes its page again), so a reader's page never goes under it.
  bool StoreInquiry(std::span<const uint8_t> answer);
  // The stored inquiry as one answer: a reader of several bytes that may
  // run beside the device's opening (an export outside the job's turn)
  // reads them from one page.
  const InquiryPage& Inquiry() const { return *m_inquiry.load(std::memory_order_acquire); }
  // Byte n of the stored inquiry, 0 beyond what the device gave.
  uint8_t Inq(size_t n) const { return Inquiry().Inq(n); }
  uint32_t InqBE16(size_t n) const { return Inquiry().InqBE16(n); }
  uint32_t InqBE24(size_t n) const { return Inquiry().InqBE24(n); }
  bool InqBit(inquiry::Bit b) const { return Inquiry().InqBit(b); }
  // 16-bit gamma tables (two bytes an entry, spans of 2048 bytes).
  bool WideGamma() const { return (Inq(inquiry::kGammaWidth) >> 4) == 1; }
  const std::array<uint8_t, kInquiryMax>& InquiryData() const { return Inquiry().bytes; }
  size_t InquiryLength() const { return Inquiry().length; }

  // ---- Parameters ----
  void SetClientParameters(const ScanParameter& p) { m_client = p; }
  const ScanParameter& ClientParameters() const { return m_client; }
  const ScanParameter& AdjustedParameters() const { return m_adjusted; }
  void SetHWImageProcParam(int side, const HWImageProcParam& p);
  const HWImageProcParam& GetHWImageProcParam(int side) const { return side == 2 ? m_hwRear : m_hwFront; }
  bool HWImageProcParamSet() const { return m_hwSet; }
  void ResetHWImageProcParam();

  // The pixel alignment of a client mode, to which the adjustment rounds a
  // window it recomputes.
  uint32_t PixelAlignment(const ScanParameter& p) const;
  // The resolution the device scans at for one a client asks for: a model
  // of snapped resolutions scans at 200, 300 or 600 dpi only, and the job
  // scales to the client's.
  uint16_t DeviceResolution(uint16_t res) const;

  // ---- The window and the job ----
  // Fills 96 bytes from the adjusted parameters.
  void BuildWindow(uint16_t ctrlId, uint8_t* window) const;
  // Adjusts, then builds both stage lists.
  void PrepareJob(const DeviceContext* context);

  // State the adjustment leaves, read by the job engine and the tests.
  bool ScaleFlag() const { return m_scale; }
  uint32_t DeviceLineCount() const { return m_deviceLines; }
  uint32_t DeviceLength() const { return m_deviceLength; }
  uint32_t AddedLines() const { return m_addedLines; }
  uint32_t LeftExtraPixels() const { return m_leftExtra; }
  uint32_t RightExtraPixels() const { return m_rightExtra; }

  // The NVM record last read or stored (host order) and its format.
  uint8_t* NvmRecord() { return m_nvm.data(); }
  int NvmFormat() const { return m_nvmFormat; }
  void StoreNvm(const uint8_t* record, size_t length, int format);

 protected:
  // Inputs of the stage lists a model settles for itself.
  virtual bool BilinearScaling() const { return m_option == 1; }
  virtual bool HalftoneMapsDirectly() const { return true; }
  virtual uint32_t HalftonePatternCount() const { return 5; }
  virtual uint32_t XResolutionFactor() const { return 1; }

  void BuildConversions(StageList& list, const ScanParameter& request, const ScanParameter& window,
                        uint32_t windowMode, uint32_t requestMode, bool background) const;

  std::bitset<64> m_caps;
  // The answers given so far (the first an empty page), under their lock,
  // and the one in place.
  px::Mutex m_inquiryPagesLock;
  std::vector<std::unique_ptr<const InquiryPage>> m_inquiryPages GUARDED_BY(m_inquiryPagesLock);
  std::atomic<const InquiryPage*> m_inquiry{nullptr};
  ScanParameter m_client{};
  ScanParameter m_adjusted{};
  HWImageProcParam m_hwFront{};
  HWImageProcParam m_hwRear{};
  bool m_hwSet = false;
  uint32_t m_blockSize = 0x10000;
  DuplexTransfer m_duplexMode = DuplexTransfer::kSameRead;
  uint32_t m_interleaveLines = 0;
  uint8_t m_multifeedMode = 0;
  uint8_t m_option = 1;
  uint8_t m_option2 = 0;
  uint32_t m_deviceLines = 0;
  uint32_t m_deviceLength = 0;
  uint32_t m_addedLines = 0;
  bool m_scale = false;
  uint32_t m_leftExtra = 0;
  uint32_t m_rightExtra = 0;
  uint32_t m_topExtra = 0;
  StageList m_main;
  StageList m_background;
  StageList m_empty;
  std::array<uint8_t, 512> m_nvm{};
  int m_nvmFormat = 0;
};

class CHQ300 : public CScanner {
 public:
  CHQ300();
  ~CHQ300() override = default;
  uint32_t JpegLineUnit() const override { return 32; }
  void GetInterleaveSize(uint32_t* unit, uint32_t* value) const override;
  void AdjustGammaTable(uint8_t* table, size_t length, int channel, const ScanParameter& p) const override;
  void SetModelDefaults();
};

// The model factory of the registry.
CScanner* CreateCHQ300();
