// The XML store over libxml2.  See MSXML6Store.h for the behaviour kept from
// the MSXML 6 DOM.
#include "common/MSXML6Store.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>
#include <libxml/xmlschemas.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/textconv.h"
#include "platform/thread.h"

namespace {

// The nodes of one selection and how far MoveToNextSelected has walked it.
// A saved position shares the list with the store, as it shares the walk.
struct XmlNodeList {
  std::vector<xmlNodePtr> nodes;
  size_t next = 0;
};

struct SchemaEntry {
  std::string namespaceUri;
  xmlDocPtr document = nullptr;
  xmlSchemaPtr schema = nullptr;
};

// The first error a libxml2 parser or validator reports.
struct CapturedError {
  bool set = false;
  LONG line = 0;
  std::wstring reason;
};

std::wstring TrimReason(const char* message) {
  std::string s = message ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return px::Utf8ToWide(s);
}

void CaptureError(void* user, xmlErrorPtr error) {
  auto* captured = static_cast<CapturedError*>(user);
  if (captured->set || error == nullptr) return;
  captured->set = true;
  captured->line = error->line;
  captured->reason = TrimReason(error->message);
}

void IgnoreError(void*, xmlErrorPtr) {}
void IgnoreGenericError(void*, const char*, ...) {}

// libxml2 prints I/O errors to stderr unless the thread says otherwise; the
// store reports through its answers and its log instead.
void SilenceThread() {
  thread_local bool silenced = false;
  if (silenced) return;
  xmlSetGenericErrorFunc(nullptr, &IgnoreGenericError);
  xmlSetStructuredErrorFunc(nullptr, &IgnoreError);
  silenced = true;
}

void InitializeLibxml() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    // Documents name local files at most; never fetch anything from the network.
    xmlSetExternalEntityLoader(xmlNoNetExternalEntityLoader);
  });
}

// Texts in our documents are nearly always ASCII; those skip the general
// conversion.
std::string ToUtf8(const wchar_t* text) {
  if (text == nullptr) return {};
  size_t length = std::wcslen(text);
  std::string out(length, '\0');
  for (size_t i = 0; i < length; ++i) {
    if (static_cast<unsigned>(text[i]) >= 0x80) return px::WideToUtf8(std::wstring_view(text, length));
    out[i] = static_cast<char>(text[i]);
  }
  return out;
}

std::wstring Utf8ToWideFast(const char* text, size_t length) {
  std::wstring out(length, L'\0');
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) return px::Utf8ToWide(std::string_view(text, length));
    out[i] = static_cast<wchar_t>(c);
  }
  return out;
}

const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

std::wstring FromXml(const xmlChar* text) {
  if (text == nullptr) return {};
  const char* chars = reinterpret_cast<const char*>(text);
  return Utf8ToWideFast(chars, std::strlen(chars));
}

bool IsAttribute(xmlNodePtr node) { return node && node->type == XML_ATTRIBUTE_NODE; }
bool IsDocument(xmlNodePtr node) {
  return node && (node->type == XML_DOCUMENT_NODE || node->type == XML_HTML_DOCUMENT_NODE);
}

// The parent as the DOM sees it: attributes and removed nodes have none.
xmlNodePtr ParentOf(xmlNodePtr node) {
  if (node == nullptr || IsAttribute(node)) return nullptr;
  return node->parent;
}

std::wstring NodeText(xmlNodePtr node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::wstring text = FromXml(content);
  xmlFree(content);
  return text;
}

std::wstring QualifiedName(const xmlChar* prefix, const xmlChar* name) {
  std::wstring local = FromXml(name);
  if (prefix == nullptr || *prefix == 0) return local;
  return FromXml(prefix) + L":" + local;
}

std::wstring NodeName(xmlNodePtr node) {
  switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE:
      return QualifiedName(node->ns ? node->ns->prefix : nullptr, node->name);
    case XML_TEXT_NODE:
      return L"#text";
    case XML_CDATA_SECTION_NODE:
      return L"#cdata-section";
    case XML_COMMENT_NODE:
      return L"#comment";
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE:
      return L"#document";
    case XML_DOCUMENT_FRAG_NODE:
      return L"#document-fragment";
    default:
      return FromXml(node->name);
  }
}

xmlAttrPtr FindAttribute(xmlNodePtr element, const std::wstring& name) {
  for (xmlAttrPtr a = element->properties; a; a = a->next) {
    if (QualifiedName(a->ns ? a->ns->prefix : nullptr, a->name) == name) return a;
  }
  return nullptr;
}

// Namespace declarations read as attributes ("xmlns", "xmlns:p").
xmlNsPtr FindNamespaceDeclaration(xmlNodePtr element, const std::wstring& name) {
  for (xmlNsPtr ns = element->nsDef; ns; ns = ns->next) {
    std::wstring declared = ns->prefix ? L"xmlns:" + FromXml(ns->prefix) : L"xmlns";
    if (declared == name) return ns;
  }
  return nullptr;
}

