/** @file
  The XML service's slots against what libxml2 does: parsing with blank
  text kept, node fields read through the protocol's records, attributes,
  content, both canonicalisation modes and failures on malformed input.
**/
#include <gtest/gtest.h>

#include <string>

#include <XmlParserService.h>

namespace {

// Drives the protocol table against real libxml2 with no firmware underneath. GoogleTest builds a
// new fixture for each test, and the service's constructor zeroes the shared counters, so every
// test starts from a count of 0. Boot services can be null because Install is not called, which
// leaves the destructor nothing to uninstall. Tests parse literal text, check the result, release
// strings and documents through the table, and use the live-document count to show that parses and
// frees balance.
class XmlParserServiceTest : public ::testing::Test {
protected:
  Emulator::XmlParserService Service { nullptr };
  // Must stay declared after Service, since members are initialised in declaration order.
  XML_PARSER_PROTOCOL        *Xml = Service.Protocol ();

  std::string Canonical (const std::string &Text, INT32 Mode)
  {
    XML_DOCUMENT Doc = Xml->ReadMemory (Text.c_str (), (INT32)Text.size (), "manifest.xml", nullptr, 0);
    EXPECT_NE (Doc, nullptr);
    CHAR8 *Out = nullptr;
    INT32 Length = Xml->CanonicalizeDocument (Doc, nullptr, Mode, nullptr, 0, &Out);
    // A zero or negative length becomes an empty string. The bytes are copied here because the
    // next call releases Out.
    std::string Result = (Length > 0) ? std::string (Out, (size_t)Length) : "";
    Xml->FreeString (Out);
    Xml->FreeDocument (Doc);
    return Result;
  }
};

TEST_F (XmlParserServiceTest, NodesAttributesAndContent)
{
  const std::string Text = "<r xmlns=\"urn:a\">\n<g name=\"any\">x<!--c--><![CDATA[<y>]]></g>\n</r>";
  XML_DOCUMENT Doc = Xml->ParseMemory (Text.c_str (), (INT32)Text.size ());
  ASSERT_NE (Doc, nullptr);
  EXPECT_EQ (Emulator::XmlParserService::LiveDocuments (), 1);
  XML_NODE *Root = Xml->GetRootElement (Doc);
  ASSERT_NE (Root, nullptr);
  EXPECT_EQ (Root->Type, (UINT32)XML_NODE_ELEMENT);
  EXPECT_EQ (Xml->NameEquals (Root->Name, "r"), 0);
  ASSERT_NE (Root->Namespace, nullptr);
  EXPECT_STREQ (Root->Namespace->Href, "urn:a");
  // The line break before <g> is a text node of its own.
  ASSERT_NE (Root->Children, nullptr);
  EXPECT_EQ (Root->Children->Type, (UINT32)XML_NODE_TEXT);
  XML_NODE *G = Root->Children->Next;
  ASSERT_NE (G, nullptr);
  EXPECT_EQ (G->Parent, Root);
  CHAR8 *Name = Xml->GetAttribute (G, "name");
  EXPECT_STREQ (Name, "any");
  Xml->FreeString (Name);
  EXPECT_EQ (Xml->GetAttribute (G, "missing"), nullptr);
  EXPECT_EQ (Xml->GetAttribute (Root->Children, "name"), nullptr);   // a text node has none
  CHAR8 *Content = Xml->GetNodeContent (G);
  EXPECT_STREQ (Content, "x<y>");                                     // comments left out
  Xml->FreeString (Content);
  EXPECT_EQ (G->Children->Next->Type, (UINT32)XML_NODE_COMMENT);
  EXPECT_EQ (G->Children->Next->Next->Type, (UINT32)XML_NODE_CDATA);
  Xml->FreeDocument (Doc);
  EXPECT_EQ (Emulator::XmlParserService::LiveDocuments (), 0);
  // Comes after the document is freed, as libxml2's cleanup is for when the library is no longer
  // in use.
  Xml->CleanupParser ();
  EXPECT_EQ (Emulator::XmlParserService::CleanupCalls (), 1u);
}

TEST_F (XmlParserServiceTest, CanonicalisationModes)
{
  const std::string Text = "<?xml version=\"1.0\"?>\n<r xmlns=\"urn:a\" xmlns:u=\"urn:unused\"><e b='2' a=\"1\"/><!--c--></r>\n";
  // Both modes sort b, a into a, b, use double quotes and expand the empty element; WithComments 0
  // drops the comment. Only inclusive mode keeps the unused prefix u.
  EXPECT_EQ (Canonical (Text, XML_CANONICAL_INCLUSIVE),
             "<r xmlns=\"urn:a\" xmlns:u=\"urn:unused\"><e a=\"1\" b=\"2\"></e></r>");
  EXPECT_EQ (Canonical (Text, XML_CANONICAL_EXCLUSIVE), "<r xmlns=\"urn:a\"><e a=\"1\" b=\"2\"></e></r>");
}

TEST_F (XmlParserServiceTest, MalformedInputGivesNoDocument)
{
  for (const std::string Text : { "", "<a>", "<a></b>", "text", "<a x=1/>" }) {
    SCOPED_TRACE (Text);
    EXPECT_EQ (Xml->ParseMemory (Text.c_str (), (INT32)Text.size ()), nullptr);
    EXPECT_EQ (Xml->ReadMemory (Text.c_str (), (INT32)Text.size (), "manifest.xml", nullptr, 0), nullptr);
  }
  // The text is well formed, so only the length check can refuse it.
  EXPECT_EQ (Xml->ParseMemory ("<a/>", -1), nullptr);
  EXPECT_EQ (Emulator::XmlParserService::LiveDocuments (), 0);
}

}  // namespace
