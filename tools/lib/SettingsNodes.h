// Reading and marking the nodes of a settings document the way a client
// edits it: items and values are found by XPath, chosen by their IsSet,
// IsSelected and IsCurrent flags.
#pragma once

#include <libxml/tree.h>

#include <string>
#include <vector>

namespace pxscan {

// The elements an XPath selects below `from` (or in the whole document).
std::vector<xmlNode*> Select(xmlDoc* doc, xmlNode* from, const std::string& path);

// An attribute's value ("" when absent).
std::string Attr(xmlNode* node, const char* name);

// A node's text without the white space around it, which is layout.
std::string NodeText(xmlNode* node);

// Sets a flag attribute to "true", or removes it: an absent flag is false.
void SetFlag(xmlNode* node, const char* name, bool on);

// Makes `wanted` the current value of an Enum setting; false when the
// setting does not offer it.  The values offered are added to `offered`
// when it is given.
bool ChooseEnumValue(xmlDoc* doc, xmlNode* setting, const std::string& wanted,
                     std::vector<std::string>* offered = nullptr);

}  // namespace pxscan