// Text nodes that hold only white space carry no data in our documents.
void DropBlankText(xmlNodePtr parent) {
  for (xmlNodePtr child = parent->children; child;) {
    xmlNodePtr next = child->next;
    if (child->type == XML_TEXT_NODE && xmlIsBlankNode(child)) {
      xmlUnlinkNode(child);
      xmlFreeNode(child);
    } else if (child->type == XML_ELEMENT_NODE) {
      DropBlankText(child);
    }
    child = next;
  }
}

bool Serialize(xmlNodePtr node, std::string& out) {
  xmlBufferPtr buffer = xmlBufferCreate();
  if (buffer == nullptr) return false;
  bool ok = false;
  if (IsDocument(node)) {
    if (xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer, "UTF-8", XML_SAVE_NO_DECL | XML_SAVE_AS_XML)) {
      ok = xmlSaveTree(save, node) >= 0;
      ok = xmlSaveClose(save) >= 0 && ok;
    }
  } else {
    // Characters stay characters (the document says UTF-8), markup is escaped.
    ok = xmlNodeDump(buffer, node->doc, node, 0, 0) >= 0;
  }
  if (ok) {
    out.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)), xmlBufferLength(buffer));
    if (node->type == XML_ATTRIBUTE_NODE && !out.empty() && out.front() == ' ') out.erase(0, 1);
    if (IsDocument(node)) {
      while (!out.empty() && (out.back() == '\n')) out.pop_back();
    }
  }
  xmlBufferFree(buffer);
  return ok;
}

bool ValidName(const std::string& name) { return !name.empty() && xmlValidateQName(X(name), 0) == 0; }

}  // namespace

// Compiled expressions, kept per thread: the same few paths are evaluated
// for every block and every setting.  libxml2 would evaluate a path without
// predicates by streaming through the whole document; as a parenthesised
// expression it walks only the steps the path names.
// The compiling context is the thread's, made once: making one registers
// every XPath function anew, and a merge of a whole settings document
// compiles hundreds of paths.
static xmlXPathCompExprPtr Compile(const std::string& expr) {
  thread_local std::unique_ptr<xmlXPathContext, void (*)(xmlXPathContextPtr)> scratch(nullptr,
                                                                                     &xmlXPathFreeContext);
  if (!scratch) {
    scratch.reset(xmlXPathNewContext(nullptr));
    if (!scratch) return nullptr;
    scratch->error = &IgnoreError;
  }
  return xmlXPathCtxtCompile(scratch.get(), X("(" + expr + ")"));
}

// Our own paths are short; a longer one carries a client's text (an item
// identifier of a settings document) and is not kept beyond its use, so that
// documents with huge identifiers cannot fill the cache with megabytes.
constexpr size_t kLongestCachedExpression = 4096;

xmlXPathCompExprPtr CompiledExpression(const std::string& expr) {
  if (expr.size() > kLongestCachedExpression) {
    // Valid until the next long expression of this thread; evaluation uses
    // it at once.
    thread_local std::unique_ptr<xmlXPathCompExpr, void (*)(xmlXPathCompExprPtr)> once(nullptr,
                                                                                       &xmlXPathFreeCompExpr);
    once.reset(Compile(expr));
    return once.get();
  }
  struct Cache {
    std::unordered_map<std::string, xmlXPathCompExprPtr> entries;
    ~Cache() {
      for (auto& e : entries) xmlXPathFreeCompExpr(e.second);
    }
  };
  thread_local Cache cache;
  auto it = cache.entries.find(expr);
  if (it != cache.entries.end()) return it->second;
  if (cache.entries.size() >= 512) {
    for (auto& e : cache.entries) xmlXPathFreeCompExpr(e.second);
    cache.entries.clear();
  }
  xmlXPathCompExprPtr compiled = Compile(expr);
  // A bad expression is remembered too, as null.
  cache.entries.emplace(expr, compiled);
  return compiled;
}

// Operations one evaluation may take: a whole-document walk of a large
// document many times over, never an unbounded one.
constexpr unsigned long kXPathOperationBudget = 5'000'000;

struct XmlStoreContext {
  xmlNodePtr context = nullptr;
  xmlNodePtr current = nullptr;
  std::shared_ptr<XmlNodeList> list;
};

struct MSXML6Root::State {
  std::shared_ptr<XmlNodeList> list;
  // Removed nodes that a selection or a saved position still named when they
  // went; freed with the document.
  std::vector<xmlNodePtr> graveyard;
  std::unordered_set<XmlStoreContext*> saved;
  // One evaluation context for the store's life, made at its first
  // evaluation and pointed at each document in turn: making one registers
  // every XPath function anew, which costs more than parsing a small
  // document, and most documents a store loads are only walked.
  xmlXPathContextPtr xpath = nullptr;
  bool hasSchemaCache = false;
  std::vector<SchemaEntry> schemas;
  CapturedError lastError;

