// The XML store interfaces: one document, a cursor in it, and the operations
// every deliverable uses on settings, results and metadata documents.
//
// The cursor is two nodes: the context node, which text, attribute, append,
// replace and delete operations work on, and the current node, from which
// child and sibling moves start.  Every move sets both to the same node.  A
// selection keeps its node list, walked by MoveToNextSelected.
//
// No operation throws; failures answer false, 0 or the caller's default.
#pragma once

#include <string>

#include "platform/wintypes.h"

// A saved cursor position (context node, current node, selection); belongs
// to the caller from SaveContext until FreeContext.
struct XmlStoreContext;

class XmlStoreRoot {
 public:
  virtual ~XmlStoreRoot() = default;

  // (Re)creates an empty document; the cursor, selection and schemas go.
  virtual bool Initialize() = 0;
  virtual void Uninitialize() = 0;
  // Deletes the store object itself.
  virtual void Destroy() = 0;

  // Moves to the document element; false when there is none (an empty
  // document leaves the cursor on the document node).
  virtual bool MoveToRoot() = 0;
  virtual bool MoveToParent() = 0;
  virtual bool MoveToFirstChild() = 0;
  virtual bool MoveToNextSibling() = 0;
  virtual bool MoveToNextSelected() = 0;
  virtual ULONG GetNodeNameLength() = 0;

  // Append or replace with a deep copy of the other store's context node;
  // the copy becomes this store's context.
  virtual bool AppendNodeFrom(XmlStoreRoot* other) = 0;
  virtual bool ReplaceNodeFrom(XmlStoreRoot* other) = 0;
  // Removes the context node; its parent becomes the context.  A removed node
  // stays readable while a selection or saved position still names it.
  virtual bool DeleteNode() = 0;

  virtual XmlStoreContext* SaveContext() = 0;
  virtual void FreeContext(XmlStoreContext* context) = 0;
  virtual void RestoreContext(XmlStoreContext* context) = 0;

  virtual bool SetTextInt(LONG value) = 0;
  virtual ULONG GetTextLength() = 0;
  virtual LONG GetTextInt(LONG defaultValue) = 0;
  // Writes the context node's XML to the log (info level).
  virtual void ShowContextXml() = 0;
};

// The typed operations; T is the type texts are handed back in, C the
// character type of the inputs.
template <class T, class C = wchar_t>
class XmlStoreTmpl : public virtual XmlStoreRoot {
 public:
  // Replaces the document by the parsed text (parse errors are logged with
  // line and reason); the cursor, selection and schemas go.
  virtual bool LoadXml(const C* text) = 0;
  // The document element's XML, compact, without declaration.
  virtual bool GetXml(T& out) = 0;
  virtual bool GetContextXml(T& out) = 0;
  // Selects relative to the context node, or from the document element when
  // there is none or the expression begins with "/"; ".." is the parent.  The
  // first match becomes the context.
  virtual bool SelectNodes(const C* xpath) = 0;
  virtual bool GetNodeName(T& out) = 0;
  // A new element under the context node (the document element when there
  // is none); false without a document.
  virtual bool AppendElementNS(const C* name, const C* namespaceUri) = 0;
  virtual bool AppendElement(const C* name) = 0;
  virtual bool SetAttribute(const C* name, const C* value) = 0;
  virtual bool GetAttribute(const C* name, T& out) = 0;
  virtual bool SetAttributeInt(const C* name, LONG value) = 0;
  virtual LONG GetAttributeLength(const C* name) = 0;
  virtual LONG GetAttributeInt(const C* name, LONG defaultValue) = 0;
  virtual bool RemoveAttribute(const C* name) = 0;
  virtual bool SetText(const C* value) = 0;
  // Sets the text of the child the expression selects, else of the context
  // itself when its name is the argument, else of a new child element.
  virtual bool SetElementText(const C* name, const C* value) = 0;
  virtual bool SetElementInt(const C* name, LONG value) = 0;
  virtual bool GetText(T& out) = 0;
  virtual bool GetElementText(const C* xpath, T& out) = 0;
  virtual LONG GetElementTextLength(const C* xpath) = 0;
  virtual LONG GetElementInt(const C* xpath, LONG defaultValue) = 0;
  virtual bool SaveToFile(const C* path) = 0;
  virtual bool LoadFromFile(const C* path) = 0;
  virtual bool AddSchema(const C* namespaceUri, const C* schemaText) = 0;
  virtual bool RemoveSchemas() = 0;
  virtual bool Validate() = 0;
  // The number of nodes the expression selects; the cursor and the
  // selection stay as they were.
  virtual LONG CountNodes(const C* xpath) = 0;
};
