#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/MSXML6Store.h"
#include "platform/root.h"
#include "platform/textconv.h"

namespace {

// A document shaped like the driver's settings: lists of items with
// attributes, nested settings, a CDATA section and a namespace undeclared.
const wchar_t* kSettings =
    L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
    L"<!-- supported and current settings -->\n"
    L"<Settings Version=\"3\">\n"
    L"  <Resolution Current=\"300\">\n"
    L"    <Item Value=\"150\" Default=\"No\">150 dpi</Item>\n"
    L"    <Item Value=\"300\" Default=\"Yes\">300 dpi</Item>\n"
    L"    <Item Value=\"600\" Default=\"No\">600 dpi</Item>\n"
    L"  </Resolution>\n"
    L"  <ImageSources>\n"
    L"    <List>\n"
    L"      <Item Name=\"Front\"><Enabled>On</Enabled></Item>\n"
    L"      <Item Name=\"Back\"><Enabled>Off</Enabled></Item>\n"
    L"    </List>\n"
    L"  </ImageSources>\n"
    L"  <Lamp><Mode>On</Mode><TimeOut>15</TimeOut></Lamp>\n"
    L"  <Note><![CDATA[a < b & c]]></Note>\n"
    L"  <Ext xmlns=\"urn:px\"><Inner xmlns=\"\">x</Inner></Ext>\n"
    L"</Settings>\n";

struct Selection {
  const wchar_t* xpath;
  LONG count;                 // nodes selected from the document element
  const wchar_t* firstText;   // text of the first match (null: no match)
};

TEST(MSXML6Store, XPathSelectionsOverSettings) {
  const Selection cases[] = {
      {L"/Settings/Resolution/Item", 3, L"150 dpi"},
      {L"/.//Item", 5, L"150 dpi"},
      {L"//./Mode", 1, L"On"},
      {L"Resolution/Item[@Default=\"Yes\"]", 1, L"300 dpi"},
      {L"Resolution/Item [@Value='600']", 1, L"600 dpi"},
      {L"//Item[@Name='Back'][Enabled='Off']", 1, L"Off"},
      {L"//Enabled[.='On']", 1, L"On"},
      {L"//Enabled[.='On']/..", 1, L"On"},
      {L"/.//ImageSources/List/Item", 2, L"On"},
      {L"Lamp/TimeOut", 1, L"15"},
      {L"Resolution/@Current", 1, L"300"},
      {L"Note", 1, L"a < b & c"},
      {L"Ext/Inner", 0, nullptr},  // Ext lies in urn:px
      {L"*[local-name()='Ext']/Inner", 1, L"x"},  // Inner undeclared it
      {L"//Missing", 0, nullptr},
      {L"Resolution/Item[@Value='75']", 0, nullptr},
      {L"count(//Item)", 0, nullptr},    // not a node set
      {L"Resolution/Item[", 0, nullptr}, // bad expression
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(px::WideToUtf8(c.xpath));
    MSXML6StoreSTL store;
    ASSERT_TRUE(store.LoadXml(kSettings));
    EXPECT_EQ(store.CountNodes(c.xpath), c.count);
    EXPECT_EQ(store.SelectNodes(c.xpath), c.firstText != nullptr);
    std::wstring text = L"untouched";
    EXPECT_EQ(store.GetText(text), c.firstText != nullptr);
    EXPECT_EQ(text, c.firstText ? c.firstText : L"untouched");
    LONG walked = c.firstText ? 1 : 0;
    while (store.MoveToNextSelected()) ++walked;
    EXPECT_EQ(walked, c.count);
  }
}

TEST(MSXML6Store, RelativeSelectionsFollowTheContext) {
  MSXML6StoreSTL store;
  ASSERT_TRUE(store.LoadXml(kSettings));
  // No context yet: a relative name looks among the document element's children.
  ASSERT_TRUE(store.SelectNodes(L"Lamp"));
  std::wstring name;
  ASSERT_TRUE(store.GetNodeName(name));
  EXPECT_EQ(name, L"Lamp");
  EXPECT_EQ(store.GetElementInt(L"TimeOut", -1), 15);
  EXPECT_TRUE(store.SelectNodes(L"Mode"));  // relative to Lamp now
  EXPECT_TRUE(store.SelectNodes(L".."));
  EXPECT_TRUE(store.GetNodeName(name));
  EXPECT_EQ(name, L"Lamp");
  EXPECT_TRUE(store.SelectNodes(L"../Resolution"));
  EXPECT_EQ(store.GetAttributeInt(L"Current", 0), 300);
  // A selection that matches nothing leaves the cursor where it was.
  EXPECT_FALSE(store.SelectNodes(L"Nothing"));
  EXPECT_FALSE(store.MoveToNextSelected());
  EXPECT_EQ(store.GetAttributeInt(L"Current", 0), 300);
}

TEST(MSXML6Store, MoveToRootReachesTheDocumentElement) {
  MSXML6StoreSTL store;
  ASSERT_TRUE(store.LoadXml(kSettings));
  ASSERT_TRUE(store.MoveToRoot());
  std::wstring name;
  ASSERT_TRUE(store.GetNodeName(name));
  EXPECT_EQ(name, L"Settings");
  EXPECT_EQ(store.GetNodeNameLength(), 8u);
  EXPECT_TRUE(store.MoveToFirstChild());
  EXPECT_TRUE(store.GetNodeName(name));
  EXPECT_EQ(name, L"Resolution");
  EXPECT_TRUE(store.MoveToNextSibling());
  EXPECT_TRUE(store.GetNodeName(name));
  EXPECT_EQ(name, L"ImageSources");

  MSXML6StoreSTL empty(1);
  EXPECT_FALSE(empty.MoveToRoot());
  EXPECT_TRUE(empty.AppendElement(L"Result"));
  EXPECT_TRUE(empty.MoveToRoot());
  // A store without a document has nowhere to put an element; once it has
  // an empty one, the first element becomes the document element.
  MSXML6StoreSTL bare;
  EXPECT_FALSE(bare.MoveToRoot());
  EXPECT_FALSE(bare.AppendElementNS(L"Buttons", L"urn:b"));
  EXPECT_FALSE(bare.AppendElement(L"Buttons"));
  ASSERT_TRUE(bare.Initialize());
  EXPECT_TRUE(bare.AppendElement(L"Buttons"));
  EXPECT_FALSE(bare.AppendElement(L"1st"));
  std::wstring xml;
  EXPECT_TRUE(bare.GetXml(xml));
  EXPECT_EQ(xml, L"<Buttons/>");
}

TEST(MSXML6Store, LoadDropsWhiteSpaceAndGetXmlIsCompact) {
  MSXML6StoreSTL store;
  ASSERT_TRUE(store.LoadXml(L"<?xml version=\"1.0\"?>\n<A>\n  <B>1</B>\n  <C> </C>\n  <D><![CDATA[ < ]]></D>\n"
                            L"  <E xmlns=\"urn:e\"><F xmlns=\"\"/></E>\n</A>"));
  std::wstring xml;
  ASSERT_TRUE(store.GetXml(xml));
  EXPECT_EQ(xml, L"<A><B>1</B><C/><D><![CDATA[ < ]]></D><E xmlns=\"urn:e\"><F xmlns=\"\"/></E></A>");
  // The text of a node is all of its descendant text.
  ASSERT_TRUE(store.SelectNodes(L"/A"));
  std::wstring text;
  ASSERT_TRUE(store.GetText(text));
  EXPECT_EQ(text, L"1 < ");
}

TEST(MSXML6Store, ParseErrorsGiveLineAndReasonAndAnEmptyDocument) {
  MSXML6StoreSTL store;
  ASSERT_TRUE(store.LoadXml(L"<A><B>1</B></A>"));
  ASSERT_TRUE(store.SelectNodes(L"B"));
  EXPECT_FALSE(store.LoadXml(L"<A>\n<B>\n</A>"));
  LONG line = 0;
  std::wstring reason;
  ASSERT_TRUE(store.GetParseError(line, reason));
  EXPECT_EQ(line, 3);
  EXPECT_FALSE(reason.empty());
  std::wstring text;
  EXPECT_FALSE(store.GetText(text));  // no context node any more
  EXPECT_FALSE(store.GetXml(text));   // and no document element
  EXPECT_FALSE(store.LoadXml(nullptr));
  // A text carries no DTD: entity definitions are refused.
  EXPECT_FALSE(store.LoadXml(L"<!DOCTYPE A [<!ENTITY e \"x\">]><A>&e;</A>"));
  ASSERT_TRUE(store.GetParseError(line, reason));
  EXPECT_EQ(reason, L"DTD is prohibited.");
  // A declared encoding does not matter for a text that is already characters.
  EXPECT_TRUE(store.LoadXml(L"<?xml version=\"1.0\" encoding=\"UTF-16\"?><A>\u00e9</A>"));
  EXPECT_FALSE(store.GetParseError(line, reason));
}

TEST(MSXML6Store, TypedReadsAndWrites) {
  MSXML6StoreSTL store;
  ASSERT_TRUE(store.LoadXml(L"<A n=\"-12\" e=\"\" w=\"abc\" s=\" -12xy\"><B>7up</B><C/></A>"));
  std::wstring text = L"old";
  EXPECT_FALSE(store.GetElementText(L"B", text));  // no context right after a load
  ASSERT_TRUE(store.SelectNodes(L"/A"));
  EXPECT_EQ(store.GetAttributeInt(L"n", 5), -12);
  EXPECT_EQ(store.GetAttributeInt(L"e", 5), 0);
  EXPECT_EQ(store.GetAttributeInt(L"w", 5), 0);
  EXPECT_EQ(store.GetAttributeInt(L"s", 5), -12);
  EXPECT_EQ(store.GetAttributeInt(L"missing", 5), 5);
  EXPECT_EQ(store.GetAttributeLength(L"s"), 6);
  EXPECT_FALSE(store.GetAttribute(L"missing", text));
  EXPECT_EQ(text, L"old");
  EXPECT_EQ(store.GetElementInt(L"B", -1), 7);
  EXPECT_EQ(store.GetElementInt(L"Z", -1), -1);
  EXPECT_EQ(store.GetElementTextLength(L"B"), 3);
  EXPECT_EQ(store.GetElementTextLength(L"Z"), 0);

  EXPECT_TRUE(store.SetAttributeInt(L"n", -5));
  EXPECT_TRUE(store.SetAttribute(L"q", L"a\"<&>b"));
  EXPECT_TRUE(store.RemoveAttribute(L"w"));
  EXPECT_FALSE(store.SetAttribute(L"bad name", L"x"));
  // Existing child: only its text changes.  New name: a last child appears.
  EXPECT_TRUE(store.SetElementText(L"B", L"&amp; <x/>"));
  EXPECT_TRUE(store.SetElementInt(L"D", 2147483647));
  EXPECT_TRUE(store.SetElementText(L"D", L"9"));
  // The context's own name: its own text.
  EXPECT_TRUE(store.SelectNodes(L"C"));
  EXPECT_TRUE(store.SetElementText(L"C", L"c"));
  EXPECT_TRUE(store.SelectNodes(L".."));
  EXPECT_FALSE(store.SetElementText(L"X/Y", L"1"));  // two steps, no match: nothing made
  std::wstring xml;
  ASSERT_TRUE(store.GetXml(xml));
  EXPECT_EQ(xml, L"<A n=\"-5\" e=\"\" s=\" -12xy\" q=\"a&quot;&lt;&amp;&gt;b\"><B>&amp;amp; &lt;x/&gt;</B>"
                 L"<C>c</C><D>9</D></A>");
  EXPECT_EQ(store.GetElementInt(L"D", 0), 9);
  EXPECT_TRUE(store.SelectNodes(L"D"));
  EXPECT_TRUE(store.SetTextInt(-5));
  EXPECT_EQ(store.GetTextInt(0), -5);
  EXPECT_EQ(store.GetTextLength(), 2u);
}

TEST(MSXML6Store, AppendedElementsNestAndBuildADocument) {
  MSXML6StoreSTL store;
  ASSERT_TRUE(store.Initialize());
  ASSERT_TRUE(store.AppendElement(L"Result"));
  ASSERT_TRUE(store.AppendElement(L"Format"));  // a child of Result: the context moved
  ASSERT_TRUE(store.SetElementText(L"Pixels", L"RGB"));
  ASSERT_TRUE(store.MoveToParent());
  ASSERT_TRUE(store.AppendElementNS(L"p:Ext", L"urn:p"));
  EXPECT_FALSE(store.AppendElement(L"1bad"));
  std::wstring xml;
  ASSERT_TRUE(store.GetXml(xml));
  EXPECT_EQ(xml, L"<Result><Format><Pixels>RGB</Pixels></Format><p:Ext xmlns:p=\"urn:p\"/></Result>");
  MSXML6StoreSTL other;
  ASSERT_TRUE(other.LoadXml(xml.c_str()));
  ASSERT_TRUE(other.SelectNodes(L"/Result/Format/Pixels"));
  std::wstring text;
  ASSERT_TRUE(other.GetText(text));
  EXPECT_EQ(text, L"RGB");
}

TEST(MSXML6Store, CopiesNodesBetweenStores) {
  MSXML6StoreSTL source, target;
  ASSERT_TRUE(source.LoadXml(L"<S><Item Name=\"Front\"><Enabled>On</Enabled></Item></S>"));
  ASSERT_TRUE(target.LoadXml(L"<T><Old/></T>"));
  ASSERT_TRUE(source.SelectNodes(L"Item"));
  ASSERT_TRUE(target.SelectNodes(L"/T"));
  ASSERT_TRUE(target.AppendNodeFrom(&source));
  std::wstring name;
  ASSERT_TRUE(target.GetNodeName(name));
  EXPECT_EQ(name, L"Item");
  ASSERT_TRUE(target.SelectNodes(L"/T/Old"));
  ASSERT_TRUE(target.ReplaceNodeFrom(&source));
  std::wstring xml;
  ASSERT_TRUE(target.GetXml(xml));
  EXPECT_EQ(xml, L"<T><Item Name=\"Front\"><Enabled>On</Enabled></Item><Item Name=\"Front\"><Enabled>On</Enabled></Item></T>");
  // The source is untouched, and nothing but a store can be copied from.
  ASSERT_TRUE(source.GetXml(xml));
  EXPECT_EQ(xml, L"<S><Item Name=\"Front\"><Enabled>On</Enabled></Item></S>");
  struct NotAStore : XmlStoreRoot {
    bool Initialize() override { return true; }
    void Uninitialize() override {}
    void Destroy() override {}
    bool MoveToRoot() override { return true; }
    bool MoveToParent() override { return true; }
    bool MoveToFirstChild() override { return true; }
    bool MoveToNextSibling() override { return true; }
    bool MoveToNextSelected() override { return true; }
    ULONG GetNodeNameLength() override { return 0; }
    bool AppendNodeFrom(XmlStoreRoot*) override { return true; }
    bool ReplaceNodeFrom(XmlStoreRoot*) override { return true; }
    bool DeleteNode() override { return true; }
    XmlStoreContext* SaveContext() override { return nullptr; }
    void FreeContext(XmlStoreContext*) override {}
    void RestoreContext(XmlStoreContext*) override {}
    bool SetTextInt(LONG) override { return true; }
    ULONG GetTextLength() override { return 0; }
    LONG GetTextInt(LONG d) override { return d; }
    void ShowContextXml() override {}
  } stranger;
  EXPECT_FALSE(target.AppendNodeFrom(&stranger));
}

// A copied document is the one a load of the source's text gives, blanks
// set by a change and all, and it is a document of its own.
TEST(MSXML6Store, CopiedDocumentIsWhatASaveAndALoadGive) {
  MSXML6StoreSTL source;
  ASSERT_TRUE(source.LoadXml(kSettings));
  ASSERT_TRUE(source.SelectNodes(L"/Settings/Lamp/Mode"));
  ASSERT_TRUE(source.SetText(L"   "));
  ASSERT_TRUE(source.SelectNodes(L"/Settings/Lamp/TimeOut"));
  ASSERT_TRUE(source.SetText(L"a\r\n<b> & \t"));
  ASSERT_TRUE(source.SetAttribute(L"Note", L"x\ty\nz\r"));
  ASSERT_TRUE(source.SelectNodes(L"/Settings/Resolution/Item[@Value=\"150\"]"));
  ASSERT_TRUE(source.DeleteNode());
  std::wstring text;
  ASSERT_TRUE(source.GetXml(text));
  MSXML6StoreSTL loaded;
  ASSERT_TRUE(loaded.LoadXml(text.c_str()));
  std::wstring expected;
  ASSERT_TRUE(loaded.GetXml(expected));

  MSXML6StoreSTL copy;
  ASSERT_TRUE(copy.LoadXml(L"<Old/>"));
  ASSERT_TRUE(copy.SelectNodes(L"/Old"));
  ASSERT_TRUE(copy.CopyDocumentFrom(source));
  std::wstring copied;
  ASSERT_TRUE(copy.GetXml(copied));
  EXPECT_EQ(copied, expected);
  EXPECT_NE(copied.find(L"<Mode/>"), std::wstring::npos);
  EXPECT_EQ(copy.CountNodes(L"/Settings/*/Inner"), 1);
  std::wstring value;
  ASSERT_TRUE(copy.SelectNodes(L"/Settings/Lamp/TimeOut"));
  ASSERT_TRUE(copy.GetAttribute(L"Note", value));
  EXPECT_EQ(value, L"x\ty\nz\r");

  // Changing the copy leaves the source as it was.
  ASSERT_TRUE(copy.SelectNodes(L"/Settings/Resolution"));
  ASSERT_TRUE(copy.DeleteNode());
  std::wstring after;
  ASSERT_TRUE(source.GetXml(after));
  EXPECT_EQ(after, text);

  // A store without a document element gives an empty document.
  MSXML6StoreSTL empty(1);
  EXPECT_FALSE(copy.CopyDocumentFrom(empty));
  EXPECT_FALSE(copy.GetXml(copied));
  EXPECT_EQ(copy.CountNodes(L"//*"), 0);
}

// Walking a selection while deleting its nodes, nested ones included: the
// nodes removed with an ancestor must stay readable until the walk reaches
// them (the sanitizer build checks the memory).
TEST(MSXML6Store, DeletingNestedMatchesWhileWalkingASelection) {
  MSXML6StoreSTL store;
  ASSERT_TRUE(store.LoadXml(L"<R xmlns:p=\"urn:p\"><G><G><p:G>in</p:G></G></G><G>last</G><K/></R>"));
  ASSERT_TRUE(store.SelectNodes(L"//*[local-name()='G']"));
  XmlStoreContext* saved = store.SaveContext();
  ASSERT_NE(saved, nullptr);
  int visited = 0;
  do {
    std::wstring name, text;
    ASSERT_TRUE(store.GetNodeName(name));
    EXPECT_TRUE(store.GetText(text));
    store.DeleteNode();  // nested matches are already detached: nothing to do
    ++visited;
  } while (store.MoveToNextSelected());
  EXPECT_EQ(visited, 4);
  std::wstring xml;
  ASSERT_TRUE(store.GetXml(xml));
  EXPECT_EQ(xml, L"<R xmlns:p=\"urn:p\"><K/></R>");
  // The saved position names a removed node; it still reads.
  store.RestoreContext(saved);
  std::wstring name;
  EXPECT_TRUE(store.GetNodeName(name));
  EXPECT_EQ(name, L"G");
  store.FreeContext(saved);
}

TEST(MSXML6Store, SavedPositionsSurviveADetour) {
  MSXML6StoreSTL store;
  ASSERT_TRUE(store.LoadXml(kSettings));
  EXPECT_EQ(store.SaveContext(), nullptr);  // no context yet
  store.RestoreContext(nullptr);
  store.FreeContext(nullptr);
  ASSERT_TRUE(store.SelectNodes(L"/Settings/Resolution/Item"));
  XmlStoreContext* saved = store.SaveContext();
  ASSERT_TRUE(store.SelectNodes(L"/Settings/Lamp/Mode"));
  EXPECT_EQ(store.CountNodes(L"//Item"), 5);
  store.RestoreContext(saved);
  store.FreeContext(saved);
  EXPECT_EQ(store.GetAttributeInt(L"Value", 0), 150);
  EXPECT_TRUE(store.MoveToNextSelected());
  EXPECT_EQ(store.GetAttributeInt(L"Value", 0), 300);
  // Deleting the document element leaves the document node as the cursor.
  ASSERT_TRUE(store.SelectNodes(L"/Settings"));
  EXPECT_TRUE(store.DeleteNode());
  std::wstring name;
  EXPECT_TRUE(store.GetNodeName(name));
  EXPECT_EQ(name, L"#document");
  EXPECT_FALSE(store.DeleteNode());
}

TEST(MSXML6Store, FilesLoadAndSave) {
  auto folder = px::RootFolder() / "xml";
  std::filesystem::create_directories(folder);
  std::wstring path = px::Utf8ToWide((folder / "settings.xml").string());
  MSXML6StoreSTL store;
  ASSERT_TRUE(store.LoadXml(kSettings));
  ASSERT_TRUE(store.SaveToFile(path.c_str()));
  EXPECT_FALSE(store.SaveToFile(px::Utf8ToWide((folder / "no/such/folder.xml").string()).c_str()));

  MSXML6StoreSTL loaded;
  ASSERT_TRUE(loaded.LoadFromFile(path.c_str()));
  std::wstring a, b;
  ASSERT_TRUE(store.GetXml(a));
  ASSERT_TRUE(loaded.GetXml(b));
  EXPECT_EQ(a, b);
  EXPECT_FALSE(loaded.LoadFromFile(px::Utf8ToWide((folder / "missing.xml").string()).c_str()));

  // A file may carry an internal DTD; an external entity is never fetched.
  std::ofstream(folder / "dtd.xml") << "<?xml version=\"1.0\"?><!DOCTYPE A [<!ENTITY i \"inner\">"
                                       "<!ENTITY x SYSTEM \"/etc/hostname\">]><A><B>&i;</B><C>&x;</C></A>";
  ASSERT_TRUE(loaded.LoadFromFile(px::Utf8ToWide((folder / "dtd.xml").string()).c_str()));
  ASSERT_TRUE(loaded.SelectNodes(L"/A"));
  std::wstring text;
  EXPECT_TRUE(loaded.GetElementText(L"B", text));
  EXPECT_EQ(text, L"inner");
  EXPECT_TRUE(loaded.GetElementText(L"C", text));
  EXPECT_EQ(text, L"");
}

TEST(MSXML6Store, SchemaValidation) {
  const wchar_t* schema =
      L"<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" targetNamespace=\"urn:px\" "
      L"xmlns=\"urn:px\" elementFormDefault=\"qualified\">"
      L"<xs:element name=\"Counters\"><xs:complexType><xs:sequence>"
      L"<xs:element name=\"Pad\" type=\"xs:int\"/></xs:sequence></xs:complexType></xs:element></xs:schema>";
  MSXML6StoreSTL store;
  EXPECT_FALSE(store.AddSchema(L"urn:px", schema));  // no document yet
  ASSERT_TRUE(store.LoadXml(L"<Counters xmlns=\"urn:px\"><Pad>12</Pad></Counters>"));
  EXPECT_FALSE(store.Validate());  // no schema cache
  EXPECT_FALSE(store.AddSchema(L"urn:other", schema));
  ASSERT_TRUE(store.AddSchema(L"urn:px", schema));
  EXPECT_TRUE(store.Validate());
  ASSERT_TRUE(store.SelectNodes(L"/*/*"));
  ASSERT_TRUE(store.SetText(L"twelve"));
  EXPECT_FALSE(store.Validate());
  LONG line = 0;
  std::wstring reason;
  ASSERT_TRUE(store.GetParseError(line, reason));
  EXPECT_NE(reason.find(L"twelve"), std::wstring::npos);
  EXPECT_TRUE(store.RemoveSchemas());
  EXPECT_FALSE(store.RemoveSchemas());
  EXPECT_FALSE(store.Validate());
  EXPECT_FALSE(store.AddSchema(L"urn:px", L"<xs:schema"));
  // A load drops every schema.
  ASSERT_TRUE(store.AddSchema(L"urn:px", schema));
  ASSERT_TRUE(store.LoadXml(L"<Counters xmlns=\"urn:px\"><Pad>12</Pad></Counters>"));
  EXPECT_FALSE(store.Validate());
}

}  // namespace

