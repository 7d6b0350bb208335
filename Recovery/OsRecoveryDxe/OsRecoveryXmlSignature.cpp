/** @file
  The XML service and the enveloping XML signature of the settings file.

  The signed document is a "Signature" element (the XML-Signature namespace
  as its default namespace) holding SignedInfo, SignatureValue and an
  Object with the signed content.  The Object's digest is taken over its
  canonical form, cut out of the canonical text of the whole document; the
  signature is checked over SignedInfo, rebuilt in canonical form from the
  document text.

  Both texts come from places an attacker can duplicate (a SignedInfo copied
  into a comment, a second Object), so the document must have exactly the
  expected element layout, no second Signature, SignedInfo, Reference,
  DigestValue or Object anywhere, and the SignedInfo text that the signature
  covers must be the canonical text of the parsed SignedInfo element.
**/
#include "OsRecoveryConfig.h"

STATIC CONST CHAR8  mSignedInfoStart[] = "<SignedInfo>";
STATIC CONST CHAR8  mSignedInfoEnd[]   = "</SignedInfo>";
STATIC CONST CHAR8  mObjectStart[]     = "<Object Id=";

EFI_STATUS
LocateXmlParser (
  OUT XML_PARSER_PROTOCOL  **Xml
  )
{
  return gBS->LocateProtocol (&gXmlParserProtocolGuid, NULL, (VOID **)Xml);
}

/**
  The next node in document order after Node, not leaving the level of the
  walk's start (Depth counts the levels below it).
**/
STATIC
XML_NODE *
NextXmlNode (
  IN XML_NODE   *Node,
  IN OUT UINTN  *Depth
  )
{
  if ((Node->Type == XML_NODE_ELEMENT) && (Node->Children != NULL)) {
    (*Depth)++;
    return Node->Children;
  }
  while (Node->Next == NULL) {
    if ((*Depth == 0) || (Node->Parent == NULL)) {
      return NULL;
    }
    Node = Node->Parent;
    (*Depth)--;
  }
  return Node->Next;
}

STATIC
BOOLEAN
IsXmlElement (
  IN XML_PARSER_PROTOCOL  *Xml,
  IN XML_NODE             *Node,
  IN CONST CHAR8          *Name
  )
{
  return (BOOLEAN)((Node != NULL) && (Node->Type == XML_NODE_ELEMENT) && (Node->Name != NULL) &&
                   (Xml->NameEquals (Node->Name, Name) == 0));
}

/**
  The first element named Name, depth first in document order from Node:
  Node itself, its descendants, then its following siblings and theirs.
**/
XML_NODE *
FindXmlElement (
  IN XML_PARSER_PROTOCOL  *Xml,
  IN XML_NODE             *Node,
  IN CONST CHAR8          *Name
  )
{
  UINTN  Depth;

  if ((Xml == NULL) || (Name == NULL)) {
    return NULL;
  }
  Depth = 0;
  while (Node != NULL) {
    if (IsXmlElement (Xml, Node, Name)) {
      return Node;
    }
    Node = NextXmlNode (Node, &Depth);
  }
  return NULL;
}

STATIC
UINTN
CountXmlElements (
  IN XML_PARSER_PROTOCOL  *Xml,
  IN XML_NODE             *Node,
  IN CONST CHAR8          *Name
  )
{
  UINTN  Depth;
  UINTN  Count;

  Depth = 0;
  Count = 0;
  while (Node != NULL) {
    Count += IsXmlElement (Xml, Node, Name) ? 1 : 0;
    Node   = NextXmlNode (Node, &Depth);
  }
  return Count;
}

/**
  A pool copy of at most Limit characters of Text (all of it for 0).
**/
STATIC
CHAR8 *
CopyText (
  IN CONST CHAR8  *Text,
  IN UINTN        Limit
  )
{
  UINTN  Length;
  CHAR8  *Copy;

  Length = (Limit == 0) ? AsciiStrLen (Text) : AsciiStrnLenS (Text, Limit);
  Copy   = (CHAR8 *)AllocateZeroPool (Length + 1);
  if (Copy != NULL) {
    CopyMem (Copy, Text, Length);
  }
  return Copy;
}

