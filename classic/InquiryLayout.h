// Where the driver finds what the scanner says of itself in its inquiry
// answer (page 0, version 2): byte offsets counted from 0, multi-byte values
// big-endian, and the bits the driver reads.  The model object keeps the
// bytes (CScanner::Inq, InqBit); everything the driver reads names them
// here, so one search finds every reader of a bit or value.  The ability
// record hands the client further bytes it copies as they stand, by the
// offsets its fields are named after (Inquiry16, Inquiry24, ...).  The emulator sets the bits it
// offers the classic driver under the same names (ClassicInquiryBits).
#pragma once

#include <cstddef>
#include <cstdint>

namespace inquiry {

// One bit of one inquiry byte.
struct Bit {
  size_t byte;
  uint8_t mask;
};

// ---- Offsets of values ----
inline constexpr size_t kVersion = 2;            // the page's version: 2
inline constexpr size_t kLength = 3;             // 16-bit: the page's length
inline constexpr size_t kMaxWidth = 24;          // 24-bit: widest line, pixels at 300 dpi
inline constexpr size_t kMaxLength = 27;         // 24-bit: longest page, lines at 300 dpi
inline constexpr size_t kFeatures = 51;          // 24-bit feature word (F)
inline constexpr size_t kMethods = 54;           // 16-bit: the scan methods offered
inline constexpr size_t kMaxXRes = 58;           // 16-bit; the general tags' tune values scale by it
inline constexpr size_t kMaxYResFeeder = 60;     // 16-bit, any method but the flatbed
inline constexpr size_t kMaxYResFlatbed = 62;    // 16-bit
inline constexpr size_t kAbility90 = 90;         // its low three bits: the ability record's set 3, low bits
inline constexpr uint8_t kAbility90LowBits = 0x07;
inline constexpr size_t kTuneDescriptors = 80;   // 16-bit x 4: the tune values' descriptors (general tags 1 to 8)
inline constexpr size_t kTuneBits = 91;          // bits 0 and 1: the tune values the feeder takes
inline constexpr uint8_t kTuneMiddleBits = 0x1C;  // bits 2 to 4: handed on in the ability record's set 3
inline constexpr size_t kEjectDirections = 92;   // bit e: eject direction e offered
inline constexpr size_t kAbility102 = 102;       // high nibble: handed on in the ability record's set 3
inline constexpr size_t kGammaWidth = 120;       // high nibble 1: 16-bit gamma tables

// The alignment of a client's PixelNum, by mode (0 counts as 1).
inline constexpr size_t kPixelAlignBilevel = 70;    // lineart, dither (and their JBIG forms)
inline constexpr size_t kPixelAlignGray = 71;       // 8-bit gray, gray JPEG
inline constexpr size_t kPixelAlignColor = 72;      // colour, colour JPEG
inline constexpr size_t kPixelAlignHalftone = 73;
inline constexpr size_t kPixelAlignDiffusion = 74;  // error diffusion
inline constexpr size_t kPixelAlignGray4 = 75;      // 4-bit gray, 4-bit gray JPEG

// The alignment of the lines the device sends, by mode (0 counts as 1).
inline constexpr size_t kLineAlignBilevel = 112;  // lineart, dither
inline constexpr size_t kLineAlignGray = 113;     // 8-bit gray
inline constexpr size_t kLineAlignColor = 114;
inline constexpr size_t kLineAlignHalftone = 115;
inline constexpr size_t kLineAlignDiffusion = 116;
inline constexpr size_t kLineAlignGray4 = 117;
inline constexpr size_t kLineAlignJpegGray = 118;
inline constexpr size_t kLineAlignJpegColor = 119;

// Bytes 98 to 101: the image processing the scanner's ASIC offers; any of it
// at all (byte 101 above 3 for that byte) marks an ASIC that processes images.
inline constexpr size_t kAsicFirst = 98, kAsicLast = 101;
inline constexpr uint8_t kAsicByte101Plain = 3;

// ---- Bits ----
// Of the feature word F (bytes 51 to 53).
inline constexpr Bit kColorJpegAnyDepth{51, 0x01};   // F bit 0x10000: colour JPEG at a depth other than 24
inline constexpr Bit kYccByDevice{52, 0x04};         // F bit 0x400: the device makes YCC lines
inline constexpr Bit kGrayJpegAnyDepth{52, 0x10};    // F bit 0x1000: gray JPEG at a depth other than 8
inline constexpr Bit kJbigBilevel{52, 0x20};         // F bit 0x2000: JBIG line art and dither
inline constexpr Bit kJbigHalftone{52, 0x40};        // F bit 0x4000
inline constexpr Bit kJbigDiffusion{52, 0x80};       // F bit 0x8000: JBIG error diffusion
// Of the bytes that follow.
inline constexpr Bit kYcc422NotYcc420{88, 0x80};     // a YCC device makes 4:2:2, else 4:2:0
inline constexpr Bit kWarmUpOnRequest{88, 0x20};     // a cold lamp may be told to warm up (emulator: 88bit5)
inline constexpr Bit kGammaKept{88, 0x10};           // gamma tables last from job to job
inline constexpr Bit kWindowKept{88, 0x08};          // the window lasts from page to page
inline constexpr Bit kXYResolutionsDiffer{88, 0x04};  // XRes may differ from YRes
inline constexpr Bit kNvmPowerOffTime{89, 0x40};     // the NVM record keeps a power-off time
inline constexpr Bit kNvmReadable{89, 0x10};         // the whole NVM record can be read
inline constexpr Bit kNvmTagsReadable{89, 0x08};     // NVM fields can be read by tag
inline constexpr Bit kNvmWritable{89, 0x04};         // the whole NVM record can be written
inline constexpr Bit kNvmTagsWritable{89, 0x02};     // NVM fields can be written by tag
inline constexpr Bit kTuneFirst{kTuneBits, 0x01};    // the feeder takes the first tune value (general tags 1 to 4)
inline constexpr Bit kTuneSecond{kTuneBits, 0x02};   // and the second (general tags 5 to 8)
inline constexpr Bit kYcc420{93, 0x80};              // YCC 4:2:0 (emulator: ycc420)
inline constexpr Bit kYcc422{93, 0x40};              // YCC 4:2:2
inline constexpr Bit kJpegSet0{93, 0x08};            // JPEG with quantisation set 0
inline constexpr Bit kGeneralTop{96, 0x80};          // general operation tag 20
inline constexpr Bit kGeneralValue{96, 0x40};        // a 16-bit value in page 0x9D (emulator: value)
inline constexpr Bit kGeneralByte{96, 0x20};         // a byte in page 0x9D (emulator: byte)
inline constexpr Bit kGeneralPages{96, 0x10};        // pages 0xE0, 0xE1, 0xE2 (emulator: pages)
inline constexpr uint8_t kCompleteJpegFiles = 0x03;  // byte 96: the device sends whole JPEG files
inline constexpr size_t kGeneralBits = 96;
inline constexpr Bit kEndorserPage{97, 0x80};        // page 0x8C (emulator: endorser)
inline constexpr Bit kEjectDirection6{kEjectDirections, 0x40};
inline constexpr Bit kEjectDirection7{kEjectDirections, 0x80};
inline constexpr Bit kTuneModeA{kTuneBits, 0x40};    // the ability record's set 2 takes one of these two
inline constexpr Bit kTuneModeB{kTuneBits, 0x20};

// Bits the driver only hands on, in the ability record's capability sets
// (DeviceInfo.cpp).
inline constexpr Bit kAbility88Bit6{88, 0x40};
inline constexpr Bit kAbility88Bit1{88, 0x02};
inline constexpr Bit kAbility89High{89, 0x80};
inline constexpr Bit kAbility89Low{89, 0x01};        // (emulator: 89bit0)
inline constexpr Bit kAbility90Offer{90, 0x10};
inline constexpr Bit kAbility90Bit5{90, 0x20};
inline constexpr Bit kAbility90Bit3{90, 0x08};
inline constexpr Bit kGeneralBit3{kGeneralBits, 0x08};
inline constexpr Bit kGeneralBit2{kGeneralBits, 0x04};

}  // namespace inquiry