#include "common/MSXML6StoreBSTR.h"

namespace {

TEST(MSXML6StoreBSTR, HandsTextsBackAsBSTRs) {
  MSXML6StoreBSTR store;
  ASSERT_TRUE(store.LoadXml(L"<A v=\"\"><B>text</B><C/></A>"));
  ASSERT_TRUE(store.SelectNodes(L"/A"));
  CComBSTR text(L"previous");
  ASSERT_TRUE(store.GetElementText(L"B", text));
  EXPECT_STREQ(text.m_str, L"text");
  EXPECT_EQ(SysStringLen(text.m_str), 4u);
  ASSERT_TRUE(store.GetElementText(L"C", text));
  EXPECT_EQ(SysStringLen(text.m_str), 0u);
  EXPECT_EQ(store.GetAttributeInt(L"v", 9), 0);  // empty value: 0, not the default
  CComBSTR xml;
  ASSERT_TRUE(store.GetXml(xml));
  EXPECT_STREQ(xml.m_str, L"<A v=\"\"><B>text</B><C/></A>");
}

}  // namespace

namespace {

// A path from outside whose predicates nest walks the whole document for
// every node; it ends as "nothing selected" instead of running for hours,
// and the store answers ordinary paths as before afterwards.
TEST(MSXML6Store, CostlySelectionEndsEmpty) {
  std::wstring doc = L"<Settings>";
  for (int i = 0; i < 300; ++i) doc += L"<Item><Value>1</Value></Item>";
  doc += L"</Settings>";
  MSXML6StoreSTL store;
  ASSERT_TRUE(store.LoadXml(doc.c_str()));
  EXPECT_FALSE(store.SelectNodes(L"//*[count(//*[count(//*[count(//*)>0])>0])>0]"));
  EXPECT_EQ(store.CountNodes(L"//*[count(//*[count(//*[count(//*)>0])>0])>0]"), 0);
  EXPECT_EQ(store.CountNodes(L"/Settings/Item/Value"), 300);
}

TEST(MSXML6Store, CharactersBeyondAsciiRoundTrip) {
  MSXML6StoreSTL built(1);
  ASSERT_TRUE(built.AppendElement(L"A"));
  ASSERT_TRUE(built.SetAttribute(L"n", L"\u00e9\u4e2d"));
  ASSERT_TRUE(built.SetText(L"\u00fc & \U0001F600"));
  std::wstring xml;
  ASSERT_TRUE(built.GetXml(xml));
  EXPECT_EQ(xml, L"<A n=\"\u00e9\u4e2d\">\u00fc &amp; \U0001F600</A>");
  MSXML6StoreSTL parsed;
  ASSERT_TRUE(parsed.LoadXml(xml.c_str()));
  ASSERT_TRUE(parsed.MoveToRoot());
  std::wstring text;
  ASSERT_TRUE(parsed.GetText(text));
  EXPECT_EQ(text, L"\u00fc & \U0001F600");
  ASSERT_TRUE(parsed.GetAttribute(L"n", text));
  EXPECT_EQ(text, L"\u00e9\u4e2d");
}

}  // namespace