  // Evaluates an expression from a node of doc; a node set (without
  // namespace nodes, which libxml2 makes only for the result) or null when
  // the expression is bad or is no node set.
  bool Evaluate(xmlDocPtr doc, xmlNodePtr from, const std::string& expr, std::vector<xmlNodePtr>& nodes) {
    if (!PointXPathAt(doc)) return false;
    xpath->node = from;
    // Paths can come from a client (an item to poll, a counter to reset);
    // one whose predicates nest walks over the whole document for every
    // node and would hold the caller for hours.  Our own paths need a few
    // steps per node visited, far below the budget.
    xpath->opLimit = kXPathOperationBudget;
    xpath->opCount = 0;
    xmlXPathObjectPtr result = xmlXPathCompiledEval(CompiledExpression(expr), xpath);
    if (result == nullptr) return false;
    bool ok = result->type == XPATH_NODESET;
    if (ok && result->nodesetval) {
      for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
        xmlNodePtr n = result->nodesetval->nodeTab[i];
        if (n->type != XML_NAMESPACE_DECL) nodes.push_back(n);
      }
    }
    xmlXPathFreeObject(result);
    return ok;
  }

  ~State() {
    if (xpath) xmlXPathFreeContext(xpath);
  }

  // The evaluation context, for doc; false when none can be made.
  bool PointXPathAt(xmlDocPtr doc) {
    if (xpath == nullptr) {
      xpath = xmlXPathNewContext(doc);
      if (xpath == nullptr) return false;
      xpath->error = &IgnoreError;
    }
    xpath->doc = doc;
    xpath->node = nullptr;
    return true;
  }

  void FreeSchemas() {
    for (auto& s : schemas) {
      xmlSchemaFree(s.schema);
      xmlFreeDoc(s.document);
    }
    schemas.clear();
    hasSchemaCache = false;
  }
};

MSXML6Root::MSXML6Root(const wchar_t* featureName)
    : CLogClient(featureName), m_pState(std::make_unique<State>()) {}

MSXML6Root::~MSXML6Root() { DomUninitialize(); }

void MSXML6Root::SetCursor(xmlNodePtr node) {
  m_pContextNode = node;
  m_pCurrentNode = node;
}

bool MSXML6Root::DomInitialize() {
  InitializeLibxml();
  SilenceThread();
  if (m_pDocument) DomUninitialize();
  SetCursor(nullptr);
  m_pDocument = xmlNewDoc(BAD_CAST "1.0");
  if (m_pDocument) m_pDocument->encoding = xmlStrdup(BAD_CAST "UTF-8");
  if (m_pDocument == nullptr) {
    m_hrLast = E_OUTOFMEMORY;
    PXLOG_ERROR(L"MSXML6StoreBase::Initialize failed, hr=%x\n", m_hrLast);
    DomUninitialize();
    return false;
  }
  m_hrLast = S_OK;
  return true;
}

void MSXML6Root::DomUninitialize() {
  State& st = *m_pState;
  // Saved positions that outlive the document name nothing any more.
  for (XmlStoreContext* saved : st.saved) {
    saved->context = saved->current = nullptr;
    saved->list.reset();
  }
  st.saved.clear();
  SetCursor(nullptr);
  st.list.reset();
  for (xmlNodePtr node : st.graveyard) xmlFreeNode(node);
  st.graveyard.clear();
  st.FreeSchemas();
  if (m_pDocument) xmlFreeDoc(m_pDocument);
  m_pDocument = nullptr;
}

bool MSXML6Root::IsHeld(xmlNodePtr root) const {
  auto within = [root](xmlNodePtr node) {
    for (xmlNodePtr p = node; p; p = p->parent) {
      if (p == root) return true;
    }
    return false;
  };
  auto listHeld = [&](const std::shared_ptr<XmlNodeList>& list) {
    if (!list) return false;
    for (xmlNodePtr n : list->nodes) {
      if (within(n)) return true;
    }
    return false;
  };
  if (within(m_pContextNode) || within(m_pCurrentNode) || listHeld(m_pState->list)) return true;
  for (const XmlStoreContext* saved : m_pState->saved) {
    if (within(saved->context) || within(saved->current) || listHeld(saved->list)) return true;
  }
  return false;
}

void MSXML6Root::DiscardNode(xmlNodePtr node) {
  // Namespace references into the remaining tree move to the document, so
  // the removed branch reads its prefixes even after its old parent is gone.
  if (xmlDOMWrapRemoveNode(nullptr, m_pDocument, node, 0) != 0) xmlUnlinkNode(node);
  if (IsHeld(node)) {
    m_pState->graveyard.push_back(node);
  } else {
    xmlFreeNode(node);
  }
}

bool MSXML6Root::SetNodeText(xmlNodePtr node, const wchar_t* value) {
  std::string text = ToUtf8(value);
  switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE:
    case XML_DOCUMENT_FRAG_NODE: {
      // The common case, an element holding one text, changes in place.
      if (node->children && node->children == node->last && node->children->type == XML_TEXT_NODE &&
          !text.empty()) {
        xmlNodeSetContent(node->children, X(text));
        return true;
      }
      while (node->children) DiscardNode(node->children);
      if (text.empty() && node->type != XML_ATTRIBUTE_NODE) return true;
      // A text node holds its text as it is: markup and entity references in
      // the value stay characters.
      xmlNodePtr child = xmlNewDocText(m_pDocument, X(text));
      if (child == nullptr) return false;
      if (node->type == XML_ATTRIBUTE_NODE) {
        node->children = node->last = child;
        child->parent = node;
        return true;
      }
      return xmlAddChild(node, child) != nullptr;
    }
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
      xmlNodeSetContent(node, X(text));
      return true;
    default:
      return false;
  }
}

