// The XML store under hostile documents and queries: the first line of the
// input is an XPath expression, the rest a document.  The store loads the
// document, walks it, answers the query, changes what it found and writes
// the document out again; whatever the input, every call answers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/MSXML6Store.h"
#include "platform/textconv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::wstring xpath = px::Utf8ToWide(input.substr(0, newline == std::string::npos ? 0 : newline));
  const std::wstring document = px::Utf8ToWide(newline == std::string::npos ? input : input.substr(newline + 1));

  MSXML6StoreSTL store;
  if (!store.LoadXml(document.c_str())) return 0;
  std::wstring text;
  // A bounded walk over the first levels.
  if (store.MoveToRoot()) {
    int visited = 0;
    if (store.MoveToFirstChild()) {
      do {
        store.GetNodeName(text);
        store.GetText(text);
        store.GetAttribute(L"ID", text);
        store.GetTextInt(-1);
      } while (++visited < 64 && store.MoveToNextSibling());
    }
  }
  if (!xpath.empty()) {
    store.CountNodes(xpath.c_str());
    store.GetElementText(xpath.c_str(), text);
    store.GetElementInt(xpath.c_str(), 0);
    if (store.SelectNodes(xpath.c_str())) {
      int selected = 0;
      do {
        store.GetContextXml(text);
        store.SetAttribute(L"IsCurrent", L"true");
      } while (++selected < 16 && store.MoveToNextSelected());
      store.AppendElement(L"Added");
      store.SetText(L"1 < 2 & \"quoted\"");
      store.MoveToParent();
    }
  }
  store.GetXml(text);
  MSXML6StoreSTL again;
  again.LoadXml(text.c_str());
  return 0;
}
