/*
 * Reads texts, names and XML from the settings store's cursor into wide strings, builds element
 * paths, and parses integers as the store does. Every text reader copies the store's BSTR into a
 * std::wstring and turns a null BSTR into an empty string. The XML readers instead treat a null
 * BSTR as failure. NodeXPath moves the cursor while it climbs and puts it back through
 * ContextGuard before returning.
 */
#include "SettingsXml.h"

#include <vector>

bool GetAttr(MSXML6StoreBSTR& store, const WCHAR* name, std::wstring& value) {
  CComBSTR text;
  if (!store.GetAttribute(name, text)) return false;
  // A successful read that yields a null BSTR still returns true, with an empty value.
  value.assign(text.m_str ? text.m_str : L"");
  return true;
}

bool GetText(MSXML6StoreBSTR& store, const WCHAR* xpath, std::wstring& value) {
  CComBSTR text;
  if (!store.GetElementText(xpath, text)) return false;
  value.assign(text.m_str ? text.m_str : L"");
  return true;
}

bool GetContextText(MSXML6StoreBSTR& store, std::wstring& value) {
  CComBSTR text;
  if (!store.GetText(text)) return false;
  value.assign(text.m_str ? text.m_str : L"");
  return true;
}

bool NodeName(MSXML6StoreBSTR& store, std::wstring& name) {
  CComBSTR text;
  if (!store.GetNodeName(text)) return false;
  name.assign(text.m_str ? text.m_str : L"");
  return true;
}

bool DocumentXml(MSXML6StoreBSTR& store, std::wstring& xml) {
  CComBSTR text;
  // Here a null BSTR counts as failure, unlike the text readers above.
  if (!store.GetXml(text) || !text.m_str) return false;
  xml.assign(text.m_str);
  return true;
}

bool ContextXml(MSXML6StoreBSTR& store, std::wstring& xml) {
  CComBSTR text;
  if (!store.GetContextXml(text) || !text.m_str) return false;
  xml.assign(text.m_str);
  return true;
}

bool NodeXPath(MSXML6StoreBSTR& store, std::wstring& path) {
  // The guard saves the cursor before the climb and frees the saved position when it goes out of
  // scope.
  ContextGuard here(store);
  std::vector<std::wstring> pieces;
  for (;;) {
    std::wstring name;
    // The climb stops at the first node without an element name, such as a "#document" node. An
    // element name is never empty and never begins with '#'.
    if (!NodeName(store, name) || name.empty() || name[0] == L'#') break;
    std::wstring piece = L"/" + name;
    std::wstring value;
    // An ID predicate comes before a DependsOnValue predicate when the node has both. The values
    // go in verbatim between double quotes.
    if (GetAttr(store, L"ID", value)) piece += L"[@ID=\"" + value + L"\"]";
    if (GetAttr(store, L"DependsOnValue", value)) piece += L"[@DependsOnValue=\"" + value + L"\"]";
    pieces.push_back(std::move(piece));
    // The climb also stops at the root, when no parent is left.
    if (!store.MoveToParent()) break;
  }
  // The cursor goes back to where it was before the path is assembled. The guard's destructor only
  // frees the saved position.
  here.Restore();
  path.clear();
  // The pieces were gathered from the context node upward, so reversing them gives root-first
  // order. A Settings root over a Setting with ID "A" gives /Settings/Setting[@ID="A"].
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) path += *it;
  // False when the context node itself is not an element; the path is then empty.
  return !pieces.empty();
}


int64_t ParseIntText(const std::wstring& text) {
  size_t i = text.find_first_not_of(L" \t\r\n");
  // An empty or all-blank text gives 0.
  if (i == std::wstring::npos) return 0;
  bool negative = false;
  // Only one sign is taken, so "+" or "-" alone gives 0 and "--5" gives 0.
  if (text[i] == L'-' || text[i] == L'+') negative = text[i++] == L'-';
  int64_t v = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    // Once v reaches 2^40, further digits are ignored. v therefore stays below 10·2^40 and can
    // never overflow int64_t. For example, "  -12x" gives -12.
    if (v < (int64_t{1} << 40)) v = v * 10 + (text[i] - L'0');
  }
  return negative ? -v : v;
}
