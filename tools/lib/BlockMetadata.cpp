/*
 * Turns the XML metadata documents the driver returns into BlockMetadata and OperationResult
 * values, using libxml2. ReadDocument parses the text with network access and diagnostics off.
 * CollectLeaves then records, in one walk, the element for each leaf name the client reads.
 * ParseResultNode converts those leaves into numbers and enums and keeps only the first error it
 * meets. ParseBlockMetadata expects a Result root, while ParseOperationMetadata walks the Result
 * children of an Operation root and parses metadata only for those with error code 0. The xmlDoc
 * is freed when each parse returns, so no node pointer outlives the call.
 */
#include "BlockMetadata.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <memory>
#include <utility>

namespace pxscan {

namespace {

// The leaves the client reads, by element name; the names are unique in the
// metadata document, whichever group holds them.
enum Leaf {
  // The order must match kLeafNames index for index; kLeafCount sizes both arrays.
  kPage, kSide, kCompression, kLineOffset, kByteOffset, kNumberOfBytes, kLinesPerSide, kSideOrder,
  kBytesPerLine, kBitsPerPixel, kWidth, kLength, kX, kY, kImageSize, kEstimateLength, kEstimateImageSize,
  kPixels, kInterleave, kLineOrder, kPixelOrder, kPixelGender, kBitOrder, kLeafCount
};
constexpr const char* kLeafNames[kLeafCount] = {
    "Page", "Side", "Compression", "LineOffset", "ByteOffset", "NumberOfBytes", "LinesPerSide", "SideOrder",
    "BytesPerLine", "BitsPerPixel", "Width", "Length", "X", "Y", "ImageSize", "EstimateLength",
    "EstimateImageSize", "Pixels", "Interleave", "LineOrder", "PixelOrder", "PixelGender", "BitOrder"};

// Every leaf element below node that the client reads, the last of a name
// winning; one walk, nothing copied.
void CollectLeaves(xmlNode* node, xmlNode* (&leaves)[kLeafCount]) {
  // Walks siblings in document order. An element with an element child is a group and is recursed
  // into; any other element is a leaf. In <Page>1</Page><Image><Width>8</Width></Image>, Page and
  // Width are recorded and Image only descended.
  for (xmlNode* n = node; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    bool hasElementChild = false;
    for (xmlNode* c = n->children; c != nullptr && !hasElementChild; c = c->next) {
      hasElementChild = c->type == XML_ELEMENT_NODE;
    }
    if (hasElementChild) {
      CollectLeaves(n->children, leaves);
      continue;
    }
    for (int i = 0; i < kLeafCount; ++i) {
      // A leaf with an unlisted name is ignored, and a repeated name overwrites the earlier
      // element.
      if (xmlStrcmp(n->name, BAD_CAST kLeafNames[i]) == 0) {
        leaves[i] = n;
        break;
      }
    }
  }
}

// All the text below a leaf; a lone text child is read in place.
std::string LeafText(xmlNode* leaf) {
  xmlNode* only = leaf->children;
  // The common case, a single text child, is copied directly without allocating through libxml.
  if (only != nullptr && only->next == nullptr && only->type == XML_TEXT_NODE && only->content != nullptr) {
    return reinterpret_cast<const char*>(only->content);
  }
  // Otherwise xmlNodeGetContent concatenates the text of every descendant, which covers mixed text
  // and CDATA. An empty element yields "".
  xmlChar* text = xmlNodeGetContent(leaf);
  std::string out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  xmlFree(text);
  return out;
}

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

std::unique_ptr<xmlDoc, DocFree> ReadDocument(const std::string& utf8Document) {
  // Returns null when the text is not well-formed XML; the callers test for that before reading
  // the root.
  return std::unique_ptr<xmlDoc, DocFree>(
      xmlReadMemory(utf8Document.data(), static_cast<int>(utf8Document.size()), nullptr, "UTF-8",
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

bool IsElement(xmlNode* node, const char* name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0;
}

// A Result element's metadata.
bool ParseResultNode(xmlNode* root, BlockMetadata* meta, std::string* error) {
  xmlNode* leaves[kLeafCount] = {};
  CollectLeaves(root->children, leaves);

  bool ok = true;
  // A missing required leaf sets the error only while ok is still true, so the message names the
  // first problem. A missing optional leaf simply yields "".
  auto text = [&](Leaf leaf, bool required) -> std::string {
    if (leaves[leaf] == nullptr) {
      if (required && ok) {
        *error = std::string("the block's metadata has no ") + kLeafNames[leaf];
        ok = false;
      }
      return {};
    }
    return LeafText(leaves[leaf]);
  };
  // An empty text leaves *out at its default of 0. from_chars reads decimal only and must consume
  // the whole text, so "12 ", "0x10" or a value too large for the field each fail.
  auto number = [&](Leaf leaf, bool required, auto* out) {
    std::string t = text(leaf, required);
    if (t.empty()) return;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
    if ((ec != std::errc() || end != t.data() + t.size()) && ok) {
      *error = std::string("the block's metadata has a bad ") + kLeafNames[leaf] + " \"" + t + "\"";
      ok = false;
    }
  };

  BlockMetadata m;
  number(kPage, true, &m.page);
  const std::string side = text(kSide, true);
  if (side == "Front") {
    m.side = BlockSide::Front;
  } else if (side == "Back") {
    m.side = BlockSide::Back;
  } else if (side == "Both") {
    m.side = BlockSide::Both;
  } else if (ok) {
    *error = "the block's metadata names an unknown side \"" + side + "\"";
    ok = false;
  }
  const std::string compression = text(kCompression, true);
  if (compression == "JPG") {
    m.jpeg = true;
  } else if (compression != "None" && ok) {
    *error = "the block's metadata names an unknown compression \"" + compression + "\"";
    ok = false;
  }
  number(kLineOffset, true, &m.lineOffset);
  number(kByteOffset, false, &m.byteOffset);
  number(kNumberOfBytes, false, &m.numberOfBytes);
  number(kLinesPerSide, false, &m.linesPerSide);
  number(kSideOrder, false, &m.sideOrder);
  // BytesPerLine is required only on raw blocks, since JPEG blocks carry no fixed line size.
  number(kBytesPerLine, !m.jpeg, &m.bytesPerLine);
  number(kBitsPerPixel, true, &m.bitsPerPixel);
  number(kWidth, true, &m.width);
  number(kLength, true, &m.length);
  number(kX, false, &m.xResolution);
  number(kY, false, &m.yResolution);
  number(kImageSize, false, &m.imageSize);
  number(kEstimateLength, false, &m.estimateLength);
  number(kEstimateImageSize, false, &m.estimateImageSize);
  m.pixels = text(kPixels, true);
  m.interleave = text(kInterleave, false);
  m.lineOrder = text(kLineOrder, false);
  m.pixelOrder = text(kPixelOrder, false);
  m.pixelGender = text(kPixelGender, false);
  m.bitOrder = text(kBitOrder, false);
  // Every field is checked even after a failure, but *meta is written only when all of them
  // passed.
  if (!ok) return false;
  *meta = std::move(m);
  return true;
}

}  // namespace

bool ParseBlockMetadata(const std::string& utf8Document, BlockMetadata* meta, std::string* error) {
  std::unique_ptr<xmlDoc, DocFree> doc = ReadDocument(utf8Document);
  xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (!IsElement(root, "Result")) {
    *error = "the block's metadata is not a Result document";
    return false;
  }
  return ParseResultNode(root, meta, error);
}

bool ParseOperationMetadata(const std::string& utf8Document, std::vector<OperationResult>* results,
                            std::string* error) {
  std::unique_ptr<xmlDoc, DocFree> doc = ReadDocument(utf8Document);
  xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (!IsElement(root, "Operation")) {
    *error = "the read's metadata is not an Operation document";
    return false;
  }
  // The results are cleared before the walk; on a false return they hold the Results parsed before
  // the bad one.
  results->clear();
  for (xmlNode* n = root->children; n != nullptr; n = n->next) {
    if (!IsElement(n, "Result")) continue;
    OperationResult result;
    std::string code;
    for (xmlNode* c = n->children; c != nullptr; c = c->next) {
      if (IsElement(c, "ErrorCode")) code = LeafText(c);
      if (IsElement(c, "Description")) result.description = LeafText(c);
    }
    // A missing or unparsable ErrorCode leaves 0, so that Result is treated as a block and its
    // metadata is parsed.
    if (!code.empty()) std::from_chars(code.data(), code.data() + code.size(), result.errorCode);
    // A driver failure (a non-zero code) keeps a default meta and only its description.
    if (result.errorCode == 0 && !ParseResultNode(n, &result.meta, error)) return false;
    results->push_back(std::move(result));
  }
  return true;
}

}  // namespace pxscan
