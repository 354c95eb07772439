// The scanner's flash.  A master part carries, after its identification
// text, the revision it brings: "rev:" at byte 24 and up to four characters
// of revision text from byte 28 (NUL-padded to byte 32).  The scanner runs
// the new revision only once the part's checksum record has verified it; a
// part that never got its record (the writer stopped between the two, or
// the scanner lost power mid-part) leaves the old firmware running.
#include <cstring>
#include <fstream>
#include <string>

#include "emulator/Px480nDevice.h"
#include "platform/safefile.h"

namespace px::emu {
namespace {

constexpr size_t kMarkerAt = 24;
constexpr char kMarker[] = "rev:";
constexpr size_t kRevisionAt = 28;
constexpr size_t kRevisionLength = 4;  // the inquiry page's revision field

std::filesystem::path RevisionFile(const std::filesystem::path& nvramFile) {
  std::filesystem::path file = nvramFile;
  return file.replace_extension(".firmware");
}

// The revision a part carries; empty when it carries none.
std::string PartRevision(std::span<const uint8_t> part) {
  static const char kMasterText[] = "master firmware";
  if (part.size() < kRevisionAt + kRevisionLength || std::memcmp(&part[8], kMasterText, 15) != 0 ||
      std::memcmp(&part[kMarkerAt], kMarker, 4) != 0) {
    return {};
  }
  std::string revision;
  for (size_t i = kRevisionAt; i < kRevisionAt + kRevisionLength && part[i] != 0; ++i) {
    if (part[i] < 0x20 || part[i] > 0x7E) return {};
    revision += char(part[i]);
  }
  return revision;
}

}  // namespace

void Px480nDevice::LoadFlashedRevision() {
  if (!options_.firmwareRevision.empty() || options_.nvramInMemory) return;
  std::ifstream in(RevisionFile(options_.nvramFile));
  std::string revision;
  if (in && std::getline(in, revision) && !revision.empty() && revision.size() <= kRevisionLength) {
    options_.firmwareRevision = revision;
  }
}

void Px480nDevice::FlashPartVerified(std::span<const uint8_t> part) {
  const std::string revision = PartRevision(part);
  if (revision.empty()) return;
  options_.firmwareRevision = revision;
  if (options_.nvramInMemory) return;
  const std::string line = revision + "\n";
  px::WriteFileReplacing(RevisionFile(options_.nvramFile), line.data(), line.size(), 0660);
}

}  // namespace px::emu
