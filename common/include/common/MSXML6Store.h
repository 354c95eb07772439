// The XML store over libxml2, with the behaviour of the MSXML 6 DOM that the
// driver stack was written against:
// - white space between elements is dropped on load; CDATA sections and
//   namespace declarations (xmlns="" too) are kept;
// - the text of a node is all its descendant text;
// - GetXml answers the document element compact, without declaration;
// - texts are set as plain text (never parsed for markup or entities);
// - no network access, no external entities, no external DTD; a text handed
//   to LoadXml may not carry a DTD at all;
// - a node removed from the document stays valid while the selection or a
//   saved position still names it (it is freed with the document).
//
// Class tree: XmlStoreRoot <- MSXML6Root (document, cursor, selection,
// schemas) <- MSXML6StoreBase (cursor operations) and MSXML6StoreTmpl (typed
// operations) <- the leaves MSXML6StoreSTL (std::wstring results) and
// MSXML6StoreBSTR (CComBSTR results, in MSXML6StoreBSTR.h).  A store logs
// under its leaf's feature name.
#pragma once

#include <memory>
#include <string>

#include "common/CLogClient.h"
#include "common/XmlStore.h"

struct _xmlDoc;
struct _xmlNode;

class MSXML6Root : public virtual XmlStoreRoot, public CLogClient {
 public:
  explicit MSXML6Root(const wchar_t* featureName = L"MSXML6Root");
  ~MSXML6Root() override;

  // Selects and moves to the first match (see XmlStoreTmpl::SelectNodes).
  bool SelectNodesImpl(const wchar_t* xpath);
  // The named attribute of the context node; out untouched when absent.
  bool GetAttributeImpl(const wchar_t* name, std::wstring& out);

  // The result of the last recorded document operation: S_OK, S_FALSE (no
  // such node) or E_FAIL.
  HRESULT GetLastHResult() const { return m_hrLast; }
  // Line and reason of the last parse or validation error of this store;
  // false when the last load or validation succeeded.
  bool GetParseError(LONG& line, std::wstring& reason) const;

  // Replaces the document by a copy of the source's document element: the
  // document a LoadXml of the source's GetXml would give (white space
  // between elements dropped), without the text in between.  The cursor,
  // the selection and the schemas go as with a load.  False, with an empty
  // document, when the source has no document element.
  bool CopyDocumentFrom(const MSXML6Root& source);

 protected:
  struct State;

  // Shared implementations; each typed or untyped operation is one of these.
  bool DomInitialize();
  void DomUninitialize();
  // Replaces the document by a parsed text, or by a parsed file when isFile.
  bool DomLoad(const wchar_t* source, bool isFile);
  bool DomGetXml(std::wstring& out, bool contextOnly);
  bool DomGetNodeName(std::wstring& out);
  bool DomAppendElementNS(const wchar_t* name, const wchar_t* namespaceUri);
  bool DomSetAttribute(const wchar_t* name, const wchar_t* value);
  bool DomRemoveAttribute(const wchar_t* name);
  bool DomSetText(const wchar_t* value);
  bool DomGetText(std::wstring& out);
  bool DomSetElementText(const wchar_t* name, const wchar_t* value);
  bool DomGetElementText(const wchar_t* xpath, std::wstring& out);
  bool DomSaveToFile(const wchar_t* path);
  bool DomAddSchema(const wchar_t* namespaceUri, const wchar_t* schemaText);
  bool DomRemoveSchemas();
  bool DomValidate();
  LONG DomCountNodes(const wchar_t* xpath);

  bool DomMoveToRoot();
  bool DomMoveToParent();
  bool DomMoveToFirstChild();
  bool DomMoveToNextSibling();
  bool DomMoveToNextSelected();
  bool DomCopyNodeFrom(XmlStoreRoot* other, bool replace);
  bool DomDeleteNode();
  XmlStoreContext* DomSaveContext();
  void DomFreeContext(XmlStoreContext* context);
  void DomRestoreContext(XmlStoreContext* context);
  void DomShowContextXml();

  // The integer reading of a text: leading blanks, an optional sign and the
  // decimal digits up to the first other character; 0 without digits.
  static LONG TextToInt(const std::wstring& text);

  _xmlDoc* m_pDocument = nullptr;
  _xmlNode* m_pContextNode = nullptr;
  _xmlNode* m_pCurrentNode = nullptr;
  HRESULT m_hrLast = S_OK;
  std::unique_ptr<State> m_pState;

 private:
  void ReportParseError(LONG line, const std::wstring& reason);
  void SetCursor(_xmlNode* node);
  // A move of the cursor: there when the node exists (S_OK), else it stays
  // (S_FALSE).
  bool MoveCursor(_xmlNode* node);
  // Takes a node out of the tree and frees it, unless the cursor, the
  // selection or a saved position names it or a node below it.
  void DiscardNode(_xmlNode* node);
  bool IsHeld(_xmlNode* root) const;
  bool SetNodeText(_xmlNode* node, const wchar_t* value);
  _xmlNode* SelectFirst(_xmlNode* from, const wchar_t* xpath);
};

class MSXML6StoreBase : public virtual XmlStoreRoot, public virtual MSXML6Root {
 public:
  MSXML6StoreBase();
  ~MSXML6StoreBase() override;