xmlNodePtr MSXML6Root::SelectFirst(xmlNodePtr from, const wchar_t* xpath) {
  if (from == nullptr || xpath == nullptr || m_pDocument == nullptr) return nullptr;
  std::vector<xmlNodePtr> nodes;
  if (!m_pState->Evaluate(m_pDocument, from, ToUtf8(xpath), nodes) || nodes.empty()) return nullptr;
  return nodes.front();
}

void MSXML6Root::ReportParseError(LONG line, const std::wstring& reason) {
  m_pState->lastError.set = true;
  m_pState->lastError.line = line;
  m_pState->lastError.reason = reason;
  PXLOG_ERROR(L"Parse error in line %d: %s\n", line, reason.c_str());
}

bool MSXML6Root::DomLoad(const wchar_t* source, bool isFile) {
  if (!DomInitialize()) return false;
  m_pState->lastError = CapturedError{};
  if (source == nullptr) {
    m_hrLast = E_INVALIDARG;
    if (!isFile) ReportParseError(0, L"No text to load.");
    return false;
  }
  // One parser per thread, reset for every document.
  thread_local std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> threadParser(xmlNewParserCtxt(),
                                                                                      &xmlFreeParserCtxt);
  xmlParserCtxtPtr parser = threadParser.get();
  if (parser == nullptr) {
    m_hrLast = E_OUTOFMEMORY;
    return false;
  }
  // No network, no external DTD, no substituted entities; errors are taken
  // from the parser instead of being printed.  The document keeps no share in
  // the parser's name dictionary: the parser is this thread's, the document
  // may move on to another.
  int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NODICT;
  xmlDocPtr parsed = nullptr;
  if (isFile) {
    parsed = xmlCtxtReadFile(parser, ToUtf8(source).c_str(), nullptr, options);
  } else {
    // The text is already characters: an encoding it declares says nothing.
    std::string text = ToUtf8(source);
    parsed = xmlCtxtReadMemory(parser, text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                               options | XML_PARSE_IGNORE_ENC);
  }
  CapturedError error;
  if (parsed == nullptr) {
    xmlErrorPtr e = xmlCtxtGetLastError(parser);
    error.set = true;
    error.line = e ? e->line : 0;
    error.reason = e ? TrimReason(e->message) : L"The document could not be read.";
  } else if (!isFile && parsed->intSubset != nullptr) {
    // A text from a peer or a resource carries no DTD; refusing it keeps
    // entity definitions out of reach of what a client sends.
    error.set = true;
    error.line = 1;
    error.reason = L"DTD is prohibited.";
    xmlFreeDoc(parsed);
    parsed = nullptr;
  }
  if (parsed == nullptr) {
    m_hrLast = S_FALSE;
    if (isFile) {
      m_pState->lastError = error;
    } else {
      ReportParseError(error.line, error.reason);
    }
    return false;
  }
  DropBlankText(reinterpret_cast<xmlNodePtr>(parsed));
  if (parsed->encoding == nullptr) parsed->encoding = xmlStrdup(BAD_CAST "UTF-8");
  xmlFreeDoc(m_pDocument);
  m_pDocument = parsed;
  m_hrLast = S_OK;
  return true;
}

bool MSXML6Root::CopyDocumentFrom(const MSXML6Root& source) {
  if (&source == this) return m_pDocument != nullptr && xmlDocGetRootElement(m_pDocument) != nullptr;
  if (!DomInitialize()) return false;
  m_pState->lastError = CapturedError{};
  xmlNodePtr root = source.m_pDocument ? xmlDocGetRootElement(source.m_pDocument) : nullptr;
  if (root == nullptr) {
    m_hrLast = S_FALSE;
    return false;
  }
  xmlNodePtr copy = xmlDocCopyNode(root, m_pDocument, 1);
  if (copy == nullptr) {
    m_hrLast = E_OUTOFMEMORY;
    return false;
  }
  xmlDocSetRootElement(m_pDocument, copy);
  // A text set to blanks would not come back from a save and a load either.
  DropBlankText(copy);
  m_hrLast = S_OK;
  return true;
}

bool MSXML6Root::SelectNodesImpl(const wchar_t* xpath) {
  if (xpath && std::wstring_view(xpath) == L"..") return DomMoveToParent();
  State& st = *m_pState;
  st.list.reset();
  if (m_pDocument == nullptr || xpath == nullptr) return false;
  xmlNodePtr from = m_pContextNode;
  if (from == nullptr || xpath[0] == L'/') {
    from = xmlDocGetRootElement(m_pDocument);
    if (from == nullptr) {
      m_hrLast = S_FALSE;
      return false;
    }
  }
  auto list = std::make_shared<XmlNodeList>();
  if (!st.Evaluate(m_pDocument, from, ToUtf8(xpath), list->nodes)) {
    m_hrLast = E_FAIL;
    return false;
  }
  st.list = list;
  return DomMoveToNextSelected();
}

