// Small helpers of the settings code over the XML store: texts as wide
// strings, saved cursor positions and element paths.
#pragma once

#include <cstdint>
#include <string>

#include "common/MSXML6StoreBSTR.h"
#include "platform/windows.h"

// Restores the store's cursor to where it was when the guard was made.
class ContextGuard {
 public:
  explicit ContextGuard(MSXML6StoreBSTR& store) : m_store(store), m_pPos(store.SaveContext()) {}
  ~ContextGuard() { m_store.FreeContext(m_pPos); }
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;
  void Restore() { m_store.RestoreContext(m_pPos); }

 private:
  MSXML6StoreBSTR& m_store;
  XmlStoreContext* m_pPos;
};

// Attribute of the context node; false when it has none.
bool GetAttr(MSXML6StoreBSTR& store, const WCHAR* name, std::wstring& value);
// Text of the node the expression selects from the context; false when none.
bool GetText(MSXML6StoreBSTR& store, const WCHAR* xpath, std::wstring& value);
// Text of the context node.
bool GetContextText(MSXML6StoreBSTR& store, std::wstring& value);
bool NodeName(MSXML6StoreBSTR& store, std::wstring& name);
// The whole document's XML, from its root element.
bool DocumentXml(MSXML6StoreBSTR& store, std::wstring& xml);
// The XML of the context node.
bool ContextXml(MSXML6StoreBSTR& store, std::wstring& xml);
// A decimal integer as the XML store reads one: leading blanks, a sign and
// the digits up to the first other character; no digits give 0.  Numbers
// beyond any setting stop growing instead of overflowing.
int64_t ParseIntText(const std::wstring& text);

// Path of the context element from the root: each element's name, with
// [@ID="..."] and [@DependsOnValue="..."] where it carries them.
bool NodeXPath(MSXML6StoreBSTR& store, std::wstring& path);

