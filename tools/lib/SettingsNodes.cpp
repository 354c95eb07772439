/*
 * Small libxml2 helpers that SettingsEditor uses to find elements by XPath, read attributes and
 * trimmed text, and mark choices with flag attributes. Each returns plain strings and vectors and
 * frees libxml2's allocations itself.
 */
#include "SettingsNodes.h"

#include <libxml/xpath.h>

#include <memory>

namespace pxscan {

namespace {

struct XPathContextFree {
  void operator()(xmlXPathContext* c) const { xmlXPathFreeContext(c); }
};
struct XPathObjectFree {
  void operator()(xmlXPathObject* o) const { xmlXPathFreeObject(o); }
};

}  // namespace

// Uses a fresh XPath context on each call. With `from`, relative paths such as "./Enum/Value"
// start at that node, but paths that begin with "//" still search the whole document. Results that
// are not elements are dropped, and a failed evaluation gives an empty vector.
std::vector<xmlNode*> Select(xmlDoc* doc, xmlNode* from, const std::string& path) {
  std::vector<xmlNode*> nodes;
  std::unique_ptr<xmlXPathContext, XPathContextFree> ctx(xmlXPathNewContext(doc));
  if (!ctx) return nodes;
  if (from != nullptr) ctx->node = from;
  std::unique_ptr<xmlXPathObject, XPathObjectFree> result(
      xmlXPathEvalExpression(BAD_CAST path.c_str(), ctx.get()));
  if (result && result->nodesetval != nullptr) {
    for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
      if (result->nodesetval->nodeTab[i]->type == XML_ELEMENT_NODE) {
        nodes.push_back(result->nodesetval->nodeTab[i]);
      }
    }
  }
  return nodes;
}

std::string Attr(xmlNode* node, const char* name) {
  xmlChar* v = xmlGetProp(node, BAD_CAST name);
  // An absent attribute and an empty one both read as "".
  std::string s = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return s;
}

std::string NodeText(xmlNode* node) {
  xmlChar* v = xmlNodeGetContent(node);
  std::string s = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  // Text that is all white space gives "".
  const size_t b = s.find_first_not_of(" \t\r\n");
  const size_t e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Removing the flag rather than writing "false" makes tests such as [@IsSet='true'] skip the node.
void SetFlag(xmlNode* node, const char* name, bool on) {
  if (on) {
    xmlSetProp(node, BAD_CAST name, BAD_CAST "true");
  } else {
    xmlUnsetProp(node, BAD_CAST name);
  }
}

// Only the first matching Value gets IsCurrent; every other one loses it, a later duplicate
// included. offered receives every value in document order. When nothing matches, no Value is left
// current.
bool ChooseEnumValue(xmlDoc* doc, xmlNode* setting, const std::string& wanted, std::vector<std::string>* offered) {
  bool found = false;
  for (xmlNode* value : Select(doc, setting, "./Enum/Value")) {
    const std::string text = NodeText(value);
    if (offered != nullptr) offered->push_back(text);
    const bool match = !found && text == wanted;
    SetFlag(value, "IsCurrent", match);
    found = found || match;
  }
  return found;
}

}  // namespace pxscan