  bool Initialize() override { return DomInitialize(); }
  void Uninitialize() override { DomUninitialize(); }
  void Destroy() override { delete this; }
  bool MoveToRoot() override { return DomMoveToRoot(); }
  bool MoveToParent() override { return DomMoveToParent(); }
  bool MoveToFirstChild() override { return DomMoveToFirstChild(); }
  bool MoveToNextSibling() override { return DomMoveToNextSibling(); }
  bool MoveToNextSelected() override { return DomMoveToNextSelected(); }
  ULONG GetNodeNameLength() override;
  bool AppendNodeFrom(XmlStoreRoot* other) override { return DomCopyNodeFrom(other, false); }
  bool ReplaceNodeFrom(XmlStoreRoot* other) override { return DomCopyNodeFrom(other, true); }
  bool DeleteNode() override { return DomDeleteNode(); }
  XmlStoreContext* SaveContext() override { return DomSaveContext(); }
  void FreeContext(XmlStoreContext* context) override { DomFreeContext(context); }
  void RestoreContext(XmlStoreContext* context) override { DomRestoreContext(context); }
  bool SetTextInt(LONG value) override;
  ULONG GetTextLength() override;
  LONG GetTextInt(LONG defaultValue) override;
  void ShowContextXml() override { DomShowContextXml(); }
};

template <class T, class C = wchar_t>
class MSXML6StoreTmpl : public XmlStoreTmpl<T, C>, public virtual MSXML6Root {
 public:
  MSXML6StoreTmpl() = default;

  bool LoadXml(const C* text) override { return DomLoad(text, false); }
  bool GetXml(T& out) override { return Out(out, [&](std::wstring& s) { return DomGetXml(s, false); }); }
  bool GetContextXml(T& out) override { return Out(out, [&](std::wstring& s) { return DomGetXml(s, true); }); }
  bool SelectNodes(const C* xpath) override { return SelectNodesImpl(xpath); }
  bool GetNodeName(T& out) override { return Out(out, [&](std::wstring& s) { return DomGetNodeName(s); }); }
  bool AppendElementNS(const C* name, const C* namespaceUri) override {
    return DomAppendElementNS(name, namespaceUri);
  }
  bool AppendElement(const C* name) override { return DomAppendElementNS(name, L""); }
  bool SetAttribute(const C* name, const C* value) override { return DomSetAttribute(name, value); }
  bool GetAttribute(const C* name, T& out) override {
    return Out(out, [&](std::wstring& s) { return GetAttributeImpl(name, s); });
  }
  bool SetAttributeInt(const C* name, LONG value) override {
    return DomSetAttribute(name, std::to_wstring(value).c_str());
  }
  LONG GetAttributeLength(const C* name) override {
    std::wstring s;
    return GetAttributeImpl(name, s) ? static_cast<LONG>(s.size()) : 0;
  }
  LONG GetAttributeInt(const C* name, LONG defaultValue) override {
    std::wstring s;
    return GetAttributeImpl(name, s) ? TextToInt(s) : defaultValue;
  }
  bool RemoveAttribute(const C* name) override { return DomRemoveAttribute(name); }
  bool SetText(const C* value) override { return DomSetText(value); }
  bool SetElementText(const C* name, const C* value) override { return DomSetElementText(name, value); }
  bool SetElementInt(const C* name, LONG value) override {
    return DomSetElementText(name, std::to_wstring(value).c_str());
  }
  bool GetText(T& out) override { return Out(out, [&](std::wstring& s) { return DomGetText(s); }); }
  bool GetElementText(const C* xpath, T& out) override {
    return Out(out, [&](std::wstring& s) { return DomGetElementText(xpath, s); });
  }
  LONG GetElementTextLength(const C* xpath) override {
    std::wstring s;
    return DomGetElementText(xpath, s) ? static_cast<LONG>(s.size()) : 0;
  }
  LONG GetElementInt(const C* xpath, LONG defaultValue) override {
    std::wstring s;
    return DomGetElementText(xpath, s) ? TextToInt(s) : defaultValue;
  }
  bool SaveToFile(const C* path) override { return DomSaveToFile(path); }
  bool LoadFromFile(const C* path) override { return DomLoad(path, true); }
  bool AddSchema(const C* namespaceUri, const C* schemaText) override {
    return DomAddSchema(namespaceUri, schemaText);
  }
  bool RemoveSchemas() override { return DomRemoveSchemas(); }
  bool Validate() override { return DomValidate(); }
  LONG CountNodes(const C* xpath) override { return DomCountNodes(xpath); }

 protected:
  // Hands a text to the caller's T, replacing what it held.
  virtual void AssignText(T& out, const std::wstring& text) = 0;

 private:
  template <class F>
  bool Out(T& out, F&& get) {
    std::wstring s;
    if (!get(s)) return false;
    AssignText(out, s);
    return true;
  }
};

// The store with std::wstring results (host, in-process object, panel).
class MSXML6StoreSTL : public MSXML6StoreTmpl<std::wstring, wchar_t>, public MSXML6StoreBase {
 public:
  MSXML6StoreSTL();
  // With a non-zero argument the store starts with an empty document.
  explicit MSXML6StoreSTL(int initialize);
  ~MSXML6StoreSTL() override;

 protected:
  void AssignText(std::wstring& out, const std::wstring& text) override { out = text; }
};
