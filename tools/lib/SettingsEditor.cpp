/*
 * Puts a set of scan choices into a driver's supported-settings XML document and reads
 * current-settings documents back. A SettingsEditor holds one parsed document. Load must come
 * first; Apply then marks the document source, feeding mode, image sources, streams, resolution,
 * JPEG switch and frame, and Text serialises the edited result. Summarise, PageLines and Matches
 * are static: each parses its own copy of a document and reads the first Stream item whose IsSet
 * is true. All finding of nodes and marking of flags goes through the SettingsNodes helpers.
 */
#include "SettingsEditor.h"

#include <libxml/parser.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "SettingsNodes.h"

namespace pxscan {

namespace {

// Deleter that lets the static readers free their parsed document on every return path.
struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

// Joins with commas and puts "or" before the last item: {"150","200","300"} gives "150, 200 or
// 300" (i=1 adds ", ", and i=2 equals size-1 so it adds " or "). One item stands alone, and none
// gives "".
std::string Join(const std::vector<std::string>& items) {
  std::string s;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) s += i + 1 == items.size() ? " or " : ", ";
    s += items[i];
  }
  return s;
}

// The Type attribute a Stream item carries for each colour mode. Apply selects streams by it and
// Matches compares against it.
const char* StreamType(ColourMode mode) {
  switch (mode) {
    case ColourMode::Colour: return "Color";
    case ColourMode::Grey: return "Gray";
    case ColourMode::LineArt: return "Mono";
  }
  return "";
}

// Writes the value as decimal text into every direct element child called `name`. A parent without
// such a child is left as it is, and no child is added.
void SetChildText(xmlNode* parent, const char* name, uint32_t value) {
  for (xmlNode* c = parent->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, BAD_CAST name) == 0) {
      xmlNodeSetContent(c, BAD_CAST std::to_string(value).c_str());
    }
  }
}

}  // namespace

const char* ColourModeName(ColourMode mode) {
  switch (mode) {
    case ColourMode::Colour: return "colour";
    case ColourMode::Grey: return "grey";
    case ColourMode::LineArt: return "line art";
  }
  return "?";
}

// m_doc is null when nothing was loaded; xmlFreeDoc does nothing with null.
SettingsEditor::~SettingsEditor() { xmlFreeDoc(m_doc); }