bool MSXML6Root::DomMoveToNextSelected() {
  XmlNodeList* list = m_pState->list.get();
  if (list == nullptr) return false;
  if (list->next >= list->nodes.size()) {
    m_hrLast = S_FALSE;
    return false;
  }
  SetCursor(list->nodes[list->next++]);
  m_hrLast = S_OK;
  return true;
}

LONG MSXML6Root::DomCountNodes(const wchar_t* xpath) {
  if (m_pDocument == nullptr || xpath == nullptr) return 0;
  if (std::wstring_view(xpath) == L"..") return ParentOf(m_pContextNode) ? 1 : 0;
  xmlNodePtr from = m_pContextNode;
  if (from == nullptr || xpath[0] == L'/') from = xmlDocGetRootElement(m_pDocument);
  std::vector<xmlNodePtr> nodes;
  if (from == nullptr || !m_pState->Evaluate(m_pDocument, from, ToUtf8(xpath), nodes)) return 0;
  return static_cast<LONG>(nodes.size());
}

// Every caller wants the document element: the declaration of a text is no
// node here, and comments before the element are skipped.
bool MSXML6Root::DomMoveToRoot() {
  if (m_pDocument == nullptr) return false;
  m_pState->list = std::make_shared<XmlNodeList>();
  m_pState->list->nodes.push_back(reinterpret_cast<xmlNodePtr>(m_pDocument));
  m_pState->list->next = 1;
  xmlNodePtr root = xmlDocGetRootElement(m_pDocument);
  SetCursor(root ? root : reinterpret_cast<xmlNodePtr>(m_pDocument));
  m_hrLast = root ? S_OK : S_FALSE;
  return root != nullptr;
}

bool MSXML6Root::MoveCursor(xmlNodePtr node) {
  m_hrLast = node ? S_OK : S_FALSE;
  if (node) SetCursor(node);
  return node != nullptr;
}

bool MSXML6Root::DomMoveToParent() {
  if (m_pContextNode == nullptr) return false;
  return MoveCursor(ParentOf(m_pContextNode));
}

bool MSXML6Root::DomMoveToFirstChild() {
  if (m_pCurrentNode == nullptr && !DomMoveToRoot()) return false;
  xmlNodePtr node = m_pCurrentNode;
  // An entity reference's children are the entity's own declaration.
  xmlNodePtr child = node->type == XML_ENTITY_REF_NODE ? nullptr : node->children;
  return MoveCursor(child);
}

bool MSXML6Root::DomMoveToNextSibling() {
  if (m_pCurrentNode == nullptr && !DomMoveToRoot()) return false;
  xmlNodePtr node = m_pCurrentNode;
  xmlNodePtr next = (IsAttribute(node) || IsDocument(node)) ? nullptr : node->next;
  return MoveCursor(next);
}

bool MSXML6Root::DomGetNodeName(std::wstring& out) {
  if (m_pCurrentNode == nullptr && !DomMoveToRoot()) return false;
  out = NodeName(m_pCurrentNode);
  m_hrLast = S_OK;
  return true;
}

bool MSXML6Root::DomGetXml(std::wstring& out, bool contextOnly) {
  if (m_pDocument == nullptr) return false;
  xmlNodePtr node = contextOnly ? m_pContextNode : xmlDocGetRootElement(m_pDocument);
  if (node == nullptr) return false;
  std::string xml;
  if (!Serialize(node, xml)) {
    m_hrLast = E_FAIL;
    return false;
  }
  out = Utf8ToWideFast(xml.data(), xml.size());
  m_hrLast = S_OK;
  return true;
}

bool MSXML6Root::DomAppendElementNS(const wchar_t* name, const wchar_t* namespaceUri) {
  if (name == nullptr) return false;
  // Elements go into a document: a store without one (never initialised or
  // loaded) has nowhere to put them.
  if (m_pDocument == nullptr) return false;
  std::string qname = ToUtf8(name);
  std::string uri = ToUtf8(namespaceUri);
  xmlNodePtr parent = m_pContextNode ? m_pContextNode : reinterpret_cast<xmlNodePtr>(m_pDocument);
  m_hrLast = E_FAIL;
  if (!ValidName(qname)) return false;
  if (IsDocument(parent)) {
    if (xmlDocGetRootElement(m_pDocument)) return false;  // one document element only
  } else if (parent->type != XML_ELEMENT_NODE && parent->type != XML_DOCUMENT_FRAG_NODE) {
    return false;
  }
  std::string prefix, local = qname;
  if (auto colon = qname.find(':'); colon != std::string::npos) {
    prefix = qname.substr(0, colon);
    local = qname.substr(colon + 1);
    if (uri.empty()) return false;  // a prefix needs its namespace
  }
  xmlNodePtr element = xmlNewDocNode(m_pDocument, nullptr, X(local), nullptr);
  if (element == nullptr) return false;
  const xmlChar* prefixArg = prefix.empty() ? nullptr : X(prefix);
  xmlNsPtr inScope = parent->type == XML_ELEMENT_NODE ? xmlSearchNs(m_pDocument, parent, prefixArg) : nullptr;
  if (!uri.empty()) {
    xmlNsPtr ns = (inScope && inScope->href && uri == reinterpret_cast<const char*>(inScope->href))
                      ? inScope
                      : xmlNewNs(element, X(uri), prefixArg);
    xmlSetNs(element, ns);
  } else if (inScope && inScope->href && *inScope->href) {
    // An element of no namespace below a default namespace says so.
    xmlNewNs(element, BAD_CAST "", nullptr);
  }
  xmlNodePtr added = xmlAddChild(parent, element);
  if (added == nullptr) {
    xmlFreeNode(element);
    return false;
  }
  SetCursor(added);
  m_hrLast = S_OK;
  return true;
}

