// The stand-in scan side: a feeder that never runs empty and pages that are
// white.  Enough for the command core to run every scan command; the real
// engine lives in emulator/scan/.
#include <algorithm>
#include <cstring>

#include "emulator/scan_interface.h"
#include "common/ByteOrder.h"

namespace px::emu {
namespace {

// Keeps the window's sizes and a count of page bytes still to send; Reserve with control 0 and
// StartScan each start a page, while Release, Cancel and Reset drop what is left.
class WhitePageEngine final : public ScanEngine {
 public:
  void Attach(ScanHost* host) override { host_ = host; }

  // New framing reads 32-bit pixels, lines and bytes per line at 27, 31 and 35, with two sides
  // when the word at 43 is 4; the other framing reads 16-bit values at 53 and 55, bytes 67 and 68
  // giving bits 16 to 23, so 0x1000 with 0x01 is 0x11000. Short windows get illegal request, ASC
  // 0x24.
  Outcome SetWindow(std::span<const uint8_t> w, const CommandOrigin& origin) override {
    if (origin.framing == Framing::kNew) {
      if (w.size() < 96) return Invalid();
      pixels_ = ReadBE32(&w[27]);
      lines_ = ReadBE32(&w[31]);
      bytesPerLine_ = ReadBE32(&w[35]);
      sides_ = ReadBE16(&w[43]) == 4 ? 2 : 1;
    } else {
      if (w.size() < 70) return Invalid();
      bytesPerLine_ = ReadBE16(&w[53]) | (w.size() > 67 ? uint32_t(w[67]) << 16 : 0);
      lines_ = ReadBE16(&w[55]) | (w.size() > 68 ? uint32_t(w[68]) << 16 : 0);
      pixels_ = bytesPerLine_;
      sides_ = 1;
    }
    return std::nullopt;
  }

  // Only control 0 starts a page; any other value leaves the count as it was.
  Outcome Reserve(uint8_t control, const CommandOrigin&) override {
    if (control == 0) StartPage();
    return std::nullopt;
  }
  Outcome Release(uint8_t, const CommandOrigin&) override {
    left_ = 0;
    return std::nullopt;
  }
  Outcome StartScan(const CommandOrigin&) override {
    StartPage();
    return std::nullopt;
  }
  MediaAnswer MediaCheck(const CommandOrigin&) override { return {0x21, std::nullopt}; }

  ReadAnswer Read(uint16_t dataType, std::span<uint8_t> buffer, const CommandOrigin&) override {
    // Type 0x9B fills the whole buffer with 0x20 and leaves the page count alone.
    if (dataType == 0x9B) {
      std::fill(buffer.begin(), buffer.end(), uint8_t{0x20});
      return {buffer.size(), std::nullopt};
    }
    if (dataType != 0) return {0, Invalid()};
    // A transfer ending exactly on the page end gets no sense; the next read then returns one
    // padding byte with the end-of-page sense. Example: a 100-byte page read 64 at a time gives
    // 64, then 36 with the sense.
    if (left_ >= buffer.size()) {
      std::fill(buffer.begin(), buffer.end(), uint8_t{0xFF});
      left_ -= buffer.size();
      return {buffer.size(), std::nullopt};
    }
    // The page ends inside this transfer: what is left, or one padding byte
    // when nothing is, then the end-of-page sense.
    size_t n = left_ ? size_t(left_) : 1;
    std::fill(buffer.begin(), buffer.begin() + n, uint8_t{0xFF});
    Sense s;
    s.key = sense::kKeyMediumError | sense::kIncorrectLength;
    s.asc = sense::kAscVendor;
    s.ascq = sense::kAscqEndOfPage;
    // Holds the page bytes in this transfer, 0 when it is only the padding byte.
    s.information = uint32_t(left_);
    s.vendorA = pixels_;
    s.vendorB = lines_;
    left_ = 0;
    return {n, s};
  }
  bool ServesRead(uint16_t dataType) const override { return dataType == 0 || dataType == 0x9B; }

  Outcome SendTable(uint16_t, uint16_t, std::span<const uint8_t>, const CommandOrigin&) override {
    return std::nullopt;
  }
  DuplexTransferMode GetDuplexTransferMode() const override { return mode_; }
  void SetDuplexTransferMode(const DuplexTransferMode& mode) override { mode_ = mode; }
  void Cancel() override { left_ = 0; }
  void Reset() override {
    left_ = 0;
    mode_ = {};
  }
  bool Control(const std::string&, const std::vector<std::string>&, std::string*) override {
    return false;
  }

 private:
  static Sense Invalid() {
    Sense s;
    s.key = sense::kKeyIllegalRequest;
    s.asc = 0x24;
    return s;
  }
  void StartPage() {
    // The 64-bit product keeps bytes per line × lines × sides from wrapping; pages are counted
    // only with a host attached.
    left_ = uint64_t(bytesPerLine_) * lines_ * sides_;
    if (host_) {
      host_->CountPage(sides_ == 2 ? Counter::kAdfDuplex : Counter::kAdfSimplex);
      host_->CountPage(Counter::kRoller);
      host_->CountPage(Counter::kPad);
    }
  }

  ScanHost* host_ = nullptr;
  uint32_t pixels_ = 0, lines_ = 0, bytesPerLine_ = 0, sides_ = 1;
  uint64_t left_ = 0;
  DuplexTransferMode mode_;
};

ScanEngineFactory g_factory = nullptr;

}  // namespace

std::unique_ptr<ScanEngine> MakeWhitePageEngine() { return std::make_unique<WhitePageEngine>(); }

void SetScanEngineFactory(ScanEngineFactory factory) { g_factory = factory; }
// A null factory, including one reset with SetScanEngineFactory(nullptr), falls back to the
// white-page engine.
ScanEngineFactory GetScanEngineFactory() { return g_factory ? g_factory : &MakeWhitePageEngine; }

}  // namespace px::emu
