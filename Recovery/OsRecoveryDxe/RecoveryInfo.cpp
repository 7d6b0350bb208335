/** @file
  Recovery-information request and its signed reply: the request URL (or a
  signed override URL from the variable "cfmobaseurl"), the reply's RSA
  signature and the reply's fields.
**/
#include "OsRecoveryDxeImpl.h"
#include "DownloadSequence.h"

#define SIGNED_URL_SCAN_LIMIT     20000
#define OVERRIDE_URL_MAX_LENGTH   1024
#define SERIAL_TAG_URL_LIMIT      128
#define REPLY_SIGNATURE_LIMIT     512
#define REPLY_SIGNATURE_TAG       "{v1}"

STATIC CONST CHAR8  mServiceBaseUrl[] = "https://" RECOVERY_SERVICE_HOST "/v2/osri/fmoinfo/";
STATIC CONST CHAR8  mServiceQuery[]   = "?idtype=vorlid&oscode=wt64a&languagecode=en&rev=production&apikey=";
STATIC CONST CHAR8  mServiceApiKey[]  = RECOVERY_SERVICE_API_KEY;

/**
  Reads the override URL variable.  Without a buffer only its size is
  returned; with one (of at least size + 1 bytes) at most 1024 characters
  and a terminator are copied out.
**/
EFI_STATUS
ReadOverrideUrlVariable (
  OUT CHAR8  *Buffer OPTIONAL,
  OUT UINTN  *Size
  )
{
  UINTN       DataSize;
  CHAR8       *Copy;
  UINTN       Length;
  EFI_STATUS  Status;

  if (Size == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  DataSize = 0;
  Status   = gRT->GetVariable ((CHAR16 *)OVERRIDE_URL_VARIABLE_NAME, &gOverrideUrlVariableGuid, NULL, &DataSize, NULL);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_NOT_FOUND;
  }
  *Size = DataSize;
  if (Buffer == NULL) {
    return EFI_SUCCESS;
  }

  Copy = (CHAR8 *)AllocateZeroPool (DataSize + 1);
  if (Copy == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = gRT->GetVariable ((CHAR16 *)OVERRIDE_URL_VARIABLE_NAME, &gOverrideUrlVariableGuid, NULL, &DataSize, Copy);
  if (!EFI_ERROR (Status)) {
    Length = AsciiStrnLenS (Copy, MIN (DataSize, (UINTN)OVERRIDE_URL_MAX_LENGTH));
    CopyMem (Buffer, Copy, Length);
    Buffer[Length] = '\0';
  }
  FreePool (Copy);
  return Status;
}

/**
  Deletes a variable with the attributes it has: whoever wrote it chose
  them, and the variable service deletes a variable only when the delete
  names its own attributes.  A variable that is not there is deleted.
**/
EFI_STATUS
DeleteVariableWithItsAttributes (
  IN CONST CHAR16    *Name,
  IN CONST EFI_GUID  *Guid
  )
{
  UINT8       Probe;
  UINT32      Attributes;
  UINTN       DataSize;
  EFI_STATUS  Status;

  DataSize = 0;
  Status   = gRT->GetVariable ((CHAR16 *)Name, (EFI_GUID *)Guid, &Attributes, &DataSize, &Probe);
  if (Status == EFI_NOT_FOUND) {
    return EFI_SUCCESS;
  }
  if ((Status != EFI_BUFFER_TOO_SMALL) && EFI_ERROR (Status)) {
    return Status;
  }
  return gRT->SetVariable ((CHAR16 *)Name, (EFI_GUID *)Guid, Attributes, 0, NULL);
}

/**
  Reads the PEM public key held in the raw section of a firmware file.  The
  returned copy is NUL-terminated; the caller frees it.
**/
EFI_STATUS
ReadPublicKey (
  IN RECOVERY_CONTEXT  *Context,
  IN EFI_GUID          *KeyFile,
  OUT CHAR8            **Pem,
  OUT UINTN            *PemLength
  )
{
  NETWORK_CONNECT_PROTOCOL  *NetworkConnect;
  VOID                      *Section;
  UINTN                     SectionSize;
  CHAR8                     *Copy;
  EFI_STATUS                Status;

  *Pem       = NULL;
  *PemLength = 0;

  NetworkConnect = (Context != NULL) ? Context->NetworkConnect : NULL;
  if (NetworkConnect == NULL) {
    Status = gBS->LocateProtocol (&gNetworkConnectProtocolGuid, NULL, (VOID **)&NetworkConnect);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  Section     = NULL;
  SectionSize = 0;
  Status      = NetworkConnect->ReadRawSection (KeyFile, &Section, &SectionSize);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  if ((Section == NULL) || (SectionSize == 0)) {
    if (Section != NULL) {
      FreePool (Section);
    }
    return EFI_NOT_FOUND;
  }

  Copy = (CHAR8 *)AllocateZeroPool (SectionSize + 1);
  if (Copy != NULL) {
    CopyMem (Copy, Section, SectionSize);
  }
  FreePool (Section);
  if (Copy == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  *Pem       = Copy;
  *PemLength = AsciiStrnLenS (Copy, SectionSize);
  return EFI_SUCCESS;
}

/**
  Checks a signed URL of the form "<Base64 signature>|<URL>" with the
  recovery signing key.

  @return A pool copy of the URL when the signature covers it, else NULL.
**/
CHAR8 *
VerifySignedUrl (
  IN RECOVERY_CONTEXT  *Context,
  IN CONST CHAR8       *Text
  )
{
  UINTN       Length;
  UINTN       Bar;
  CONST CHAR8 *Url;
  UINTN       UrlLength;
  UINT8       *Signature;
  UINTN       SignatureLength;
  CHAR8       *Pem;
  UINTN       PemLength;
  CHAR8       *Result;
  EFI_STATUS  Status;

  if (Text == NULL) {
    return NULL;
  }

  Length = AsciiStrnLenS (Text, SIGNED_URL_SCAN_LIMIT);
  for (Bar = 0; Bar < Length; Bar++) {
    if (Text[Bar] == '|') {
      break;
    }
  }
  if (Bar == Length) {
    return NULL;
  }

  Url       = Text + Bar + 1;
  UrlLength = Length - Bar - 1;

  Signature = Base64Decode (Text, Bar, &SignatureLength);
  if (Signature == NULL) {
    return NULL;
  }

  Result = NULL;
  Status = ReadPublicKey (Context, &gRecoverySigningKeyFileGuid, &Pem, &PemLength);
  if (!EFI_ERROR (Status)) {
    Status = VerifyRsaSignature (Url, UrlLength, Signature, SignatureLength, Pem, PemLength, DIGEST_KIND_SHA256);
    FreePool (Pem);
    if (!EFI_ERROR (Status) && (UrlLength > 0)) {
      Result = (CHAR8 *)AllocateZeroPool (UrlLength + 1);
      if (Result != NULL) {
        CopyMem (Result, Url, UrlLength);
      }
    }
  }

  FreePool (Signature);
  return Result;
}

/**
  Builds the default recovery-information URL for a serial tag.
**/
EFI_STATUS
BuildRecoveryInfoUrl (
  IN CONST CHAR8  *SerialTag,
  OUT CHAR8       **Url
  )
{
  UINTN  TagLength;
  UINTN  Size;
  CHAR8  *Text;

  if ((SerialTag == NULL) || (Url == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  TagLength = AsciiStrnLenS (SerialTag, SERIAL_TAG_URL_LIMIT);
  Size      = sizeof (mServiceBaseUrl) + TagLength + sizeof (mServiceQuery) + sizeof (mServiceApiKey);
  Text      = (CHAR8 *)AllocateZeroPool (Size);
  if (Text == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  AsciiStrCpyS (Text, Size, mServiceBaseUrl);
  AsciiStrnCatS (Text, Size, SerialTag, TagLength);
  AsciiStrCatS (Text, Size, mServiceQuery);
  AsciiStrCatS (Text, Size, mServiceApiKey);
  *Url = Text;
  return EFI_SUCCESS;
}

/**
  Chooses the URL of the recovery-information request: a signed override URL
  from "cfmobaseurl" when one is there and verifies, else the default URL.
  The variable is deleted whether or not its URL was accepted.
**/
EFI_STATUS
ChooseRecoveryInfoUrl (
  IN OUT RECOVERY_CONTEXT  *Context,
  OUT CHAR8                **Url
  )
{
  UINTN       Size;
  CHAR8       *Buffer;
  CHAR8       *Accepted;
  EFI_STATUS  Status;

  if ((Context == NULL) || (Url == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *Url     = NULL;
  Accepted = NULL;

  Size = 0;
  if (!EFI_ERROR (ReadOverrideUrlVariable (NULL, &Size))) {
    Buffer = (CHAR8 *)AllocateZeroPool (Size + 1);
    if (Buffer == NULL) {
      DeleteVariableWithItsAttributes (OVERRIDE_URL_VARIABLE_NAME, &gOverrideUrlVariableGuid);
      return EFI_OUT_OF_RESOURCES;
    }
    if (!EFI_ERROR (ReadOverrideUrlVariable (Buffer, &Size))) {
      Accepted = VerifySignedUrl (Context, Buffer);
    }
    FreePool (Buffer);
    //
    // The override URL is for one request: one whose variable stays would
    // be used by every later run, so it is not used at all.
    //
    if (EFI_ERROR (DeleteVariableWithItsAttributes (OVERRIDE_URL_VARIABLE_NAME, &gOverrideUrlVariableGuid)) && (Accepted != NULL)) {
      FreePool (Accepted);
      Accepted = NULL;
    }
  }

  if (Accepted != NULL) {
    Status = EFI_SUCCESS;
  } else if (Context->SourceMode == RECOVERY_SOURCE_SERVICE) {
    Status = BuildRecoveryInfoUrl (Context->SerialTag, &Accepted);
  } else {
    Status = BuildCloudManifestUrl (&Accepted);
  }
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (Context->RequestUrl != NULL) {
    FreePool (Context->RequestUrl);
  }
  Context->RequestUrl = Accepted;
  *Url                = Accepted;
  return EFI_SUCCESS;
}

VOID
ReadRecoveryInfoFields (
  IN JSON_PARSER_PROTOCOL   *Json,
  IN JSON_NODE              Element,
  OUT RECOVERY_INFO_RECORD  *Record
  )
{
  Record->ProductCode       = Json->GetMemberString (Element, "productCode");
  Record->Lob               = Json->GetMemberString (Element, "lob");
  Record->Phid              = Json->GetMemberString (Element, "phid");
  Record->SystemImagePath   = Json->GetMemberString (Element, "systemImagePath");
  Record->BiosId            = Json->GetMemberNode (Element, "biosId");
  Record->ShippedOsLang     = Json->GetMemberNode (Element, "shippedOSLang");
  Record->BaseOs            = Json->GetMemberNode (Element, "baseos");
  Record->Parts             = Json->GetMemberNode (Element, "parts");
  Record->Config            = Json->GetMemberNode (Element, "config");
  Record->IsKestrineCapable = (Json->GetMemberBool (Element, "isKestrineCapable") != 0) ? TRUE : FALSE;
  Record->IsStreamable      = (Json->GetMemberBool (Element, "isStreamable") != 0) ? TRUE : FALSE;
}

/**
  Parses the reply and fills a record from the first element of its
  "netvaneInfo" array.

  @retval EFI_NOT_FOUND  The reply's "status" is present and not "200".
**/
EFI_STATUS
ParseRecoveryInfoReply (
  IN RECOVERY_CONTEXT       *Context,
  IN CONST CHAR8            *Body,
  OUT RECOVERY_INFO_RECORD  **Record
  )
{
  JSON_PARSER_PROTOCOL  *Json;
  JSON_NODE             Document;
  JSON_NODE             Root;
  JSON_NODE             Array;
  JSON_NODE             Element;
  CHAR8                 *StatusText;
  RECOVERY_INFO_RECORD  *Info;

  if ((Body == NULL) || (Record == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *Record = NULL;

  Json = (Context != NULL) ? Context->Json : NULL;
  if ((Json == NULL) &&
      EFI_ERROR (gBS->LocateProtocol (&gJsonParserProtocolGuid, NULL, (VOID **)&Json))) {
    return EFI_SUCCESS;
  }

  Document = Json->Parse (Body);
  Root     = (Document != NULL) ? Json->GetObject (Document) : NULL;
  if (Root == NULL) {
    return EFI_SUCCESS;
  }

  StatusText = Json->GetMemberString (Root, "status");
  if ((StatusText != NULL) && (AsciiStrCmp (StatusText, "200") != 0)) {
    return EFI_NOT_FOUND;
  }

  Array = Json->GetMemberNode (Root, "netvaneInfo");
  if ((Array == NULL) || ((UINT8)Json->GetArrayCount (Array) == 0)) {
    return EFI_SUCCESS;
  }
  Element = Json->GetArrayElement (Array, 0);
  if (Element == NULL) {
    return EFI_SUCCESS;
  }

  Info = (RECOVERY_INFO_RECORD *)AllocateZeroPool (sizeof (RECOVERY_INFO_RECORD));
  if (Info == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  ReadRecoveryInfoFields (Json, Element, Info);
  *Record = Info;
  return EFI_SUCCESS;
}

/**
  Checks the reply's signature text ("{v1}" and the Base64 of an RSA
  signature) against the whole reply body with the service reply key.
**/
EFI_STATUS
VerifyRecoveryInfoReply (
  IN RECOVERY_CONTEXT       *Context,
  IN CONST DOWNLOAD_RESULT  *Reply
  )
{
  CONST CHAR8  *Tag;
  UINTN        Length;
  UINTN        Index;
  UINT8        *Signature;
  UINTN        SignatureLength;
  CHAR8        *Pem;
  UINTN        PemLength;
  EFI_STATUS   Status;

  if ((Reply == NULL) || (Reply->Body == NULL) || (Reply->Signature == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  Length = AsciiStrnLenS (Reply->Signature, MIN (Reply->SignatureLength, (UINTN)REPLY_SIGNATURE_LIMIT));
  Tag    = NULL;
  for (Index = 0; Index + sizeof (REPLY_SIGNATURE_TAG) - 1 <= Length; Index++) {
    if (CompareMem (Reply->Signature + Index, REPLY_SIGNATURE_TAG, sizeof (REPLY_SIGNATURE_TAG) - 1) == 0) {
      Tag = Reply->Signature + Index + sizeof (REPLY_SIGNATURE_TAG) - 1;
      break;
    }
  }
  if (Tag == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  Signature = Base64Decode (Tag, AsciiStrnLenS (Tag, Length - (UINTN)(Tag - Reply->Signature)), &SignatureLength);
  if (Signature == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Status = ReadPublicKey (Context, &gServiceReplyKeyFileGuid, &Pem, &PemLength);
  if (!EFI_ERROR (Status)) {
    //
    // The signature covers the whole body, however long, not only its first
    // 20000 characters: the digests and URLs of code that will run sit
    // anywhere in it.
    //
    Status = VerifyRsaSignature (Reply->Body, Reply->BodyLength, Signature, SignatureLength, Pem, PemLength, DIGEST_KIND_SHA256);
    if (EFI_ERROR (Status)) {
      Status = EFI_INVALID_PARAMETER;
    }
    FreePool (Pem);
  }

  FreePool (Signature);
  return Status;
}