bool MSXML6Root::GetAttributeImpl(const wchar_t* name, std::wstring& out) {
  xmlNodePtr node = m_pContextNode;
  if (node == nullptr || node->type != XML_ELEMENT_NODE || name == nullptr) return false;
  if (xmlAttrPtr attribute = FindAttribute(node, name)) {
    out = NodeText(reinterpret_cast<xmlNodePtr>(attribute));
    return true;
  }
  if (xmlNsPtr ns = FindNamespaceDeclaration(node, name)) {
    out = FromXml(ns->href);
    return true;
  }
  return false;
}

bool MSXML6Root::DomSetAttribute(const wchar_t* name, const wchar_t* value) {
  xmlNodePtr node = m_pContextNode;
  if (node == nullptr || name == nullptr) return false;
  m_hrLast = node->type == XML_ELEMENT_NODE ? S_OK : E_NOINTERFACE;
  if (node->type != XML_ELEMENT_NODE) return false;
  std::string qname = ToUtf8(name);
  if (!ValidName(qname)) return false;
  if (xmlAttrPtr existing = FindAttribute(node, name)) {
    return SetNodeText(reinterpret_cast<xmlNodePtr>(existing), value ? value : L"");
  }
  std::string text = ToUtf8(value);
  if (qname == "xmlns" || qname.rfind("xmlns:", 0) == 0) {
    if (FindNamespaceDeclaration(node, name)) return false;  // declarations do not change
    std::string prefix = qname == "xmlns" ? std::string() : qname.substr(6);
    return xmlNewNs(node, X(text), prefix.empty() ? nullptr : X(prefix)) != nullptr;
  }
  if (auto colon = qname.find(':'); colon != std::string::npos) {
    std::string prefix = qname.substr(0, colon);
    if (xmlNsPtr ns = xmlSearchNs(m_pDocument, node, X(prefix))) {
      return xmlNewNsProp(node, ns, X(qname.substr(colon + 1)), X(text)) != nullptr;
    }
  }
  return xmlNewProp(node, X(qname), X(text)) != nullptr;
}

bool MSXML6Root::DomRemoveAttribute(const wchar_t* name) {
  xmlNodePtr node = m_pContextNode;
  if (node == nullptr || name == nullptr) return false;
  m_hrLast = node->type == XML_ELEMENT_NODE ? S_OK : E_NOINTERFACE;
  if (node->type != XML_ELEMENT_NODE) return false;
  if (xmlAttrPtr attribute = FindAttribute(node, name)) DiscardNode(reinterpret_cast<xmlNodePtr>(attribute));
  return true;
}

bool MSXML6Root::DomSetText(const wchar_t* value) {
  if (m_pContextNode == nullptr) return false;
  return SetNodeText(m_pContextNode, value);
}

bool MSXML6Root::DomGetText(std::wstring& out) {
  if (m_pContextNode == nullptr) return false;
  out = NodeText(m_pContextNode);
  return true;
}

bool MSXML6Root::DomGetElementText(const wchar_t* xpath, std::wstring& out) {
  xmlNodePtr node = SelectFirst(m_pContextNode, xpath);
  if (node == nullptr) return false;
  out = NodeText(node);
  return true;
}

bool MSXML6Root::DomSetElementText(const wchar_t* name, const wchar_t* value) {
  xmlNodePtr context = m_pContextNode;
  if (context == nullptr || name == nullptr) return false;
  if (xmlNodePtr found = SelectFirst(context, name)) return SetNodeText(found, value);
  if (NodeName(context) == name) return SetNodeText(context, value);
  // Nothing of that name yet: a new child element holds the value.  The
  // cursor stays where it is.
  m_hrLast = E_FAIL;
  std::string qname = ToUtf8(name);
  if (!ValidName(qname) || qname.find(':') != std::string::npos) return false;
  if (context->type != XML_ELEMENT_NODE) return false;
  xmlNodePtr element = xmlNewDocNode(m_pDocument, nullptr, X(qname), nullptr);
  if (element == nullptr) return false;
  xmlNsPtr inScope = xmlSearchNs(m_pDocument, context, nullptr);
  if (inScope && inScope->href && *inScope->href) xmlNewNs(element, BAD_CAST "", nullptr);
  if (!SetNodeText(element, value) || xmlAddChild(context, element) == nullptr) {
    xmlFreeNode(element);
    return false;
  }
  m_hrLast = S_OK;
  return true;
}

