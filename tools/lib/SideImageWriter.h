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
#include <utility>
#include <vector>

#include "SideImage.h"

namespace pxscan {

// "page-0003-back.png" and the like.
std::string SideImageFileName(const SideLayout& side);

// The names a scan's pages take in their folder.  A page already there is
// never replaced: a scan numbers its pages on after the highest page the
// folder holds when it begins, and each page takes the first number none
// of whose files is there, each side's file renamed to its name only
// where nothing is (RENAME_NOREPLACE, or over a name claimed by a file
// made exclusively where the file system cannot), whole the moment it has
// it.  Two scans into one folder thus each get numbers of their own (a
// page whose number the other took between its sides moves on, its sides
// with it) and neither loses a page.  One thread at a time.
class PageNames {
 public:
  enum Numbering {
    kAfterThePagesThere,  // page numbers of the folder, after its pages
    kOwnNumbers,          // each page its own number; a name taken fails
  };
  explicit PageNames(std::filesystem::path folder, Numbering numbering = kAfterThePagesThere);
  const std::filesystem::path& Folder() const { return m_folder; }
  // Names `finished` (a whole file under a private name, which is renamed;
  // on failure it stays for the caller to remove) as the side of the page
  // side.page of the scan; false with the reason in *error.
  bool Name(const SideLayout& side, const std::filesystem::path& finished, std::string* error);
  // The path a side named last took (its page the last one named).
  std::filesystem::path NameOf(const SideLayout& side) const;

 private:
  std::filesystem::path Path(uint32_t number, bool back, bool jpeg) const;
  bool Free(uint32_t number) const;

  std::filesystem::path m_folder;
  Numbering m_numbering;
  uint32_t m_next = 1;    // no page of the folder from this number on
  uint32_t m_page = 0;    // the scan's page being named
  uint32_t m_number = 0;  // its number in the folder (0: none yet)
  std::vector<std::pair<bool, bool>> m_named;  // its sides named: (back, jpeg)
};

// Takes away what a writer killed before its page took its name left in
// `folder`: a page file under a private name (".page-0001-front.png.XXXXXX",
// a whole page's in the moment it is renamed to its name or, where the file
// system takes no unnamed file, while its bytes go out at its end) that no
// live writer holds.  Called by
// every scan before it writes into a folder; answers how many went.
size_t RemoveAbandonedSideFiles(const std::filesystem::path& folder);

// Writes the side into the folder of `names` under the name they give it;
// false with the reason in *error.
bool WriteSideImage(const SideImage& side, PageNames* names, std::string* error);
// Writes the side into folder under SideImageFileName, replacing nothing.
bool WriteSideImage(const SideImage& side, const std::filesystem::path& folder, std::string* error);

// The PNG rows of a raw side, top row first, in PNG's own layout (RGB
// triplets, grey bytes, or 1-bit pixels MSB first with 0 black).  False
// with the reason in *error for a layout the writer does not know.
bool NormalisedRows(const SideImage& side, std::vector<std::vector<uint8_t>>* rows,
                    std::string* error);

// A side's file written while the side is still coming: opened with the
// side's layout (what a block's metadata says), it takes the side's bytes
// as they arrive and compresses each whole line as it comes, so that when
// the side ends only the last lines are left to compress before the file
// takes its name.  The file has no name until Commit (a writer destroyed or
// killed before leaves nothing), and is byte for byte what WriteSideImage
// writes for the same side.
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
  static bool WritesAsItComes(const SideLayout& layout);

  // Creates the side's file (unnamed) in folder for layout.page and
  // layout.back; false with the reason in *error for a layout that cannot
  // be saved or a file that cannot be made.
  bool Open(const SideLayout& layout, const std::filesystem::path& folder, std::string* error);
  // Takes the next bytes of the side; false with the reason once anything
  // failed (the writer then takes nothing more).
  bool Add(const uint8_t* bytes, size_t size, std::string* error);
  // Whole lines taken so far (raw sides).
  uint32_t Lines() const;
  // Ends the image with the whole lines taken (a partial last line is
  // dropped) and gives the file the name `names` give it; false with the
  // reason, leaving nothing.
  bool Commit(PageNames* names, std::string* error);
  // As Commit, under SideImageFileName of the layout, replacing nothing.
  bool Commit(std::string* error);

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

}  // namespace pxscan
