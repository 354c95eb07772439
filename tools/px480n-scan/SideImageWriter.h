// Writes a scanned side as an image file: raw sides as PNG (line art 1-bit,
// grey 8-bit, colour 24-bit RGB, oriented top-down and left-right whatever
// order the device scanned in), JPEG sides as the stream the driver
// delivered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "SideImage.h"

namespace pxscan {

// "page-0003-back.png" and the like.
std::string SideImageFileName(const SideImage& side);

// Writes the side into folder under SideImageFileName; false with the reason
// in *error.
bool WriteSideImage(const SideImage& side, const std::filesystem::path& folder, std::string* error);

// The PNG rows of a raw side, top row first, in PNG's own layout (RGB
// triplets, grey bytes, or 1-bit pixels MSB first with 0 black).  False
// with the reason in *error for a layout the writer does not know.
bool NormalisedRows(const SideImage& side, std::vector<std::vector<uint8_t>>* rows,
                    std::string* error);

// A side's file written while the side is still coming: opened with the
// side's layout (what a block's metadata says: everything of a SideImage
// but its lines and data), it takes the side's bytes as they arrive and
// compresses each whole line as it comes, so that when the side ends only
// the last lines are left to compress before the file takes its name.  The
// file has no name until Commit (a writer destroyed or killed before leaves
// nothing), and is byte for byte what WriteSideImage writes for the same
// side.
//
// Raw bytes are the device's lines, top line first, bytesPerLine each; they
// may come in pieces of any size (a partial line waits for its rest).  JPEG
// bytes are the stream.  One thread at a time.
class SideFileWriter {
 public:
  SideFileWriter();
  ~SideFileWriter();
  SideFileWriter(const SideFileWriter&) = delete;
  SideFileWriter& operator=(const SideFileWriter&) = delete;

  // Whether a side of this layout can be written as it comes: not when the
  // device sends its lines bottom up (the top line comes last).  Such a
  // side is written whole, with WriteSideImage.
  static bool WritesAsItComes(const SideImage& layout);

  // Creates the side's file (unnamed) in folder for layout.page and
  // layout.back; false with the reason in *error for a layout that cannot
  // be saved or a file that cannot be made.
  bool Open(const SideImage& layout, const std::filesystem::path& folder, std::string* error);
  // Takes the next bytes of the side; false with the reason once anything
  // failed (the writer then takes nothing more).
  bool Add(const uint8_t* bytes, size_t size, std::string* error);
  // Whole lines taken so far (raw sides).
  uint32_t Lines() const;
  // Ends the image with the whole lines taken (a partial last line is
  // dropped) and gives the file its name; false with the reason, leaving
  // nothing.
  bool Commit(std::string* error);

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

}  // namespace pxscan
