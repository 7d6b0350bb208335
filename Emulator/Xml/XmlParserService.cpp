/** @file
  XML_PARSER_PROTOCOL over libxml2.
**/
#include "XmlParserService.h"

#include <cstddef>

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

//
// Callers read node records through the leading fields that the protocol
// header declares: they must sit where libxml2 keeps them.
//
static_assert (offsetof (XML_NODE, Type) == offsetof (xmlNode, type));
static_assert (offsetof (XML_NODE, Name) == offsetof (xmlNode, name));
static_assert (offsetof (XML_NODE, Children) == offsetof (xmlNode, children));
static_assert (offsetof (XML_NODE, Last) == offsetof (xmlNode, last));
static_assert (offsetof (XML_NODE, Parent) == offsetof (xmlNode, parent));
static_assert (offsetof (XML_NODE, Next) == offsetof (xmlNode, next));
static_assert (offsetof (XML_NODE, Prev) == offsetof (xmlNode, prev));
static_assert (offsetof (XML_NODE, Document) == offsetof (xmlNode, doc));
static_assert (offsetof (XML_NODE, Namespace) == offsetof (xmlNode, ns));
// XML_NODE may cover just the front of libxml2's node, but never more, or reading its last fields
// would run past what libxml2 allocated.
static_assert (sizeof (XML_NODE) <= sizeof (xmlNode));
static_assert (offsetof (XML_NAMESPACE, Next) == offsetof (xmlNs, next));
static_assert (offsetof (XML_NAMESPACE, Type) == offsetof (xmlNs, type));
static_assert (offsetof (XML_NAMESPACE, Href) == offsetof (xmlNs, href));
static_assert (offsetof (XML_NAMESPACE, Prefix) == offsetof (xmlNs, prefix));
// Type values reach callers untranslated, so the two sets of constants must agree.
static_assert (XML_NODE_ELEMENT == XML_ELEMENT_NODE);
static_assert (XML_NODE_ATTRIBUTE == XML_ATTRIBUTE_NODE);
static_assert (XML_NODE_TEXT == XML_TEXT_NODE);
static_assert (XML_NODE_CDATA == XML_CDATA_SECTION_NODE);
static_assert (XML_NODE_COMMENT == XML_COMMENT_NODE);
// Mode is handed to libxml2 as it comes, so these values must match too.
static_assert (XML_CANONICAL_INCLUSIVE == XML_C14N_1_0);
static_assert (XML_CANONICAL_EXCLUSIVE == XML_C14N_EXCLUSIVE_1_0);

