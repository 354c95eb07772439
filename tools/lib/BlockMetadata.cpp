#include "BlockMetadata.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <map>
#include <memory>

namespace pxscan {

namespace {

// Every leaf of the document by its element name; the names are unique in
// the metadata document, whichever group holds them.
void CollectLeaves(xmlNode* node, std::map<std::string, std::string>* leaves) {
  for (xmlNode* n = node; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    bool hasElementChild = false;
    for (xmlNode* c = n->children; c != nullptr; c = c->next) {
      if (c->type == XML_ELEMENT_NODE) hasElementChild = true;
    }
    if (hasElementChild) {
      CollectLeaves(n->children, leaves);
    } else {
      xmlChar* text = xmlNodeGetContent(n);
      (*leaves)[reinterpret_cast<const char*>(n->name)] =
          text != nullptr ? reinterpret_cast<const char*>(text) : "";
      xmlFree(text);
    }
  }
}

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

std::unique_ptr<xmlDoc, DocFree> ReadDocument(const std::string& utf8Document) {
  return std::unique_ptr<xmlDoc, DocFree>(
      xmlReadMemory(utf8Document.data(), static_cast<int>(utf8Document.size()), nullptr, "UTF-8",
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

bool IsElement(xmlNode* node, const char* name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0;
}

// A Result element's metadata.
bool ParseResultNode(xmlNode* root, BlockMetadata* meta, std::string* error) {
  std::map<std::string, std::string> leaves;
  CollectLeaves(root->children, &leaves);

  bool ok = true;
  auto text = [&](const char* name, bool required) -> std::string {
    auto it = leaves.find(name);
    if (it == leaves.end()) {
      if (required && ok) {
        *error = std::string("the block's metadata has no ") + name;
        ok = false;
      }
      return {};
    }
    return it->second;
  };
  auto number = [&](const char* name, bool required, auto* out) {
    std::string t = text(name, required);
    if (t.empty()) return;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
    if ((ec != std::errc() || end != t.data() + t.size()) && ok) {
      *error = std::string("the block's metadata has a bad ") + name + " \"" + t + "\"";
      ok = false;
    }
  };

  BlockMetadata m;
  number("Page", true, &m.page);
  const std::string side = text("Side", true);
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
  const std::string compression = text("Compression", true);
  if (compression == "JPG") {
    m.jpeg = true;
  } else if (compression != "None" && ok) {
    *error = "the block's metadata names an unknown compression \"" + compression + "\"";
    ok = false;
  }
  number("LineOffset", true, &m.lineOffset);
  number("ByteOffset", false, &m.byteOffset);
  number("NumberOfBytes", false, &m.numberOfBytes);
  number("LinesPerSide", false, &m.linesPerSide);
  number("SideOrder", false, &m.sideOrder);
  number("BytesPerLine", !m.jpeg, &m.bytesPerLine);
  number("BitsPerPixel", true, &m.bitsPerPixel);
  number("Width", true, &m.width);
  number("Length", true, &m.length);
  number("X", false, &m.xResolution);
  number("Y", false, &m.yResolution);
  number("ImageSize", false, &m.imageSize);
  m.pixels = text("Pixels", true);
  m.interleave = text("Interleave", false);
  m.lineOrder = text("LineOrder", false);
  m.pixelOrder = text("PixelOrder", false);
  m.pixelGender = text("PixelGender", false);
  m.bitOrder = text("BitOrder", false);
  if (!ok) return false;
  *meta = m;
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
  results->clear();
  for (xmlNode* n = root->children; n != nullptr; n = n->next) {
    if (!IsElement(n, "Result")) continue;
    OperationResult result;
    std::map<std::string, std::string> leaves;
    for (xmlNode* c = n->children; c != nullptr; c = c->next) {
      if (!IsElement(c, "ErrorCode") && !IsElement(c, "Description")) continue;
      xmlChar* text = xmlNodeGetContent(c);
      leaves[reinterpret_cast<const char*>(c->name)] = text != nullptr ? reinterpret_cast<const char*>(text) : "";
      xmlFree(text);
    }
    const std::string code = leaves["ErrorCode"];
    if (!code.empty()) std::from_chars(code.data(), code.data() + code.size(), result.errorCode);
    result.description = leaves["Description"];
    if (result.errorCode == 0 && !ParseResultNode(n, &result.meta, error)) return false;
    results->push_back(std::move(result));
  }
  return true;
}

}  // namespace pxscan