bool SettingsEditor::Load(const std::string& utf8Document, std::string* error) {
  // Frees any earlier document so that Load can be called again. The parse flags forbid network
  // access and keep libxml2 from printing errors and warnings, so a failure shows only through
  // *error.
  xmlFreeDoc(m_doc);
  m_doc = xmlReadMemory(utf8Document.data(), static_cast<int>(utf8Document.size()), nullptr,
                        "UTF-8", XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  // A document that parses but has no root element counts as unreadable too.
  if (m_doc == nullptr || xmlDocGetRootElement(m_doc) == nullptr) {
    *error = "the driver's settings document cannot be read";
    return false;
  }
  return true;
}

bool SettingsEditor::Apply(const ScanChoices& options, std::string* error) {
  // The feeder: the document source that is set, else the first one.
  std::vector<xmlNode*> sources =
      Select(m_doc, nullptr, "//Item[@Name='DocumentSource'][@IsSet='true']");
  if (sources.empty()) sources = Select(m_doc, nullptr, "//Item[@Name='DocumentSource']");
  if (sources.empty()) {
    *error = "the settings offer no document source";
    return false;
  }
  xmlNode* source = sources.front();
  // Only IsSelected is set on the source; its IsSet attribute is left as found.
  SetFlag(source, "IsSelected", true);
  // Feeding: one sheet a job, or on to the last sheet (the driver's
  // default, which a document without the choice keeps).
  std::vector<xmlNode*> modes = Select(m_doc, source, "./OperatingModes");
  // With sheetPerJob, "Single" is required, so a missing OperatingModes element fails. Without it,
  // a document with no OperatingModes passes untouched, but one that has the element must offer
  // "Continuous".
  const char* feeding = options.sheetPerJob ? "Single" : "Continuous";
  if ((options.sheetPerJob || !modes.empty()) &&
      (modes.empty() || !ChooseEnumValue(m_doc, modes.front(), feeding, nullptr))) {
    *error = options.sheetPerJob ? "the settings offer no feeding of one sheet a job"
                                 : "the settings offer no continuous feeding";
    return false;
  }

  std::vector<xmlNode*> chosen;
  // ImageSource items anywhere below the source. Front is always used and Back only for duplex;
  // every other item has both flags removed.
  for (xmlNode* image : Select(m_doc, source, ".//Item[@Name='ImageSource']")) {
    const std::string type = Attr(image, "Type");
    const bool use = type == "Front" || (options.duplex && type == "Back");
    SetFlag(image, "IsSet", use);
    SetFlag(image, "IsSelected", use);
    if (use) chosen.push_back(image);
  }
  // The count also catches extra items. For simplex a second Front item makes the count 2, and the
  // check fails.
  if (chosen.size() != (options.duplex ? 2u : 1u)) {
    *error = options.duplex ? "the settings offer no front and back image sources for duplex"
                            : "the settings offer no front image source";
    return false;
  }

  const std::string streamType = StreamType(options.mode);
  const std::string dpi = std::to_string(options.resolution);
  // Each chosen image source gets its own stream, resolution, JPEG and frame choice, so both sides
  // of a duplex scan are set alike.
  for (xmlNode* image : chosen) {
    xmlNode* stream = nullptr;
    for (xmlNode* s : Select(m_doc, image, ".//Item[@Name='Stream']")) {
      // Only the first stream of the wanted type is used; later ones of that type are unflagged
      // like the rest.
      const bool use = stream == nullptr && Attr(s, "Type") == streamType;
      SetFlag(s, "IsSet", use);
      SetFlag(s, "IsSelected", use);
      if (use) stream = s;
    }
    if (stream == nullptr) {
      *error = std::string("the settings offer no ") + ColourModeName(options.mode) + " stream";
      return false;
    }
    std::vector<std::string> offered;
    std::vector<xmlNode*> resolutions = Select(m_doc, stream, "./Resolutions");
    // offered collects this stream's resolutions for the message, e.g. "250 dpi is not offered;
    // choose 150, 200 or 300".
    if (resolutions.empty() || !ChooseEnumValue(m_doc, resolutions.front(), dpi, &offered)) {
      *error = dpi + " dpi is not offered; choose " + Join(offered);
      return false;
    }
    std::vector<xmlNode*> jpeg = Select(m_doc, stream, "./Format/JPEGTransfer");
    offered.clear();
    // A stream without a JPEGTransfer setting suits a raw scan; only a request for JPEG fails on
    // it.
    if (jpeg.empty()) {
      if (options.jpeg) {
        *error = std::string("JPEG transfer is not offered for ") + ColourModeName(options.mode);
        return false;
      }
    } else if (!ChooseEnumValue(m_doc, jpeg.front(), options.jpeg ? "On" : "Off", &offered)) {
      *error = "the settings offer no JPEG transfer switch";
      return false;
    }
    // A width of 0 keeps the driver's frame. A nonzero width writes both Width and Length, so an
    // areaLength of 0 is written as 0.
    if (options.areaWidth != 0) {
      for (xmlNode* frame : Select(m_doc, stream, "./Frame")) {
        SetChildText(frame, "Width", options.areaWidth);
        SetChildText(frame, "Length", options.areaLength);
      }
    }
  }

  // A scan has no business with the power time-outs, buttons or indicator.
  for (const char* path : {"/*/HardwareSettings", "/*/Buttons", "/*/Indicators"}) {
    // Only direct children of the root are matched. They are unlinked and freed so that Text
    // leaves them out. Any failure above returns with the document already partly edited, so only
    // a fresh Load starts over.
    for (xmlNode* node : Select(m_doc, nullptr, path)) {
      xmlUnlinkNode(node);
      xmlFreeNode(node);
    }
  }
  return true;
}

// Serialises from the root element without an XML declaration or indentation. Returns an empty
// string when the buffer cannot be made or the dump fails.
std::string SettingsEditor::Text() const {
  std::string text;
  xmlBuffer* buffer = xmlBufferCreate();
  if (buffer == nullptr) return text;
  if (xmlNodeDump(buffer, m_doc, xmlDocGetRootElement(m_doc), 0, 0) >= 0) {
    text.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                static_cast<size_t>(xmlBufferLength(buffer)));
  }
  xmlBufferFree(buffer);
  return text;
}