bool MSXML6Root::DomCopyNodeFrom(XmlStoreRoot* other, bool replace) {
  auto* source = dynamic_cast<MSXML6Root*>(other);
  if (source == nullptr || m_pDocument == nullptr) return false;
  xmlNodePtr from = source->m_pContextNode;
  xmlNodePtr target = m_pContextNode;
  if (from == nullptr || target == nullptr) return false;
  // Whole documents and attributes do not move between trees as children.
  if (IsDocument(from) || IsAttribute(from) || from->type == XML_DTD_NODE) {
    m_hrLast = E_FAIL;
    return false;
  }
  xmlNodePtr parent = replace ? ParentOf(target) : target;
  if (parent == nullptr) {
    m_hrLast = S_FALSE;
    return false;
  }
  bool parentTakesText = !IsDocument(parent);
  bool fromIsText = from->type == XML_TEXT_NODE || from->type == XML_CDATA_SECTION_NODE;
  bool fromIsElement = from->type == XML_ELEMENT_NODE;
  if ((fromIsText && !parentTakesText) ||
      (parent->type != XML_ELEMENT_NODE && !IsDocument(parent)) ||
      (IsDocument(parent) && fromIsElement && xmlDocGetRootElement(m_pDocument) &&
       !(replace && target == xmlDocGetRootElement(m_pDocument)))) {
    m_hrLast = E_FAIL;
    return false;
  }
  xmlNodePtr clone = xmlDocCopyNode(from, m_pDocument, 1);
  if (clone == nullptr) {
    m_hrLast = E_OUTOFMEMORY;
    return false;
  }
  xmlNodePtr added = nullptr;
  if (replace) {
    xmlNodePtr next = target->next;
    // The node leaves first, so a text copy does not merge into it.
    DiscardNode(target);
    added = next ? xmlAddPrevSibling(next, clone) : xmlAddChild(parent, clone);
  } else {
    added = xmlAddChild(parent, clone);
  }
  if (added == nullptr) {
    xmlFreeNode(clone);
    m_hrLast = E_FAIL;
    return false;
  }
  SetCursor(added);
  m_hrLast = S_OK;
  return true;
}

bool MSXML6Root::DomDeleteNode() {
  xmlNodePtr node = m_pContextNode;
  if (node == nullptr) return false;
  xmlNodePtr parent = ParentOf(node);
  m_hrLast = parent ? S_OK : S_FALSE;
  if (parent == nullptr) return false;
  // The parent becomes the cursor first, so the node itself is kept only
  // when the selection or a saved position still names it.
  SetCursor(parent);
  DiscardNode(node);
  return true;
}

XmlStoreContext* MSXML6Root::DomSaveContext() {
  if (m_pContextNode == nullptr) return nullptr;
  auto* saved = new XmlStoreContext{m_pContextNode, m_pCurrentNode, m_pState->list};
  m_pState->saved.insert(saved);
  return saved;
}

void MSXML6Root::DomFreeContext(XmlStoreContext* context) {
  if (context == nullptr) return;
  m_pState->saved.erase(context);
  delete context;
}

void MSXML6Root::DomRestoreContext(XmlStoreContext* context) {
  // A position saved by another store names nodes of another document.
  if (context == nullptr || m_pState->saved.count(context) == 0) return;
  m_pContextNode = context->context;
  m_pCurrentNode = context->current;
  m_pState->list = context->list;
}

void MSXML6Root::DomShowContextXml() {
  if (!(_getFeatureFlag() & LogEntryInfo) || GetLogObject() == nullptr) return;
  std::wstring xml;
  if (m_pContextNode == nullptr) {
    _LogFmtInfo(L"Document from Context: %s", L"Context is Null.");
  } else if (DomGetXml(xml, true)) {
    _LogFmtInfo(L"Document from Context: %s", xml.c_str());
  }
}