/**
  The text of the first element Name from Root into *Field (at most Limit
  characters).  A missing element leaves the field empty.
**/
STATIC
EFI_STATUS
ReadElementText (
  IN XML_PARSER_PROTOCOL  *Xml,
  IN XML_NODE             *Root,
  IN CONST CHAR8          *Name,
  IN UINTN                Limit,
  OUT CHAR8               **Field
  )
{
  XML_NODE  *Node;
  CHAR8     *Text;

  Node = FindXmlElement (Xml, Root, Name);
  if (Node == NULL) {
    return EFI_SUCCESS;
  }
  Text = Xml->GetNodeContent (Node);
  if (Text == NULL) {
    return EFI_SUCCESS;
  }
  *Field = CopyText (Text, Limit);
  Xml->FreeString (Text);
  return (*Field == NULL) ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

/**
  The "Algorithm" attribute of the first element Name from Root, or NULL
  (freed with FreeString).
**/
STATIC
CHAR8 *
ReadAlgorithm (
  IN XML_PARSER_PROTOCOL  *Xml,
  IN XML_NODE             *Root,
  IN CONST CHAR8          *Name
  )
{
  XML_NODE  *Node;

  Node = FindXmlElement (Xml, Root, Name);
  return (Node == NULL) ? NULL : Xml->GetAttribute (Node, "Algorithm");
}

EFI_STATUS
ReadXmlSignatureFields (
  IN XML_PARSER_PROTOCOL  *Xml,
  IN XML_NODE             *Root,
  OUT XML_SIGNATURE_INFO  *Info
  )
{
  CHAR8        *Algorithm;
  CONST CHAR8  *Hash;
  XML_NODE     *Signature;
  EFI_STATUS   Status;

  if ((Xml == NULL) || (Root == NULL) || (Info == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  ZeroMem (Info, sizeof (*Info));

  Status = ReadElementText (Xml, Root, "SignatureValue", XML_SIGNATURE_VALUE_MAX, &Info->SignatureValue);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Algorithm = ReadAlgorithm (Xml, Root, "DigestMethod");
  if (Algorithm != NULL) {
    Hash = AsciiStrStr (Algorithm, "#");
    if (Hash != NULL) {
      if (AsciiStrCmp (Hash, "#sha256") == 0) {
        Info->DigestKind = XML_DIGEST_SHA256;
      } else if (AsciiStrCmp (Hash, "#sha512") == 0) {
        Info->DigestKind = XML_DIGEST_SHA512;
      } else {
        Status = EFI_INVALID_PARAMETER;
      }
    }
    Xml->FreeString (Algorithm);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  Status = ReadElementText (Xml, Root, "DigestValue", 0, &Info->DigestValue);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Algorithm = ReadAlgorithm (Xml, Root, "CanonicalizationMethod");
  if (Algorithm != NULL) {
    if (AsciiStrStr (Algorithm, "xml-c14n") != NULL) {
      Info->CanonicalizationKind = XML_C14N_KIND_INCLUSIVE;
    } else if (AsciiStrStr (Algorithm, "xml-exc-c14n") != NULL) {
      Info->CanonicalizationKind = XML_C14N_KIND_EXCLUSIVE;
    } else {
      Status = EFI_INVALID_PARAMETER;
    }
    Xml->FreeString (Algorithm);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  Algorithm = ReadAlgorithm (Xml, Root, "SignatureMethod");
  if (Algorithm != NULL) {
    Hash = AsciiStrStr (Algorithm, "#");
    if ((Hash != NULL) && (AsciiStrCmp (Hash, "#rsa-sha256") == 0)) {
      Info->SignatureKind = XML_SIGNATURE_RSA_SHA256;
    } else if ((Hash != NULL) && (AsciiStrCmp (Hash, "#rsa-sha512") == 0)) {
      Info->SignatureKind = XML_SIGNATURE_RSA_SHA512;
    } else {
      Status = EFI_INVALID_PARAMETER;
    }
    Xml->FreeString (Algorithm);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  Signature = FindXmlElement (Xml, Root, "Signature");
  if ((Signature != NULL) && (Signature->Namespace != NULL) && (Signature->Namespace->Href != NULL)) {
    Info->NamespaceUri = CopyText (Signature->Namespace->Href, XML_NAMESPACE_MAX);
    if (Info->NamespaceUri == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  return EFI_SUCCESS;
}

/**
  The element children of Parent must be exactly the named elements, in
  order, all in the namespace Href.  The matched children are returned.
**/
STATIC
BOOLEAN
HasElementChildren (
  IN XML_PARSER_PROTOCOL  *Xml,
  IN XML_NODE             *Parent,
  IN CONST CHAR8          *Href,
  IN CONST CHAR8          **Names,
  IN UINTN                Count,
  OUT XML_NODE            **Children
  )
{
  XML_NODE  *Node;
  UINTN     Index;

  Index = 0;
  for (Node = Parent->Children; Node != NULL; Node = Node->Next) {
    if (Node->Type != XML_NODE_ELEMENT) {
      continue;
    }
    if ((Index == Count) || !IsXmlElement (Xml, Node, Names[Index]) || (Node->Namespace == NULL) ||
        (Node->Namespace->Href == NULL) || (AsciiStrCmp (Node->Namespace->Href, Href) != 0)) {
      return FALSE;
    }
    Children[Index++] = Node;
  }
  return (BOOLEAN)(Index == Count);
}

/**
  Checks that the document has the one layout the verification relies on:
  the root is the Signature element, whose children are SignedInfo,
  SignatureValue and Object; SignedInfo holds CanonicalizationMethod,
  SignatureMethod and Reference; Reference holds DigestMethod and
  DigestValue; all in the Signature's namespace; and no second Signature,
  SignedInfo, Reference, DigestValue or Object element anywhere.  The Object
  element is kept in Info: the signed content is read from it alone.
**/
EFI_STATUS
CheckXmlSignatureLayout (
  IN XML_PARSER_PROTOCOL     *Xml,
  IN XML_NODE                *Root,
  IN OUT XML_SIGNATURE_INFO  *Info
  )
{
  STATIC CONST CHAR8  *Unique[]     = { "Signature", "SignedInfo", "Reference", "DigestValue", "Object" };
  STATIC CONST CHAR8  *Block[]      = { "SignedInfo", "SignatureValue", "Object" };
  STATIC CONST CHAR8  *SignedInfo[] = { "CanonicalizationMethod", "SignatureMethod", "Reference" };
  STATIC CONST CHAR8  *Reference[]  = { "DigestMethod", "DigestValue" };
  XML_NODE            *BlockNodes[3];
  XML_NODE            *SignedInfoNodes[3];
  XML_NODE            *ReferenceNodes[2];
  CONST CHAR8         *Href;
  UINTN               Index;

  if ((Xml == NULL) || (Root == NULL) || (Info == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  Info->Object = NULL;

  for (Index = 0; Index < ARRAY_SIZE (Unique); Index++) {
    if (CountXmlElements (Xml, Root, Unique[Index]) > 1) {
      return EFI_INVALID_PARAMETER;
    }
  }

  if (!IsXmlElement (Xml, Root, "Signature") || (Root->Namespace == NULL) || (Root->Namespace->Href == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  Href = Root->Namespace->Href;
  if (!HasElementChildren (Xml, Root, Href, Block, ARRAY_SIZE (Block), BlockNodes) ||
      !HasElementChildren (Xml, BlockNodes[0], Href, SignedInfo, ARRAY_SIZE (SignedInfo), SignedInfoNodes) ||
      !HasElementChildren (Xml, SignedInfoNodes[2], Href, Reference, ARRAY_SIZE (Reference), ReferenceNodes)) {
    return EFI_INVALID_PARAMETER;
  }

  Info->Object = BlockNodes[2];
  return EFI_SUCCESS;
}

VOID
FreeXmlSignatureInfo (
  IN OUT XML_SIGNATURE_INFO  *Info
  )
{
  if (Info == NULL) {
    return;
  }
  if (Info->SignatureValue != NULL) {
    FreePool (Info->SignatureValue);
  }
  if (Info->DigestValue != NULL) {
    FreePool (Info->DigestValue);
  }
  if (Info->NamespaceUri != NULL) {
    FreePool (Info->NamespaceUri);
  }
  ZeroMem (Info, sizeof (*Info));
}

/**
  Offset of the first occurrence of Pattern in the Length bytes of Text at
  or after Start; Length when there is none.
**/
STATIC
UINTN
FindText (
  IN CONST CHAR8  *Text,
  IN UINTN        Length,
  IN UINTN        Start,
  IN CONST CHAR8  *Pattern
  )
{
  UINTN  PatternLength;
  UINTN  Index;

  PatternLength = AsciiStrLen (Pattern);
  if (Length < PatternLength) {
    return Length;
  }
  for (Index = Start; Index + PatternLength <= Length; Index++) {
    if (CompareMem (Text + Index, Pattern, PatternLength) == 0) {
      return Index;
    }
  }
  return Length;
}

/**
  Checks the Object's digest: the Object element is cut out of the
  document's canonical text (from "<Object Id=" to the character before the
  enclosing element's closing tag), given the Signature namespace as its own
  declaration, stripped of trailing blanks and hashed whole.
**/
EFI_STATUS
VerifyObjectDigest (
  IN CONST CHAR8         *Canonical,
  IN UINTN               CanonicalLength,
  IN XML_SIGNATURE_INFO  *Info
  )
{
  UINTN    Start;
  UINTN    LastTag;
  UINTN    End;
  UINTN    PrefixLength;
  UINTN    NamespaceLength;
  UINTN    Length;
  CHAR8    *Text;
  UINT8    Digest[SHA512_DIGEST_SIZE];
  UINTN    DigestSize;
  CHAR8    *Encoded;
  BOOLEAN  Ok;
  VOID     *Sha;

  if ((Canonical == NULL) || (Info == NULL) || (Info->NamespaceUri == NULL) || (Info->DigestValue == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  NamespaceLength = AsciiStrLen (Info->NamespaceUri);
  if (NamespaceLength > XML_OBJECT_NAMESPACE_MAX) {
    return EFI_INVALID_PARAMETER;
  }

  Start = FindText (Canonical, CanonicalLength, 0, mObjectStart);
  for (LastTag = CanonicalLength; LastTag > 0; LastTag--) {
    if (Canonical[LastTag - 1] == '<') {
      break;
    }
  }
  if ((Start == CanonicalLength) || (LastTag == 0)) {
    return EFI_INVALID_PARAMETER;
  }
  End = LastTag - 1;          // the '<' itself
  if (End < 1) {
    return EFI_INVALID_PARAMETER;
  }
  End--;                      // and the one character in front of it
  if (End <= Start + 7) {
    return EFI_INVALID_PARAMETER;
  }

  //
  // "<Object xmlns="<namespace>"" and the rest of the canonical Object after
  // its "<Object".
  //
  PrefixLength = sizeof ("<Object xmlns=\"") - 1 + NamespaceLength + 1;
  Length       = PrefixLength + (End - (Start + 7));
  Text         = (CHAR8 *)AllocateZeroPool (Length + 1);
  if (Text == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  AsciiStrCpyS (Text, Length + 1, "<Object xmlns=\"");
  AsciiStrCatS (Text, Length + 1, Info->NamespaceUri);
  AsciiStrCatS (Text, Length + 1, "\"");
  CopyMem (Text + PrefixLength, Canonical + Start + 7, End - (Start + 7));
  while ((Length > 0) &&
         ((Text[Length - 1] == ' ') || (Text[Length - 1] == '\t') || (Text[Length - 1] == '\r') ||
          (Text[Length - 1] == '\n'))) {
    Text[--Length] = '\0';
  }

  Ok = FALSE;
  if (Info->DigestKind == XML_DIGEST_SHA256) {
    DigestSize = SHA256_DIGEST_SIZE;
    Sha        = Sha256Start ();
    if (Sha != NULL) {
      Ok = Sha256Add (Sha, Text, Length) && Sha256Finish (Sha, Digest);
      Sha256Free (Sha);
    }
  } else if (Info->DigestKind == XML_DIGEST_SHA512) {
    DigestSize = SHA512_DIGEST_SIZE;
    Ok         = Sha512OfData (Text, Length, Digest);
  } else {
    DigestSize = 0;
  }
  FreePool (Text);
  if (!Ok) {
    return EFI_INVALID_PARAMETER;
  }

  Encoded = Base64Encode (Digest, DigestSize);
  if (Encoded == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  Ok = (BOOLEAN)(AsciiStrCmp (Encoded, Info->DigestValue) == 0);
  FreePool (Encoded);
  return Ok ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

/**
  Appends Length characters to the rebuilt text, within its limit.
**/
STATIC
BOOLEAN
Append (
  IN OUT CHAR8    *Out,
  IN OUT UINTN    *OutLength,
  IN CONST CHAR8  *Text,
  IN UINTN        Length
  )
{
  if (*OutLength + Length > XML_SIGNED_INFO_MAX) {
    return FALSE;
  }
  CopyMem (Out + *OutLength, Text, Length);
  *OutLength += Length;
  Out[*OutLength] = '\0';
  return TRUE;
}

/**
  Rebuilds the canonical SignedInfo from its document text: the namespace
  declaration goes on the SignedInfo tag, and the three method elements,
  written as empty-element tags, get start and end tags.
**/
EFI_STATUS
RebuildSignedInfo (
  IN CONST CHAR8  *SignedInfo,
  IN UINTN        Length,
  IN CONST CHAR8  *NamespaceUri,
  OUT CHAR8       **Rebuilt
  )
{
  STATIC CONST CHAR8  *EndTags[] = {
    NULL, "></CanonicalizationMethod>", "></SignatureMethod>", NULL, "></DigestMethod>"
  };
  CHAR8               *Out;
  UINTN               OutLength;
  UINTN               Position;
  UINTN               Close;
  UINTN               Tag;
  BOOLEAN             Ok;

  if ((SignedInfo == NULL) || (NamespaceUri == NULL) || (Rebuilt == NULL) || (Length > XML_SIGNED_INFO_MAX)) {
    return EFI_INVALID_PARAMETER;
  }
  *Rebuilt = NULL;
  Out      = (CHAR8 *)AllocateZeroPool (XML_SIGNED_INFO_MAX + 1);
  if (Out == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  OutLength = 0;
  Position  = 0;
  Ok        = TRUE;
  for (Tag = 0; Ok && (Tag < ARRAY_SIZE (EndTags)); Tag++) {
    for (Close = Position; (Close < Length) && (SignedInfo[Close] != '>'); Close++) {
    }
    if (Close == Length) {
      Ok = FALSE;
      break;
    }
    if (Tag == 0) {
      Ok = Append (Out, &OutLength, SignedInfo, Close) &&
           Append (Out, &OutLength, " xmlns=\"", 8) &&
           Append (Out, &OutLength, NamespaceUri, AsciiStrLen (NamespaceUri)) &&
           Append (Out, &OutLength, "\">", 2);
    } else if (EndTags[Tag] == NULL) {
      Ok = Append (Out, &OutLength, SignedInfo + Position, Close + 1 - Position);
    } else {
      Ok = (Close > Position) && (SignedInfo[Close - 1] == '/') &&
           Append (Out, &OutLength, SignedInfo + Position, Close - 1 - Position) &&
           Append (Out, &OutLength, EndTags[Tag], AsciiStrLen (EndTags[Tag]));
    }
    Position = Close + 1;
  }
  if (Ok) {
    Ok = Append (Out, &OutLength, SignedInfo + Position, Length - Position);
  }
  if (!Ok) {
    FreePool (Out);
    return EFI_INVALID_PARAMETER;
  }
  *Rebuilt = Out;
  return EFI_SUCCESS;
}

/**
  Checks SignatureValue over the SignedInfo of the document text, rebuilt
  in canonical form.  That text must be the canonical text of the parsed
  SignedInfo (the part of Canonical between its "<SignedInfo>" tags), so
  that a SignedInfo in a comment or a CDATA section is never the one
  verified while the parse tree's DigestValue is the one used.
**/
STATIC
EFI_STATUS
VerifySignedInfo (
  IN CONST CHAR8         *Text,
  IN UINTN               Length,
  IN CONST CHAR8         *Canonical,
  IN UINTN               CanonicalLength,
  IN XML_SIGNATURE_INFO  *Info
  )
{
  UINTN       Start;
  UINTN       End;
  UINTN       CanonicalStart;
  UINTN       CanonicalEnd;
  CHAR8       *Rebuilt;
  CONST CHAR8 *Body;
  UINTN       BodyLength;
  UINT8       *Signature;
  UINTN       SignatureLength;
  CHAR8       *Pem;
  UINTN       PemLength;
  EFI_STATUS  Status;

  Start = FindText (Text, Length, 0, mSignedInfoStart);
  End   = FindText (Text, Length, Start, mSignedInfoEnd);
  if ((Start == Length) || (End == Length)) {
    return EFI_INVALID_PARAMETER;
  }
  End += sizeof (mSignedInfoEnd) - 1;
  if (End - Start > XML_SIGNED_INFO_MAX) {
    return EFI_INVALID_PARAMETER;
  }

  Status = RebuildSignedInfo (Text + Start, End - Start, Info->NamespaceUri, &Rebuilt);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  CanonicalStart = FindText (Canonical, CanonicalLength, 0, mSignedInfoStart);
  CanonicalEnd   = FindText (Canonical, CanonicalLength, CanonicalStart, mSignedInfoEnd);
  Body           = Rebuilt;
  while ((*Body != '\0') && (*Body != '>')) {
    Body++;
  }
  BodyLength = AsciiStrLen (Body);
  if ((CanonicalStart == CanonicalLength) || (CanonicalEnd == CanonicalLength) ||
      (FindText (Canonical, CanonicalLength, CanonicalStart + 1, mSignedInfoStart) != CanonicalLength) ||
      (*Body == '\0') ||
      (CanonicalEnd + sizeof (mSignedInfoEnd) - 1 - (CanonicalStart + sizeof (mSignedInfoStart) - 2) != BodyLength) ||
      (CompareMem (Canonical + CanonicalStart + sizeof (mSignedInfoStart) - 2, Body, BodyLength) != 0)) {
    FreePool (Rebuilt);
    return EFI_INVALID_PARAMETER;
  }

  Signature = Base64Decode (Info->SignatureValue, AsciiStrLen (Info->SignatureValue), &SignatureLength);
  if (Signature == NULL) {
    FreePool (Rebuilt);
    return EFI_OUT_OF_RESOURCES;
  }
  Status = ReadPublicKey (NULL, &gRecoverySigningKeyFileGuid, &Pem, &PemLength);
  if (!EFI_ERROR (Status)) {
    Status = VerifyRsaSignature (Rebuilt, AsciiStrLen (Rebuilt), Signature, SignatureLength, Pem, PemLength,
                                 (Info->SignatureKind == XML_SIGNATURE_RSA_SHA512) ? DIGEST_KIND_SHA512 : DIGEST_KIND_SHA256);
    if (EFI_ERROR (Status)) {
      Status = EFI_INVALID_PARAMETER;
    }
    FreePool (Pem);
  }
  FreePool (Signature);
  FreePool (Rebuilt);
  return Status;
}

/**
  Verifies the XML signature of a document whose fields ReadXmlSignatureFields
  read: the Object digest, then the signature over SignedInfo.
**/
EFI_STATUS
VerifyXmlSignature (
  IN XML_PARSER_PROTOCOL  *Xml,
  IN CONST CHAR8          *Text,
  IN UINTN                Length,
  IN XML_SIGNATURE_INFO   *Info
  )
{
  XML_DOCUMENT  Document;
  CHAR8         *Canonical;
  INT32         CanonicalLength;
  INT32         Mode;
  EFI_STATUS    Status;

  if ((Xml == NULL) || (Text == NULL) || (Info == NULL) || (Length == 0) || (Length > MAX_INT32) ||
      (Info->SignatureValue == NULL) || (Info->DigestValue == NULL) || (Info->NamespaceUri == NULL) ||
      (Info->DigestKind == 0) || (Info->SignatureKind == 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Info->CanonicalizationKind == XML_C14N_KIND_INCLUSIVE) {
    Mode = XML_CANONICAL_INCLUSIVE;
  } else if (Info->CanonicalizationKind == XML_C14N_KIND_EXCLUSIVE) {
    Mode = XML_CANONICAL_EXCLUSIVE;
  } else {
    return EFI_INVALID_PARAMETER;
  }

  Document = Xml->ReadMemory (Text, (INT32)Length, "manifest.xml", NULL, 0);
  if (Document == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Canonical       = NULL;
  CanonicalLength = Xml->CanonicalizeDocument (Document, NULL, Mode, NULL, 0, &Canonical);
  if ((CanonicalLength <= 0) || (Canonical == NULL)) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    Status = VerifyObjectDigest (Canonical, (UINTN)CanonicalLength, Info);
    if (!EFI_ERROR (Status)) {
      Status = VerifySignedInfo (Text, Length, Canonical, (UINTN)CanonicalLength, Info);
    }
  }
  if (Canonical != NULL) {
    Xml->FreeString (Canonical);
  }
  Xml->FreeDocument (Document);
  return Status;
}