// Example: a stream of Type "Gray" with current value 300, one set ImageSource, JPEG Off and a
// frame of 8500 by 11000 gives "300 dpi, grey, simplex, raw, 8.50 x 11.00 in". Parts that cannot
// be found read "?".
std::string SettingsEditor::Summarise(const std::string& utf8Current) {
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(utf8Current.data(), static_cast<int>(utf8Current.size()), nullptr, "UTF-8",
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) return "settings unknown";
  // Everything from the first stream that is set: in the current form the
  // only one of its side, in a full form the one a scan would use.
  std::vector<xmlNode*> streams = Select(doc.get(), nullptr, "//Item[@Name='Stream'][@IsSet='true']");
  if (streams.empty()) return "no stream selected";
  xmlNode* stream = streams.front();
  std::string summary;
  std::vector<xmlNode*> dpi = Select(doc.get(), stream, "./Resolutions/Enum/Value[@IsCurrent='true']");
  summary += (dpi.empty() ? std::string("?") : NodeText(dpi.front())) + " dpi";
  const std::string type = Attr(stream, "Type");
  summary += type == "Color" ? ", colour" : type == "Gray" ? ", grey" : type == "Mono" ? ", line art" : ", ?";
  // Sides are counted across the whole document, not only under the stream's source.
  const size_t sides = Select(doc.get(), nullptr, "//Item[@Name='ImageSource'][@IsSet='true']").size();
  summary += sides > 1 ? ", duplex" : ", simplex";
  std::vector<xmlNode*> jpeg =
      Select(doc.get(), stream, "./Format/JPEGTransfer/Enum/Value[@IsCurrent='true']");
  // A missing JPEGTransfer value reads as raw.
  summary += !jpeg.empty() && NodeText(jpeg.front()) == "On" ? ", JPEG" : ", raw";
  std::vector<xmlNode*> frame = Select(doc.get(), stream, "./Frame");
  if (!frame.empty()) {
    std::vector<xmlNode*> w = Select(doc.get(), frame.front(), "./Width");
    std::vector<xmlNode*> l = Select(doc.get(), frame.front(), "./Length");
    if (!w.empty() && !l.empty()) {
      char area[64];
      // Thousandths of an inch divided by 1000 and shown to two decimals; text that is not a
      // number reads as 0.
      std::snprintf(area, sizeof(area), ", %.2f x %.2f in", std::atof(NodeText(w.front()).c_str()) / 1000,
                    std::atof(NodeText(l.front()).c_str()) / 1000);
      summary += area;
    }
  }
  return summary;
}

