// The launcher stand-in: finds the hardware plug-ins the Keyflow launcher
// would find (classes registered under the launcher's component category),
// makes one plug-in object per installed scanner and drives it as the
// launcher does, for a scan asked on the command line or for a button
// press the scanner host signals through the launcher's named events.
#pragma once

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "LauncherProfile.h"
#include "btnhal/IHardwareInterface.h"

namespace pxlaunch {

// One installed scanner as a plug-in object of its own.
struct Scanner {
  GUID plugin{};             // the plug-in's class
  std::wstring friendlyName;  // the base name or "<base> #n"
  LONG number = 0;           // the "#n" of the name, 0 for the base name
  IHardwareInterface* object = nullptr;  // owned
};

// Every plug-in class of the category and every installed instance it
// lists (KFSCAN_PUT_LIST_IN_FRIENDLY_NAME, then KFSCAN_SET_FRIENDLY_NUMBER
// and IsInstalled for each); an instance not found (unplugged) is listed
// with its object released.  Problems go to `err`.
std::vector<GUID> FindPlugins();
std::vector<Scanner> FindScanners(std::FILE* err, bool* anyPlugin);
void ReleaseScanners(std::vector<Scanner>* scanners);

// The side a press or a scan asks for; None keeps the profile's.
enum class Side { None, Simplex, Duplex };

struct ScanRequest {
  FunctionProfile profile;
  Side side = Side::None;
  std::filesystem::path folder;
  std::string prefix;  // of every line printed
  // Refuse, before a sheet is fed, a resolution the scanner does not offer
  // (the plug-in would otherwise scan at the nearest it offers).
  bool exactResolution = false;
  // The launcher's sentence for a failure status where it knows more than
  // the status says (which of scanner and host went away); empty for none.
  std::function<std::string(ULONG)> explain;
  // Set when the person asks the scan to stop (Ctrl-C): no further page is
  // started; a page the scanner has begun is written whole.  The sheet the
  // scanner drew in as that page ended (it feeds the next sheet as each
  // page ends) is ejected unread; the sheets after it stay in the feeder.
  // Null for a scan nobody stops.
  HANDLE stop = nullptr;
  // Where the batch stands, for words said while it runs (a Ctrl-C); may be
  // null.
  std::atomic<int>* stage = nullptr;
};

// Where a batch stands (ScanRequest::stage).
enum BatchStage : int {
  kBatchIdle = 0,      // no page started, or the last one written
  kBatchStarting = 1,  // KFSCAN_START runs: the scanner may be drawing a sheet in
  kBatchInPage = 2,    // a page begun and not yet written whole
};

struct ScanResult {
  unsigned sides = 0;
  ULONG status = 0;  // the first failure; 0 when the batch ended well
  std::string why;   // a sentence a person can act on, the status's name in brackets
  bool notOffered = false;  // the resolution asked is not offered; nothing was fed
  bool stopped = false;     // ended after a page by the request's stop event
  unsigned pages = 0;       // the pages (sheets) written whole
  // A stopped batch: the scanner had drawn in the next sheet as the last
  // page ended, and the cancel ejected it unread.
  bool sheetEjected = false;
  // Standard output could not be written (its reader had gone): the
  // request's stop was set, as a Ctrl-C sets it.
  bool outputClosed = false;
};

// One batch as the launcher scans it: KFSCAN_INITIALIZE, the customised
// event of the side, KFSCAN_GETADFSTATUS, KFSCAN_CONFIG, then per side
// KFSCAN_START, KFSCAN_SCAN to the empty read and KFSCAN_FINISH until the
// end-of-batch mark, and KFSCAN_UNINITIALIZE.  Each side is written to the
// folder as a PNG (the JPEG stream as delivered) as its rows come, named
// when whole, with a line on `out`; a failure is printed with its status's
// name.  A stop asked ends the batch after the page in hand: its finish
// tells whether the scanner drew in another sheet, which KFSCAN_CANCELSCAN
// then ejects.
ScanResult ScanBatch(IHardwareInterface* hw, const ScanRequest& request, std::FILE* out);

// "KFHARDWARE_STATUS_PAPERJAM" and the like; a code without a name in hex.
std::string StatusName(ULONG status);

// What a failure status tells a person ("the paper jammed in the feeder;
// clear it"), empty for a status without a sentence.
std::string StatusSentence(ULONG status);

// The three presentations as PNG files "presentation-<i>.png"; false when
// one cannot be had, the reason on `err`.
bool WriteIcons(IHardwareInterface* hw, const std::filesystem::path& folder, std::FILE* out, std::FILE* err);

}  // namespace pxlaunch