namespace Emulator {

namespace {

// Raised by Counted, lowered by FreeDocument. Kept at file scope because the table's functions
// have no instance to reach.
long     gLiveDocuments = 0;
unsigned gCleanupCalls  = 0;

// Parse errors of malformed input are the caller's to handle; keep them off
// the test output.
void Quiet (void *, const char *, ...) {}
void QuietStructured (void *, xmlErrorPtr) {}

// Covers both of libxml2's reporting channels, the formatted and the structured one. The handlers
// are libxml2's state rather than this service's, so both parse functions set them again before
// each parse.
void QuietErrors ()
{
  xmlSetGenericErrorFunc (nullptr, Quiet);
  xmlSetStructuredErrorFunc (nullptr, QuietStructured);
}

// A failed parse passes through as null and uncounted, so one parse and one FreeDocument bring the
// count back: 0, 1, 0.
XML_DOCUMENT Counted (xmlDocPtr Doc)
{
  if (Doc != nullptr) {
    gLiveDocuments++;
  }
  return Doc;
}

XML_DOCUMENT EFIAPI ParseMemory (IN CONST CHAR8 *Text, IN INT32 Length)
{
  // Refused before libxml2 sees it. A length of 0 does go through, and the parser rejects it as an
  // empty document.
  if ((Text == nullptr) || (Length < 0)) {
    return nullptr;
  }
  QuietErrors ();
  return Counted (xmlParseMemory ((const char *)Text, Length));
}

VOID EFIAPI CleanupParser (VOID)
{
  gCleanupCalls++;
  // Releases the library's global data, not parsed documents; those still need FreeDocument, and
  // the live count stays as it is.
  xmlCleanupParser ();
}

XML_DOCUMENT EFIAPI ReadMemory (IN CONST CHAR8 *Text, IN INT32 Length, IN CONST CHAR8 *BaseName,
                                IN CONST CHAR8 *Encoding, IN INT32 Options)
{
  if ((Text == nullptr) || (Length < 0)) {
    return nullptr;
  }
  QuietErrors ();
  // BaseName only labels the document and anchors relative references; nothing is read from it. A
  // null Encoding leaves detection to the parser, and Options are libxml2's own parse flags.
  return Counted (xmlReadMemory ((const char *)Text, Length, (const char *)BaseName, (const char *)Encoding, Options));
}

INT32 EFIAPI CanonicalizeDocument (IN XML_DOCUMENT Document, IN VOID *NodeSet, IN INT32 Mode,
                                   IN CHAR8 **InclusivePrefixes, IN INT32 WithComments, OUT CHAR8 **Text)
{
  // Checked first because the result pointer is stored below whether or not the call succeeds.
  if (Text == nullptr) {
    return -1;
  }
  xmlChar *Out = nullptr;
  // Returns the byte count, or a negative value on failure. A null NodeSet selects the whole
  // document. The caller owns the buffer and releases it with FreeString.
  int Length = xmlC14NDocDumpMemory ((xmlDocPtr)Document, (xmlNodeSetPtr)NodeSet, Mode,
                                     (xmlChar **)InclusivePrefixes, WithComments, &Out);
  *Text = (CHAR8 *)Out;
  return Length;
}

XML_NODE *EFIAPI GetRootElement (IN XML_DOCUMENT Document)
{
  // The node belongs to the document: it must not be freed on its own and is invalid after
  // FreeDocument.
  return (XML_NODE *)xmlDocGetRootElement ((xmlDocPtr)Document);
}

CHAR8 *EFIAPI GetNodeContent (IN XML_NODE *Node)
{
  // Builds a new string from the text beneath the node, so the caller must pass it to FreeString.
  return (CHAR8 *)xmlNodeGetContent ((xmlNodePtr)Node);
}

CHAR8 *EFIAPI GetAttribute (IN XML_NODE *Node, IN CONST CHAR8 *Name)
{
  // Gives a copy for FreeString, or null when the attribute is absent or the node is not an
  // element.
  return (CHAR8 *)xmlGetProp ((xmlNodePtr)Node, (const xmlChar *)Name);
}

INT32 EFIAPI NameEquals (IN CONST CHAR8 *Text1, IN CONST CHAR8 *Text2)
{
  // Follows strcmp, so 0 means equal: "r" against "r" gives 0, and any other result means the
  // names differ.
  return xmlStrcmp ((const xmlChar *)Text1, (const xmlChar *)Text2);
}

VOID EFIAPI FreeDocument (IN XML_DOCUMENT Document)
{
  // Null is left out of the count, matching Counted, and xmlFreeDoc ignores it.
  if (Document != nullptr) {
    gLiveDocuments--;
  }
  xmlFreeDoc ((xmlDocPtr)Document);
}

VOID EFIAPI FreeString (IN VOID *Text)
{
  // Strings handed out by this table come from libxml2's allocator and have to go back to it, not
  // to firmware pool.
  xmlFree (Text);
}

}  // namespace

XmlParserService::XmlParserService (EFI_BOOT_SERVICES *BootServices) : BootServices_ (BootServices)
{
  xmlInitParser ();
  QuietErrors ();
  Protocol_.ParseMemory          = ParseMemory;
  Protocol_.CleanupParser        = CleanupParser;
  Protocol_.ReadMemory           = ReadMemory;
  Protocol_.CanonicalizeDocument = CanonicalizeDocument;
  Protocol_.GetRootElement       = GetRootElement;
  Protocol_.GetNodeContent       = GetNodeContent;
  Protocol_.GetAttribute         = GetAttribute;
  Protocol_.NameEquals           = NameEquals;
  Protocol_.FreeDocument         = FreeDocument;
  Protocol_.FreeString           = FreeString;
  // The counters are shared, so constructing a second service would also wipe the first one's
  // counts.
  gLiveDocuments = 0;
  gCleanupCalls  = 0;
}

XmlParserService::~XmlParserService ()
{
  // Set only by a successful Install, so a service that was never installed does not touch
  // BootServices_, which may then be null.
  if (Handle_ != nullptr) {
    BootServices_->UninstallProtocolInterface (Handle_, &gXmlParserProtocolGuid, &Protocol_);
  }
}

EFI_STATUS XmlParserService::Install ()
{
  // A null Handle_ asks the firmware for a new handle. It records the address of Protocol_ itself,
  // so this object must outlive any use of the protocol.
  return BootServices_->InstallProtocolInterface (&Handle_, &gXmlParserProtocolGuid, EFI_NATIVE_INTERFACE, &Protocol_);
}

long XmlParserService::LiveDocuments ()
{
  return gLiveDocuments;
}

unsigned XmlParserService::CleanupCalls ()
{
  return gCleanupCalls;
}

}  // namespace Emulator