uint32_t SettingsEditor::PageLines(const std::string& utf8Settings) {
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(utf8Settings.data(), static_cast<int>(utf8Settings.size()), nullptr, "UTF-8",
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) return 0;
  std::vector<xmlNode*> streams = Select(doc.get(), nullptr, "//Item[@Name='Stream'][@IsSet='true']");
  if (streams.empty()) return 0;
  std::vector<xmlNode*> dpi = Select(doc.get(), streams.front(), "./Resolutions/Enum/Value[@IsCurrent='true']");
  std::vector<xmlNode*> length = Select(doc.get(), streams.front(), "./Frame/Length");
  if (dpi.empty() || length.empty()) return 0;
  // Vertical overscan adds lines above and below the area: the page is
  // then longer than it.
  if (!Select(doc.get(), streams.front(), "./Frame/*[@OverScan='Auto'] | ./Frame/Top[@OverScan='On'] | "
                                          "./Frame/Length[@OverScan='On']").empty()) {
    // 0 means the length is not known, not that the page is empty.
    return 0;
  }
  // The lines the driver makes of the area (its length in thousandths of
  // an inch, in the window's 1/1200 and back) before it rounds them up to
  // the device's chunks.
  const int64_t thousandths = std::strtoll(NodeText(length.front()).c_str(), nullptr, 10);
  const int64_t dots = std::strtoll(NodeText(dpi.front()).c_str(), nullptr, 10);
  // These bounds keep the product below in int64_t well clear of overflow.
  if (thousandths <= 0 || dots <= 0 || thousandths > INT32_MAX || dots > 100000) return 0;
  // Each integer step truncates. For example, 8333 thousandths becomes 99996/10=9999 units of
  // 1/1200, then 99990/12=8332, and at 200 dpi 8332*200/1000 gives 1666 lines.
  const int64_t lines = thousandths * 12 / 10 * 10 / 12 * dots / 1000;
  return lines > UINT32_MAX ? 0 : static_cast<uint32_t>(lines);
}

// Checks run in a fixed order and report only the first difference. A missing current resolution
// or operating mode is not counted as a difference; a missing JPEG value counts as off.
bool SettingsEditor::Matches(const std::string& utf8Current, const ScanChoices& choices, std::string* why) {
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(utf8Current.data(), static_cast<int>(utf8Current.size()), nullptr, "UTF-8",
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) {
    *why = "the current settings cannot be read";
    return false;
  }
  std::vector<xmlNode*> streams = Select(doc.get(), nullptr, "//Item[@Name='Stream'][@IsSet='true']");
  if (streams.empty()) {
    *why = "no stream is selected";
    return false;
  }
  xmlNode* stream = streams.front();
  if (Attr(stream, "Type") != StreamType(choices.mode)) {
    *why = std::string(ColourModeName(choices.mode)) + " is not selected";
    return false;
  }
  std::vector<xmlNode*> dpi = Select(doc.get(), stream, "./Resolutions/Enum/Value[@IsCurrent='true']");
  if (!dpi.empty() && NodeText(dpi.front()) != std::to_string(choices.resolution)) {
    *why = "the resolution is " + NodeText(dpi.front()) + " dpi";
    return false;
  }
  const size_t sides = Select(doc.get(), nullptr, "//Item[@Name='ImageSource'][@IsSet='true']").size();
  if ((sides > 1) != choices.duplex) {
    *why = choices.duplex ? "the back side is not selected" : "both sides are selected";
    return false;
  }
  std::vector<xmlNode*> jpeg = Select(doc.get(), stream, "./Format/JPEGTransfer/Enum/Value[@IsCurrent='true']");
  const bool jpegOn = !jpeg.empty() && NodeText(jpeg.front()) == "On";
  if (jpegOn != choices.jpeg) {
    *why = choices.jpeg ? "JPEG transfer is off" : "JPEG transfer is on";
    return false;
  }
  // OperatingModes is searched for anywhere in the document, not only under the stream's source.
  std::vector<xmlNode*> mode = Select(doc.get(), nullptr, "//OperatingModes/Enum/Value[@IsCurrent='true']");
  if (!mode.empty() && (NodeText(mode.front()) == "Single") != choices.sheetPerJob) {
    *why = choices.sheetPerJob ? "the feeder runs on to the last sheet" : "the feeder stops after each sheet";
    return false;
  }
  return true;
}

}  // namespace pxscan
