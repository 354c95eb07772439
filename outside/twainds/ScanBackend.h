// What the PX480n's TWAIN data source needs of the scanner: open and close
// it, lock it and run a job with the source's settings, and hand over the
// job's sides one at a time.  Results are TWAIN condition codes (0 for
// success): TWCC_MAXCONNECTIONS when another client holds the scanner,
// TWCC_CHECKDEVICEONLINE when the scanner or its host is gone,
// TWCC_PAPERJAM, TWCC_PAPERDOUBLEFEED, TWCC_NOMEDIA, TWCC_INTERLOCK for
// the feeder's conditions.
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

#include "twain/PxTwain.h"

// The source's settings, in TWAIN's terms.
struct DsScanSettings {
  uint32_t resolution = 200;  // dots per inch, both directions
  TW_UINT16 pixelType = TWPT_BW;
  bool duplex = false;
  bool jpeg = false;
  int jpegQuality = 80;     // 1 ... 100
  int threshold = 128;      // 0 ... 255
  int brightness = 0;       // -1000 ... 1000
  int contrast = 0;         // -1000 ... 1000
  // The frame in thousandths of an inch.
  uint32_t left = 0, top = 0, right = 8500, bottom = 11000;
  bool doubleFeedDetection = true;
  // Tone tables, 256 entries each, empty for none: grey, or red, green, blue.
  std::vector<uint8_t> grayResponse;
  std::vector<uint8_t> rgbResponse[3];
};

// One side of a sheet as TWAIN transfers it: rows top to bottom, RGB
// samples in that order, one bit per pixel with 1 = black for bitonal; or a
// JPEG stream.
struct DsSide {
  uint32_t width = 0;
  uint32_t lines = 0;
  uint32_t bitsPerPixel = 0;
  uint32_t bytesPerRow = 0;  // of `data`, unpadded rows
  TW_UINT16 pixelType = TWPT_BW;
  bool jpeg = false;
  uint32_t xResolution = 0, yResolution = 0;
  uint32_t document = 0;  // sheet number in the job, from 1
  bool back = false;
  TW_UINT16 pixelFlavor = TWPF_CHOCOLATE;  // CHOCOLATE: 0 is black
  std::vector<uint8_t> data;
};

// What a reader of a side hears while the side arrives, on the reading
// thread, while NextSide runs.
class SideProgress {
 public:
  virtual ~SideProgress() = default;
  // Once, as soon as the side's first image data has arrived: the side's
  // layout (everything but its lines, which only its end tells, and its
  // data).
  virtual void Begins(const DsSide& layout) = 0;
  // Whole rows of an uncompressed side, in order from its top, or the
  // bytes of a JPEG stream in order, as they arrive.
  virtual void Rows(const uint8_t* rows, size_t bytes) = 0;
  // Whether the reader wants no more of the side (the application ended
  // its transfer, or the job, while the side still came).  Asked between
  // the scanner's blocks: once it says so, NextSide returns without the
  // side and leaves the job as it stands for EndJob to stop, so that the
  // scanner ejects the sheet in hand rather than read it to its end and
  // draw the next one in.
  virtual bool Stopped() { return false; }
};

class ScanBackend {
 public:
  virtual ~ScanBackend() = default;
  virtual TW_UINT16 Open() = 0;
  virtual void Close() = 0;
  // Whether paper waits in the feeder.
  virtual TW_UINT16 PaperLoaded(bool* loaded) = 0;
  // The resolutions the scanner offers, ascending.
  virtual std::vector<uint32_t> Resolutions() = 0;
  // Locks the scanner, sends the settings and starts the job.
  virtual TW_UINT16 StartJob(const DsScanSettings& settings) = 0;
  // The job's next side, or *endOfJob once the feeder is empty.  A slow
  // scanner takes a while over a side; `progress`, when given, hears of
  // the side as it arrives (see SideProgress), and the side that comes
  // back then holds only the rows not already handed to it.
  virtual TW_UINT16 NextSide(DsSide* side, bool* endOfJob, SideProgress* progress = nullptr) = 0;
  // Whether the job may have a side after the ones given, as far as is
  // known without drawing in a sheet: a side already read, or a job the
  // scanner has not yet said is over.
  virtual bool SideMayFollow() = 0;
  // Ends the job and unlocks the scanner.
  virtual void EndJob() = 0;
};