bool MSXML6Root::DomSaveToFile(const wchar_t* path) {
  if (m_pDocument == nullptr || path == nullptr) return false;
  SilenceThread();
  // Written beside the target and renamed over it, so a failed write never
  // leaves a half document where the old one was.
  std::string target = ToUtf8(path);
  std::string temporary = target + ".~" + std::to_string(GetCurrentProcessId()) + "-" +
                          std::to_string(reinterpret_cast<uintptr_t>(this));
  if (xmlSaveFileEnc(temporary.c_str(), m_pDocument, "UTF-8") < 0) {
    std::remove(temporary.c_str());
    return false;
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

bool MSXML6Root::DomAddSchema(const wchar_t* namespaceUri, const wchar_t* schemaText) {
  if (m_pDocument == nullptr) return false;
  State& st = *m_pState;
  st.hasSchemaCache = true;
  std::string text = ToUtf8(schemaText);
  xmlParserCtxtPtr parser = xmlNewParserCtxt();
  if (parser == nullptr) return false;
  xmlDocPtr schemaDoc =
      xmlCtxtReadMemory(parser, text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC);
  if (schemaDoc == nullptr) {
    xmlErrorPtr e = xmlCtxtGetLastError(parser);
    ReportParseError(e ? e->line : 0, e ? TrimReason(e->message) : L"The schema could not be read.");
  }
  xmlFreeParserCtxt(parser);
  if (schemaDoc == nullptr) return false;

  CapturedError error;
  xmlSchemaPtr schema = nullptr;
  if (xmlSchemaParserCtxtPtr schemaParser = xmlSchemaNewDocParserCtxt(schemaDoc)) {
    xmlSchemaSetParserStructuredErrors(schemaParser, &CaptureError, &error);
    schema = xmlSchemaParse(schemaParser);
    xmlSchemaFreeParserCtxt(schemaParser);
  }
  std::string uri = ToUtf8(namespaceUri);
  if (schema) {
    std::string target;
    if (xmlNodePtr root = xmlDocGetRootElement(schemaDoc)) {
      if (xmlChar* tns = xmlGetProp(root, BAD_CAST "targetNamespace")) {
        target = reinterpret_cast<const char*>(tns);
        xmlFree(tns);
      }
    }
    if (target != uri) {
      error.set = true;
      error.reason = L"The schema's target namespace is not " + (namespaceUri ? std::wstring(namespaceUri) : L"") + L".";
      xmlSchemaFree(schema);
      schema = nullptr;
    }
  }
  if (schema == nullptr) {
    xmlFreeDoc(schemaDoc);
    if (!error.set) error.reason = L"The schema is not valid.";
    st.lastError = error;
    PXLOG_ERROR(L"Parse error in %s: %s\n", L"XMLSchemaCache60", error.reason.c_str());
    return false;
  }
  for (auto it = st.schemas.begin(); it != st.schemas.end(); ++it) {
    if (it->namespaceUri == uri) {
      xmlSchemaFree(it->schema);
      xmlFreeDoc(it->document);
      st.schemas.erase(it);
      break;
    }
  }
  st.schemas.push_back(SchemaEntry{uri, schemaDoc, schema});
  return true;
}

bool MSXML6Root::DomRemoveSchemas() {
  if (m_pDocument == nullptr || !m_pState->hasSchemaCache) return false;
  m_pState->FreeSchemas();
  return true;
}

bool MSXML6Root::DomValidate() {
  State& st = *m_pState;
  if (m_pDocument == nullptr || !st.hasSchemaCache) return false;
  st.lastError = CapturedError{};
  xmlNodePtr root = xmlDocGetRootElement(m_pDocument);
  std::string uri = (root && root->ns && root->ns->href) ? reinterpret_cast<const char*>(root->ns->href) : "";
  const SchemaEntry* entry = nullptr;
  for (const auto& s : st.schemas) {
    if (s.namespaceUri == uri) entry = &s;
  }
  CapturedError error;
  bool valid = false;
  if (root == nullptr) {
    error = CapturedError{true, 0, L"The document has no element."};
  } else if (entry == nullptr) {
    error = CapturedError{true, static_cast<LONG>(xmlGetLineNo(root)),
                          L"No schema is known for the namespace '" + px::Utf8ToWide(uri) + L"'."};
  } else if (xmlSchemaValidCtxtPtr validator = xmlSchemaNewValidCtxt(entry->schema)) {
    xmlSchemaSetValidStructuredErrors(validator, &CaptureError, &error);
    valid = xmlSchemaValidateDoc(validator, m_pDocument) == 0;
    xmlSchemaFreeValidCtxt(validator);
    if (!valid && !error.set) error = CapturedError{true, 0, L"The document is not valid."};
  }
  if (!valid) ReportParseError(error.line, error.reason);
  return valid;
}

LONG MSXML6Root::TextToInt(const std::wstring& text) {
  size_t i = 0;
  while (i < text.size() && std::iswspace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  long long value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + (text[i] - L'0');
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  return static_cast<LONG>(value);
}

// ---- MSXML6StoreBase ------------------------------------------------------

MSXML6StoreBase::MSXML6StoreBase() = default;
MSXML6StoreBase::~MSXML6StoreBase() { DomUninitialize(); }

ULONG MSXML6StoreBase::GetNodeNameLength() {
  std::wstring name;
  return DomGetNodeName(name) ? static_cast<ULONG>(name.size()) : 0;
}

bool MSXML6StoreBase::SetTextInt(LONG value) {
  if (m_pContextNode == nullptr) return false;
  return DomSetText(std::to_wstring(value).c_str());
}

ULONG MSXML6StoreBase::GetTextLength() {
  std::wstring text;
  return DomGetText(text) ? static_cast<ULONG>(text.size()) : 0;
}

LONG MSXML6StoreBase::GetTextInt(LONG defaultValue) {
  std::wstring text;
  return DomGetText(text) ? TextToInt(text) : defaultValue;
}

// ---- MSXML6StoreSTL ---------------------------------------------------------

MSXML6StoreSTL::MSXML6StoreSTL() : MSXML6Root(L"MSXML6StoreSTL") {}
MSXML6StoreSTL::MSXML6StoreSTL(int initialize) : MSXML6Root(L"MSXML6StoreSTL") {
  if (initialize) Initialize();
}
MSXML6StoreSTL::~MSXML6StoreSTL() = default;

bool MSXML6Root::GetParseError(LONG& line, std::wstring& reason) const {
  if (!m_pState->lastError.set) return false;
  line = m_pState->lastError.line;
  reason = m_pState->lastError.reason;
  return true;
}
