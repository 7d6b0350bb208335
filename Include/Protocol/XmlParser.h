/** @file
  XML_PARSER_PROTOCOL: the firmware's XML service.  Called without a This
  pointer.  Each operation has the semantics of the XML library function
  named beside it; documents are opaque, nodes are the library's node
  records, of which XML_NODE declares the leading fields that callers read
  (the service checks that they match its records).  Slots not named here
  are not used by this system.
**/
#ifndef XML_PARSER_PROTOCOL_H_
#define XML_PARSER_PROTOCOL_H_

#include <Uefi.h>

#define XML_PARSER_PROTOCOL_GUID \
  { 0x0AD355E1, 0x7AC6, 0x4F27, { 0xBA, 0x68, 0x81, 0x3C, 0x13, 0xC5, 0x97, 0x95 } }

//
// Node kinds (the values of the library's node type).
//
#define XML_NODE_ELEMENT     1
#define XML_NODE_ATTRIBUTE   2
#define XML_NODE_TEXT        3
#define XML_NODE_CDATA       4
#define XML_NODE_COMMENT     8

//
// Canonicalisation modes of CanonicalizeDocument.
//
#define XML_CANONICAL_INCLUSIVE  0   // inclusive C14N 1.0
#define XML_CANONICAL_EXCLUSIVE  1   // exclusive C14N 1.0

//
// Leading fields of a namespace record.
//
typedef struct _XML_NAMESPACE {
  struct _XML_NAMESPACE  *Next;
  UINT32                 Type;
  CONST CHAR8            *Href;     // namespace URI
  CONST CHAR8            *Prefix;
} XML_NAMESPACE;

//
// Leading fields of a node record.  Only the service creates nodes.
//
typedef struct _XML_NODE {
  VOID                *Private;
  UINT32              Type;        // XML_NODE_*
  CONST CHAR8         *Name;       // local name ("text" and "comment" for those kinds)
  struct _XML_NODE    *Children;   // first child
  struct _XML_NODE    *Last;
  struct _XML_NODE    *Parent;
  struct _XML_NODE    *Next;       // next sibling
  struct _XML_NODE    *Prev;
  VOID                *Document;
  XML_NAMESPACE       *Namespace;
} XML_NODE;

typedef VOID *XML_DOCUMENT;

typedef XML_DOCUMENT (EFIAPI *XML_PARSE_MEMORY)(IN CONST CHAR8 *Text, IN INT32 Length);
typedef VOID         (EFIAPI *XML_CLEANUP_PARSER)(VOID);
typedef XML_DOCUMENT (EFIAPI *XML_READ_MEMORY)(
  IN CONST CHAR8  *Text,
  IN INT32        Length,
  IN CONST CHAR8  *BaseName,
  IN CONST CHAR8  *Encoding OPTIONAL,
  IN INT32        Options
  );
// Returns the length of the canonical text (0 or -1 on failure); the text is
// freed with FreeString.
typedef INT32        (EFIAPI *XML_CANONICALIZE_DOCUMENT)(
  IN XML_DOCUMENT  Document,
  IN VOID          *NodeSet OPTIONAL,
  IN INT32         Mode,
  IN CHAR8         **InclusivePrefixes OPTIONAL,
  IN INT32         WithComments,
  OUT CHAR8        **Text
  );
typedef XML_NODE *   (EFIAPI *XML_GET_ROOT_ELEMENT)(IN XML_DOCUMENT Document);
typedef CHAR8 *      (EFIAPI *XML_GET_NODE_CONTENT)(IN XML_NODE *Node);
typedef CHAR8 *      (EFIAPI *XML_GET_ATTRIBUTE)(IN XML_NODE *Node, IN CONST CHAR8 *Name);
typedef INT32        (EFIAPI *XML_NAME_EQUALS)(IN CONST CHAR8 *Text1, IN CONST CHAR8 *Text2);
typedef VOID         (EFIAPI *XML_FREE_DOCUMENT)(IN XML_DOCUMENT Document);
typedef VOID         (EFIAPI *XML_FREE_STRING)(IN VOID *Text);

typedef struct {
  VOID                       *Reserved00;
  VOID                       *Reserved08;
  VOID                       *Reserved10;
  XML_PARSE_MEMORY           ParseMemory;            // 0x18 xmlParseMemory
  XML_CLEANUP_PARSER         CleanupParser;          // 0x20 xmlCleanupParser
  XML_READ_MEMORY            ReadMemory;             // 0x28 xmlReadMemory
  XML_CANONICALIZE_DOCUMENT  CanonicalizeDocument;   // 0x30 xmlC14NDocDumpMemory
  XML_GET_ROOT_ELEMENT       GetRootElement;         // 0x38 xmlDocGetRootElement
  XML_GET_NODE_CONTENT       GetNodeContent;         // 0x40 xmlNodeGetContent
  XML_GET_ATTRIBUTE          GetAttribute;           // 0x48 xmlGetProp
  VOID                       *Reserved50;
  XML_NAME_EQUALS            NameEquals;             // 0x58 xmlStrcmp
  XML_FREE_DOCUMENT          FreeDocument;           // 0x60 xmlFreeDoc
  XML_FREE_STRING            FreeString;             // 0x68 xmlFree
} XML_PARSER_PROTOCOL;

#if defined (MDE_CPU_X64)
STATIC_ASSERT (OFFSET_OF (XML_PARSER_PROTOCOL, ParseMemory) == 0x18, "");
STATIC_ASSERT (OFFSET_OF (XML_PARSER_PROTOCOL, CleanupParser) == 0x20, "");
STATIC_ASSERT (OFFSET_OF (XML_PARSER_PROTOCOL, ReadMemory) == 0x28, "");
STATIC_ASSERT (OFFSET_OF (XML_PARSER_PROTOCOL, CanonicalizeDocument) == 0x30, "");
STATIC_ASSERT (OFFSET_OF (XML_PARSER_PROTOCOL, GetRootElement) == 0x38, "");
STATIC_ASSERT (OFFSET_OF (XML_PARSER_PROTOCOL, GetNodeContent) == 0x40, "");
STATIC_ASSERT (OFFSET_OF (XML_PARSER_PROTOCOL, GetAttribute) == 0x48, "");
STATIC_ASSERT (OFFSET_OF (XML_PARSER_PROTOCOL, NameEquals) == 0x58, "");
STATIC_ASSERT (OFFSET_OF (XML_PARSER_PROTOCOL, FreeDocument) == 0x60, "");
STATIC_ASSERT (OFFSET_OF (XML_PARSER_PROTOCOL, FreeString) == 0x68, "");
STATIC_ASSERT (sizeof (XML_PARSER_PROTOCOL) == 0x70, "");
STATIC_ASSERT (OFFSET_OF (XML_NODE, Type) == 0x08, "");
STATIC_ASSERT (OFFSET_OF (XML_NODE, Name) == 0x10, "");
STATIC_ASSERT (OFFSET_OF (XML_NODE, Children) == 0x18, "");
STATIC_ASSERT (OFFSET_OF (XML_NODE, Next) == 0x30, "");
STATIC_ASSERT (OFFSET_OF (XML_NODE, Namespace) == 0x48, "");
STATIC_ASSERT (OFFSET_OF (XML_NAMESPACE, Href) == 0x10, "");
#endif

inline EFI_GUID gXmlParserProtocolGuid = XML_PARSER_PROTOCOL_GUID;

#endif
