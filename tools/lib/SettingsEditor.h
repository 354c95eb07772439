// The scan choices made on the driver's settings document, as a client
// does it: the supported document's items and values are selected or
// unselected, and the edited document goes back through the current-settings
// code, which merges it.
#pragma once

#include <libxml/tree.h>

#include <string>

#include "ScanChoices.h"

namespace pxscan {

class SettingsEditor {
 public:
  SettingsEditor() = default;
  ~SettingsEditor();
  SettingsEditor(const SettingsEditor&) = delete;
  SettingsEditor& operator=(const SettingsEditor&) = delete;

  // Parses the supported-settings document.
  bool Load(const std::string& utf8Document, std::string* error);

  // Selects the feeder's front image source (and the back one for duplex),
  // its feeding (one sheet a job or continuous), on each image source the
  // stream of the colour mode, and on those streams the resolution, JPEG
  // transfer and scan area.  False, with the reason in *error, when the
  // document does not offer a choice.
  bool Apply(const ScanChoices& options, std::string* error);

  // The document to send: the scan settings without the hardware settings,
  // buttons and indicators, which a scan does not change.
  std::string Text() const;

  // "200 dpi, colour, duplex, JPEG" from a current-settings document.
  static std::string Summarise(const std::string& utf8Current);

  // The lines of the scan area's length at the resolution chosen, from a
  // settings document (current, or edited to be sent): the length of the
  // page asked for.  0 when the document does not say.
  static uint32_t PageLines(const std::string& utf8Settings);

  // True when a current-settings document has the resolution, colour mode,
  // sides, JPEG transfer and feeding chosen; otherwise false with what
  // differs in *why.  The scan area is not compared: the driver fits it to
  // the feeder.
  static bool Matches(const std::string& utf8Current, const ScanChoices& choices, std::string* why);

 private:
  xmlDoc* m_doc = nullptr;
};

}  // namespace pxscan
