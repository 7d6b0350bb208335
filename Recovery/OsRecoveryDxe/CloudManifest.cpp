/** @file
  Cloud-manifest source: the recovery files come from a signed XML manifest
  on a cloud server instead of the recovery-information service.  The
  manifest names each file's URL, its place on the image RAM disk and its
  SHA-256, the CA bundle, the launcher and a schema version.

  Only the content of the signed "Object" element is read, and every target
  path must stay inside the disk: no volume names (':') and no "." or ".."
  components.
**/
#include <Library/PrintLib.h>

#include "DownloadSequence.h"
#include "CloudManifest.h"

#ifndef CLOUD_MANIFEST_HOST
#define CLOUD_MANIFEST_HOST  "cloud-fmo.example"
#endif

#define ONE_SECOND            1000000
// Upper bound for the file entries and, separately, for the "ifschema" entries read from one
// manifest.
#define MAX_MANIFEST_FILES    255
// The first manifest has depth 0 and each compatible one adds 1, so at most four replacements are
// followed. An incompatible manifest at depth 4 is refused, which also ends a loop of manifests
// that name each other.
#define MAX_MANIFEST_DEPTH    4

// Once TRUE, ResolveManifestUrl turns plain http into https. BuildCloudRecoveryPlan resets it for
// each run, and it stays set while compatible manifests are followed, so a certificate store in
// the first manifest also affects the next.
BOOLEAN  mCertStoreSeen = FALSE;

STATIC CONST CHAR8  *mSchemes[] = { "http://", "HTTP://", "https://", "HTTPS://" };

STATIC
BOOLEAN
HasScheme (
  IN CONST CHAR8  *Text
  )
{
  UINTN  Index;

  for (Index = 0; Index < ARRAY_SIZE (mSchemes); Index++) {
    if (AsciiStrStr (Text, mSchemes[Index]) != NULL) {
      return TRUE;
    }
  }
  return FALSE;
}

// Builds the address of the manifest for this system from the platform's system id. On success the
// caller frees the text. A missing platform record or an id of 0 fails, because the file name
// depends on it.
EFI_STATUS
BuildCloudManifestUrl (
  OUT CHAR8  **Url
  )
{
  PLATFORM_INFO_PROTOCOL  *PlatformInfo;
  CHAR8                   *Text;
  UINTN                   Size;

  *Url = NULL;
  if (EFI_ERROR (gBS->LocateProtocol (&gPlatformInfoProtocolGuid, NULL, (VOID **)&PlatformInfo)) ||
      (PlatformInfo == NULL) || (PlatformInfo->Info == NULL) || (PlatformInfo->Info->SystemId == 0)) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The sample name with "ffff" reserves four hexadecimal digits, and sizeof adds the terminator.
  // An id of 0x8a3f ends the address in "manifest_cloudfmo_8a3f.xml".
  Size = sizeof ("https://" CLOUD_MANIFEST_HOST "/non_qx/cfmo/releases/latest/manifest_cloudfmo_ffff.xml");
  Text = (CHAR8 *)AllocateZeroPool (Size);
  if (Text == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  AsciiSPrint (Text, Size, "https://%a/non_qx/cfmo/releases/latest/manifest_cloudfmo_%x.xml", CLOUD_MANIFEST_HOST,
               (UINTN)PlatformInfo->Info->SystemId);
  *Url = Text;
  return EFI_SUCCESS;
}

// Turns an address from the manifest into a full one. Resolved must hold MANIFEST_TEXT_SIZE
// characters; a result that would not fit is refused rather than cut.
EFI_STATUS
ResolveManifestUrl (
  IN  CONST CHAR8  *ManifestUrl,
  IN  CONST CHAR8  *Text,
  OUT CHAR8        *Resolved
  )
{
  CHAR8        Joined[MANIFEST_TEXT_SIZE];
  CONST CHAR8  *Slash;
  UINTN        Prefix;

  if ((ManifestUrl == NULL) || (Text == NULL) || (Resolved == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  if (HasScheme (Text)) {
    if (AsciiStrnLenS (Text, MANIFEST_TEXT_SIZE) >= MANIFEST_TEXT_SIZE) {
      return EFI_INVALID_PARAMETER;
    }
    AsciiStrCpyS (Joined, sizeof (Joined), Text);
  } else {
    Slash = NULL;
    for (CONST CHAR8 *At = ManifestUrl; *At != '\0'; At++) {
      if (*At == '/') {
        Slash = At;
      }
    }
    Prefix = (Slash == NULL) ? 0 : (UINTN)(Slash - ManifestUrl);
    if (Prefix + AsciiStrnLenS (Text, MANIFEST_TEXT_SIZE) >= MANIFEST_TEXT_SIZE) {
      return EFI_INVALID_PARAMETER;
    }
    CopyMem (Joined, ManifestUrl, Prefix);
    Joined[Prefix] = '\0';
    AsciiStrCatS (Joined, sizeof (Joined), Text);
  }

  if (mCertStoreSeen && ((AsciiStrStr (Joined, "http:") != NULL) || (AsciiStrStr (Joined, "HTTP:") != NULL))) {
    // The added "s" makes the text one character longer, so the room is checked again.
    if (AsciiStrLen (Joined) + 1 >= MANIFEST_TEXT_SIZE) {
      return EFI_INVALID_PARAMETER;
    }
    AsciiSPrint (Resolved, MANIFEST_TEXT_SIZE, "https:%a", Joined + 5);
  } else {
    AsciiStrCpyS (Resolved, MANIFEST_TEXT_SIZE, Joined);
  }
  return EFI_SUCCESS;
}

EFI_STATUS
SplitUrlPath (
  IN  CONST CHAR8  *Url,
  OUT CHAR8        *Host,
  OUT CHAR8        *Directory,
  OUT CHAR8        *FileName
  )
{
  UINTN  Length;
  UINTN  Index;
  UINTN  First;
  UINTN  Last;

  Length = AsciiStrnLenS (Url, MANIFEST_TEXT_SIZE);
  if (Length >= MANIFEST_TEXT_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  First = Length;
  Last  = Length;
  for (Index = 0; Index < Length; Index++) {
    // The two slashes after the scheme do not count: the first follows ':' and the second follows
    // '/'. Looking one character ahead stays inside the text, because at its end the terminator is
    // read.
    if ((Url[Index] == '/') && ((Index == 0) || ((Url[Index - 1] != ':') && (Url[Index - 1] != '/'))) &&
        (Url[Index + 1] != '/')) {
      if (First == Length) {
        First = Index;
      }
      Last = Index;
    }
  }
  // Without a slash after the host there is no path to split. The outputs have not been touched at
  // this point.
  if (First == Length) {
    return EFI_NOT_FOUND;
  }
  ZeroMem (Host, MANIFEST_TEXT_SIZE);
  ZeroMem (Directory, MANIFEST_TEXT_SIZE);
  ZeroMem (FileName, MANIFEST_TEXT_SIZE);
  CopyMem (Host, Url, First);
  // Directory keeps both its first and its last slash. When the path has only one slash, Directory
  // is just "/".
  CopyMem (Directory, Url + First, Last + 1 - First);
  CopyMem (FileName, Url + Last + 1, Length - Last - 1);
  return EFI_SUCCESS;
}

// Accepts an address with a scheme, or one starting with '/' that ResolveManifestUrl can complete.
// NULL and empty text are refused.
BOOLEAN
IsRemoteUrl (
  IN CONST CHAR8  *Text
  )
{
  return ((Text != NULL) && (Text[0] != '\0') && ((Text[0] == '/') || HasScheme (Text))) ? TRUE : FALSE;
}

/**
  A target path of the manifest: at least two characters, not ending with
  '/', not starting with '.', and staying inside the disk's folder (no ':'
  and no "." or ".." component).  Backslashes count as slashes.
**/
BOOLEAN
IsValidTargetPath (
  IN CONST CHAR8  *Path
  )
{
  UINTN  Length;
  UINTN  Index;
  UINTN  Start;
  UINTN  Part;

  if (Path == NULL) {
    return FALSE;
  }
  Length = AsciiStrnLenS (Path, MANIFEST_TEXT_SIZE);
  if ((Length < 2) || (Length >= MANIFEST_TEXT_SIZE) || (Path[0] == '.') ||
      (Path[Length - 1] == '/') || (Path[Length - 1] == '\\')) {
    return FALSE;
  }
  Start = 0;
  // Runs one step past the last character so that the final component is tested too. In "a/../b"
  // the second component starts at 2 and has the length 2, so the path is refused.
  for (Index = 0; Index <= Length; Index++) {
    if ((Index < Length) && (Path[Index] == ':')) {
      return FALSE;
    }
    if ((Index == Length) || (Path[Index] == '/') || (Path[Index] == '\\')) {
      Part = Index - Start;
      // Only whole components count: "..a" has the length 3 and passes this test.
      if (((Part == 1) && (Path[Start] == '.')) || ((Part == 2) && (Path[Start] == '.') && (Path[Start + 1] == '.'))) {
        return FALSE;
      }
      Start = Index + 1;
    }
  }
  return TRUE;
}

//
// "1.0.0" -> 1, 0, 0 (the hexadecimal digits at 1, 3 and 5 counted from 1);
// "*" -> 0, 0, 0; anything else is refused.
//
BOOLEAN
ParseSchemaVersion (
  IN  CONST CHAR8     *Text,
  OUT SCHEMA_VERSION  *Version
  )
{
  UINTN  Index;
  UINT8  Digits[3];

  if (Text == NULL) {
    return FALSE;
  }
  if (AsciiStrCmp (Text, "*") == 0) {
    Version->Major = Version->Minor = Version->Patch = 0;
    return TRUE;
  }
  // The last digit read is at index 4, so at least five characters are needed.
  if (AsciiStrnLenS (Text, 8) <= 4) {
    return FALSE;
  }
  for (Index = 0; Index < 3; Index++) {
    CHAR8  C = Text[Index * 2];
    if ((C >= '0') && (C <= '9')) {
      Digits[Index] = (UINT8)(C - '0');
    } else if ((C >= 'a') && (C <= 'f')) {
      Digits[Index] = (UINT8)(C - 'a' + 10);
    } else if ((C >= 'A') && (C <= 'F')) {
      Digits[Index] = (UINT8)(C - 'A' + 10);
    } else {
      return FALSE;
    }
  }
  // Version is written only after all three digits have been accepted, so a refused text leaves
  // the caller's value alone.
  Version->Major = Digits[0];
  Version->Minor = Digits[1];
  Version->Patch = Digits[2];
  return TRUE;
}

STATIC
VOID
ShowMessage (
  IN CONST CHAR8  *Text
  )
{
  UINT32  Answer;

  Answer = 0;
  mRecoveryUi->ShowDialog (RECOVERY_UI_DIALOG_MESSAGE, Text, &Answer);
}

// Returns a pool copy that the caller frees, and cuts a longer text at Limit instead of refusing
// it. Callers pass MANIFEST_TEXT_SIZE - 1 so that the copy and its terminator fit the fixed
// buffers used later.
STATIC
CHAR8 *
CopyLimited (
  IN CONST CHAR8  *Text,
  IN UINTN        Limit
  )
{
  UINTN  Length;
  CHAR8  *Copy;

  if (Text == NULL) {
    return NULL;
  }
  Length = AsciiStrnLenS (Text, Limit);
  Copy   = (CHAR8 *)AllocateZeroPool (Length + 1);
  if (Copy != NULL) {
    CopyMem (Copy, Text, Length);
  }
  return Copy;
}

//
// The text of the first element Name at or below Node (a pool copy), or NULL.
//
STATIC
CHAR8 *
ChildText (
  IN XML_PARSER_PROTOCOL  *Xml,
  IN XML_NODE             *Node,
  IN CONST CHAR8          *Name,
  IN UINTN                Limit
  )
{
  XML_NODE  *Found;
  CHAR8     *Text;
  CHAR8     *Copy;

  Found = (Node != NULL) ? FindXmlElement (Xml, Node, Name) : NULL;
  if (Found == NULL) {
    return NULL;
  }
  // The parser owns this string and has its own release call, so a pool copy is handed out, which
  // FreePool can release.
  Text = Xml->GetNodeContent (Found);
  Copy = CopyLimited (Text, Limit);
  if (Text != NULL) {
    Xml->FreeString (Text);
  }
  return Copy;
}

// Zeroing the entry after the frees lets it be filled again or freed twice without harm, which
// ParseCloudManifest needs when a second "certstore" replaces the first.
STATIC
VOID
FreeEntryTexts (
  IN OUT CLOUD_FILE_ENTRY  *Entry
  )
{
  if (Entry->Url != NULL) {
    FreePool (Entry->Url);
  }
  if (Entry->TargetPath != NULL) {
    FreePool (Entry->TargetPath);
  }
  if (Entry->Sha256 != NULL) {
    FreePool (Entry->Sha256);
  }
  ZeroMem (Entry, sizeof (*Entry));
}

// Either argument may be NULL. The manifest pointer is cleared at the end, so
// BuildCloudRecoveryPlan can call this again after a failed check has already freed the manifest.
VOID
FreeCloudManifest (
  IN OUT XML_SIGNATURE_INFO  *Info,
  IN OUT CLOUD_MANIFEST      **Manifest
  )
{
  UINTN  Index;

  if (Info != NULL) {
    // Object points into the parsed document and is not owned by Info, so it is detached before
    // the rest is freed.
    Info->Object = NULL;
    FreeXmlSignatureInfo (Info);
  }
  if ((Manifest == NULL) || (*Manifest == NULL)) {
    return;
  }
  for (Index = 0; Index < (*Manifest)->FileCount; Index++) {
    FreeEntryTexts (&(*Manifest)->Files[Index]);
  }
  if ((*Manifest)->Files != NULL) {
    FreePool ((*Manifest)->Files);
  }
  FreeEntryTexts (&(*Manifest)->CaBundle);
  for (Index = 0; Index < (*Manifest)->IfSchemaCount; Index++) {
    if ((*Manifest)->IfSchema[Index].Text != NULL) {
      FreePool ((*Manifest)->IfSchema[Index].Text);
    }
  }
  if ((*Manifest)->IfSchema != NULL) {
    FreePool ((*Manifest)->IfSchema);
  }
  if ((*Manifest)->Launcher != NULL) {
    FreePool ((*Manifest)->Launcher);
  }
  FreePool (*Manifest);
  *Manifest = NULL;
}

STATIC
BOOLEAN
IsElementNamed (
  IN XML_PARSER_PROTOCOL  *Xml,
  IN XML_NODE             *Node,
  IN CONST CHAR8          *Name
  )
{
  // The node type is tested first because the list of children also holds nodes that are not
  // elements. NameEquals returns 0 for a match.
  return ((Node->Type == XML_NODE_ELEMENT) && (Node->Name != NULL) && (Xml->NameEquals (Node->Name, Name) == 0))
           ? TRUE : FALSE;
}

//
// Reads one "filenode" or "certstore" element.
//
STATIC
EFI_STATUS
ReadFileEntry (
  IN  XML_PARSER_PROTOCOL  *Xml,
  IN  XML_NODE             *Node,
  OUT CLOUD_FILE_ENTRY     *Entry
  )
{
  // Fields that the element lacks stay NULL. They are not refused here but later by CheckEntry.
  ZeroMem (Entry, sizeof (*Entry));
  Entry->Url        = ChildText (Xml, Node->Children, "url", MANIFEST_TEXT_SIZE - 1);
  Entry->TargetPath = ChildText (Xml, Node->Children, "target_path", MANIFEST_TEXT_SIZE - 1);
  Entry->Sha256     = ChildText (Xml, Node->Children, "signature", MANIFEST_TEXT_SIZE - 1);
  return EFI_SUCCESS;
}

// Reads the signed content into a CLOUD_MANIFEST made of pool copies, so nothing in it depends on
// the document freed at the end. The signature itself is not verified here: Info carries its
// fields on to CheckCloudManifest, which must succeed before the manifest is used.
EFI_STATUS
ParseCloudManifest (
  IN  CONST CHAR8         *ManifestUrl,
  IN  CONST CHAR8         *Text,
  IN  UINTN               Length,
  OUT CLOUD_MANIFEST      **Manifest,
  OUT XML_SIGNATURE_INFO  *Info
  )
{
  XML_PARSER_PROTOCOL  *Xml;
  XML_DOCUMENT         Document;
  XML_NODE             *Root;
  XML_NODE             *Content;
  XML_NODE             *Node;
  XML_NODE             *SupportApp;
  CLOUD_MANIFEST       *Result;
  CHAR8                *Value;
  CHAR8                Resolved[MANIFEST_TEXT_SIZE];
  UINTN                Count;
  EFI_STATUS           Status;

  *Manifest = NULL;
  ZeroMem (Info, sizeof (*Info));
  // The parser takes the length as a signed 32-bit number, so a longer text must be refused before
  // the cast.
  if ((Text == NULL) || (Length == 0) || (Length > MAX_INT32)) {
    return EFI_INVALID_PARAMETER;
  }
  Status = LocateXmlParser (&Xml);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Document = Xml->ParseMemory (Text, (INT32)Length);
  Root     = (Document != NULL) ? Xml->GetRootElement (Document) : NULL;
  if (Root == NULL) {
    if (Document != NULL) {
      Xml->FreeDocument (Document);
    }
    return EFI_NOT_FOUND;
  }

  Result = (CLOUD_MANIFEST *)AllocateZeroPool (sizeof (CLOUD_MANIFEST));
  if (Result == NULL) {
    Xml->FreeDocument (Document);
    return EFI_OUT_OF_RESOURCES;
  }

  // When the fields cannot be read or the layout is refused, Content below stays NULL, so the
  // manifest comes back without schema, files or launcher.
  Status = ReadXmlSignatureFields (Xml, Root, Info);
  if (!EFI_ERROR (Status)) {
    Status = CheckXmlSignatureLayout (Xml, Root, Info);
  }
  // Only what the signature covers is read.
  Content = (!EFI_ERROR (Status) && (Info->Object != NULL)) ? Info->Object->Children : NULL;

  //
  // Schema and the compatible manifests it names.
  //
  Node = (Content != NULL) ? FindXmlElement (Xml, Content, "schema") : NULL;
  if (Node != NULL) {
    Result->HasSchema = TRUE;
    Value = Xml->GetAttribute (Node, "minversion");
    // A missing or malformed "minversion" leaves MinValid FALSE, which makes CheckCloudManifest
    // look for a compatible manifest.
    Result->MinValid = ParseSchemaVersion (Value, &Result->MinVersion);
    if (Value != NULL) {
      Xml->FreeString (Value);
    }
    Value = Xml->GetAttribute (Node, "currentversion");
    ParseSchemaVersion (Value, &Result->CurrentVersion);
    if (Value != NULL) {
      Xml->FreeString (Value);
    }
  }
  // The entries are counted first so that one array of the right size can be allocated. The second
  // loop searches in the same way and stops at the same count.
  Count = 0;
  for (Node = (Content != NULL) ? FindXmlElement (Xml, Content, "ifschema") : NULL; Node != NULL && Count < MAX_MANIFEST_FILES;
       Node = (Node->Next != NULL) ? FindXmlElement (Xml, Node->Next, "ifschema") : NULL) {
    Count++;
  }
  if (Count != 0) {
    Result->IfSchema = (SCHEMA_ENTRY *)AllocateZeroPool (Count * sizeof (SCHEMA_ENTRY));
    if (Result->IfSchema == NULL) {
      Status = EFI_OUT_OF_RESOURCES;
      Count  = 0;
    }
  }
  for (Node = (Count != 0) ? FindXmlElement (Xml, Content, "ifschema") : NULL;
       (Node != NULL) && (Result->IfSchemaCount < Count);
       Node = (Node->Next != NULL) ? FindXmlElement (Xml, Node->Next, "ifschema") : NULL) {
    SCHEMA_ENTRY  *Entry = &Result->IfSchema[Result->IfSchemaCount++];
    Value        = Xml->GetAttribute (Node, "clientversion");
    Entry->Valid = ParseSchemaVersion (Value, &Entry->Client);
    if (Value != NULL) {
      Xml->FreeString (Value);
    }
    Value       = Xml->GetNodeContent (Node);
    Entry->Text = CopyLimited (Value, MANIFEST_TEXT_SIZE - 1);
    if (Value != NULL) {
      Xml->FreeString (Value);
    }
  }

  //
  // Files: every "filenode" and "certstore" with a "url"; the last
  // "certstore" is also the CA bundle.  A certificate store switches the
  // files' plain http to https, whatever the order of the elements.
  //
  SupportApp = (Content != NULL) ? FindXmlElement (Xml, Content, "supportapp") : NULL;
  Count      = 0;
  for (Node = (SupportApp != NULL) ? SupportApp->Children : NULL; Node != NULL; Node = Node->Next) {
    if (IsElementNamed (Xml, Node, "certstore")) {
      // Set in the counting pass, before the second pass resolves the first address. A "certstore"
      // at the end of the list therefore still switches the files before it to https.
      mCertStoreSeen = TRUE;
    }
    if ((IsElementNamed (Xml, Node, "filenode") || IsElementNamed (Xml, Node, "certstore")) &&
        (FindXmlElement (Xml, Node->Children, "url") != NULL) && (Count < MAX_MANIFEST_FILES)) {
      Count++;
    }
  }
  if (Count != 0) {
    Result->Files = (CLOUD_FILE_ENTRY *)AllocateZeroPool (Count * sizeof (CLOUD_FILE_ENTRY));
    if (Result->Files == NULL) {
      Status = EFI_OUT_OF_RESOURCES;
      Count  = 0;
    }
  }
  // Applies the same conditions as the counting loop, and FileCount < Count keeps it inside the
  // array.
  for (Node = (Count != 0) ? SupportApp->Children : NULL; (Node != NULL) && (Result->FileCount < Count); Node = Node->Next) {
    BOOLEAN  CertStore = IsElementNamed (Xml, Node, "certstore");
    if (!CertStore && !IsElementNamed (Xml, Node, "filenode")) {
      continue;
    }
    if (FindXmlElement (Xml, Node->Children, "url") == NULL) {
      continue;
    }
    CLOUD_FILE_ENTRY  *Entry = &Result->Files[Result->FileCount++];
    ReadFileEntry (Xml, Node, Entry);
    if (CertStore) {
      // Drops the texts of an earlier "certstore", so the last one wins and nothing leaks.
      FreeEntryTexts (&Result->CaBundle);
      ReadFileEntry (Xml, Node, &Result->CaBundle);
      Result->HasCaBundle = TRUE;
    }
    // Only the entry in Files gets its full address here. The CA bundle keeps the text of the
    // manifest, and FetchManifestCaBundle resolves it.
    if ((Entry->Url != NULL) && !EFI_ERROR (ResolveManifestUrl (ManifestUrl, Entry->Url, Resolved))) {
      FreePool (Entry->Url);
      Entry->Url = CopyLimited (Resolved, MANIFEST_TEXT_SIZE - 1);
    }
    Entry->UrlLength = (Entry->Url != NULL) ? (UINT32)AsciiStrLen (Entry->Url) : 0;
  }

  Result->Launcher = (Content != NULL) ? ChildText (Xml, Content, "launcher", MANIFEST_TEXT_SIZE - 1) : NULL;

  // The object lies in the document that is freed next, so the pointer must not outlive it.
  Info->Object = NULL;
  Xml->FreeDocument (Document);
  *Manifest = Result;
  return Status;
}

// Gate for the later steps: after it passes, address, target path and hash are not NULL, so
// BuildCloudPlan can measure and copy them without further tests.
STATIC
EFI_STATUS
CheckEntry (
  IN CLOUD_FILE_ENTRY  *Entry
  )
{
  return (IsRemoteUrl (Entry->Url) && IsValidTargetPath (Entry->TargetPath) && (Entry->Sha256 != NULL))
           ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

/**
  Downloads the CA bundle named by the manifest to the scratch disk, checks
  it and holds it for the image RAM disk.
**/
STATIC
EFI_STATUS
FetchManifestCaBundle (
  IN RECOVERY_CONTEXT  *Context,
  IN CONST CHAR8       *ManifestUrl,
  IN CLOUD_FILE_ENTRY  *Entry
  )
{
  CHAR8       Resolved[MANIFEST_TEXT_SIZE];
  CHAR8       Host[MANIFEST_TEXT_SIZE];
  CHAR8       Directory[MANIFEST_TEXT_SIZE];
  CHAR8       FileName[MANIFEST_TEXT_SIZE];
  CHAR8       Target[MANIFEST_TEXT_SIZE + 8];
  EFI_STATUS  Status;

  Status = ResolveManifestUrl (ManifestUrl, Entry->Url, Resolved);
  if (!EFI_ERROR (Status)) {
    Status = SplitUrlPath (Resolved, Host, Directory, FileName);
  }
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // A certificate store under another file name is not fetched here, but its entry in Files is
  // still planned like any other file.
  if (AsciiStrCmp (FileName, "cacert.pem") != 0) {
    return EFI_SUCCESS;
  }
  // The path is prefixed with the disk's media id: id 3 and "certs/cacert.pem" give
  // "3:\certs/cacert.pem". The eight extra characters of Target leave room for this prefix.
  AsciiSPrint (Target, sizeof (Target), "%d:\\%a", (UINTN)Context->ScratchDisk.MediaId, Entry->TargetPath);
  // The folders must exist before the download can create its file in them.
  Status = CreateParentDirectories (Context->ScratchDisk.Handle, Entry->TargetPath);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = DownloadFileWithRetry (Resolved, FileName, Target, 0);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Context->Ui->ShowStatus ("Verifying file signature");
  // The hash is checked before the bundle is held, so a file that does not match the signed
  // manifest goes no further.
  Status = VerifyFileSha256 (Target, Entry->Sha256);
  if (EFI_ERROR (Status)) {
    ShowMessage ("Failed to verify file.");
    return Status;
  }
  Context->Ui->ShowStatus ("File signature verified");
  mCertStoreSeen = TRUE;
  Status = HoldCaBundleFile (Context->ScratchDisk.Handle, Entry->TargetPath, NULL);
  if (EFI_ERROR (Status)) {
    ShowMessage ("Failed to verify file.");
  }
  return Status;
}

// Declared ahead because the two functions call each other: CheckCloudManifest loads a compatible
// manifest through LoadManifest, which checks it in turn.
STATIC
EFI_STATUS
LoadManifest (
  IN OUT RECOVERY_CONTEXT   *Context,
  IN     CONST CHAR8        *ManifestUrl,
  IN     CONST CHAR8        *Text,
  IN     UINTN              Length,
  IN     UINTN              Depth,
  OUT    CLOUD_MANIFEST     **Manifest
  );

/**
  Checks a parsed manifest: its signature, schema, launcher, CA bundle and
  file entries.  An incompatible schema is replaced by the compatible
  manifest it names (returned in Manifest).
**/
EFI_STATUS
CheckCloudManifest (
  IN OUT RECOVERY_CONTEXT    *Context,
  IN     CONST CHAR8         *ManifestUrl,
  IN     CONST CHAR8         *Text,
  IN     UINTN               Length,
  IN     UINTN               Depth,
  IN OUT CLOUD_MANIFEST      **Manifest,
  IN OUT XML_SIGNATURE_INFO  *Info
  )
{
  XML_PARSER_PROTOCOL  *Xml;
  CLOUD_MANIFEST       *Current;
  SCHEMA_ENTRY         *Compatible;
  CHAR8                Resolved[MANIFEST_TEXT_SIZE];
  UINTN                Index;
  EFI_STATUS           Status;

  Current = *Manifest;
  Status  = LocateXmlParser (&Xml);
  if (!EFI_ERROR (Status)) {
    // Comes before any use of the content, so no address or path is followed from a manifest whose
    // signature fails. It works on the raw text, which is why Text and Length are passed along
    // with the parsed form.
    Status = VerifyXmlSignature (Xml, Text, Length, Info);
  }
  if (EFI_ERROR (Status) || (Current == NULL)) {
    ShowMessage ("Failed to verify URL.");
    FreeCloudManifest (Info, Manifest);
    return EFI_ERROR (Status) ? Status : EFI_INVALID_PARAMETER;
  }
  Context->Ui->ShowStatus ("Signature verified");

  if (Current->HasSchema) {
    Context->Ui->ShowStatus ("Checking cloud FMO Schema version");
    // Versions 0.x.y, "*" and exactly 1.0.0 are compatible. A minimum of 1.1.0 is not, and leads
    // to the search below.
    if (Current->MinValid && ((Current->MinVersion.Major == 0) ||
        ((Current->MinVersion.Major == 1) && (Current->MinVersion.Minor == 0) && (Current->MinVersion.Patch == 0)))) {
      Context->Ui->ShowStatus ("Cloud FMO Schema compatible. Continuing file download.");
    } else {
      // Takes the first entry whose client version is 0.0.0, 1.0.0 or "*". Its text is the address
      // of the manifest to use instead.
      Compatible = NULL;
      for (Index = 0; Index < Current->IfSchemaCount; Index++) {
        SCHEMA_VERSION  *V = &Current->IfSchema[Index].Client;
        if (Current->IfSchema[Index].Valid && (Current->IfSchema[Index].Text != NULL) && (V->Minor == 0) &&
            (V->Patch == 0) && (V->Major <= 1)) {
          Compatible = &Current->IfSchema[Index];
          break;
        }
      }
      if ((Compatible == NULL) || (Depth >= MAX_MANIFEST_DEPTH) ||
          EFI_ERROR (ResolveManifestUrl (ManifestUrl, Compatible->Text, Resolved))) {
        ShowMessage ("Compatible cloud FMO not found");
        RestoreSelectedVolume (NULL);
        FreeCloudManifest (Info, Manifest);
        return EFI_INVALID_PARAMETER;
      }
      Context->Ui->ShowStatus ("Downloading compatible cloud FMO version");
      // Resolved is a local copy, so the address survives freeing the manifest that named it. The
      // new manifest then passes through its own download, signature check and schema check.
      FreeCloudManifest (Info, Manifest);
      return LoadManifest (Context, Resolved, NULL, 0, Depth + 1, Manifest);
    }
  }

  if (Current->Launcher != NULL) {
    ConvertSlashesToBackslashes (Current->Launcher);
  }

  if (Current->HasCaBundle) {
    // Checked before the fetch, which uses the target path and the hash without testing them for
    // NULL.
    if (EFI_ERROR (CheckEntry (&Current->CaBundle))) {
      ShowMessage ("Invalid file content");
      FreeCloudManifest (Info, Manifest);
      return EFI_INVALID_PARAMETER;
    }
    Status = FetchManifestCaBundle (Context, ManifestUrl, &Current->CaBundle);
    if (EFI_ERROR (Status)) {
      FreeCloudManifest (Info, Manifest);
      return Status;
    }
  }

  // One bad entry refuses the whole manifest, so no plan is built from part of the list.
  for (Index = 0; Index < Current->FileCount; Index++) {
    if (EFI_ERROR (CheckEntry (&Current->Files[Index]))) {
      ShowMessage ("Invalid file content");
      FreeCloudManifest (Info, Manifest);
      return EFI_INVALID_PARAMETER;
    }
  }
  // Only the signature data is released. The checked manifest stays with the caller.
  FreeCloudManifest (Info, NULL);
  return EFI_SUCCESS;
}

/**
  Downloads (when Text is NULL), parses and checks a manifest.
**/
STATIC
EFI_STATUS
LoadManifest (
  IN OUT RECOVERY_CONTEXT   *Context,
  IN     CONST CHAR8        *ManifestUrl,
  IN     CONST CHAR8        *Text,
  IN     UINTN              Length,
  IN     UINTN              Depth,
  OUT    CLOUD_MANIFEST     **Manifest
  )
{
  DOWNLOAD_RESULT     Reply;
  XML_SIGNATURE_INFO  Info;
  EFI_STATUS          Status;

  *Manifest = NULL;
  if (Text == NULL) {
    // With Text given, as for the first manifest, nothing is downloaded. A compatible manifest
    // arrives with NULL and is fetched here from its own address.
    ZeroMem (&Reply, sizeof (Reply));
    Status = DownloadToMemoryWithRetry (ManifestUrl, &Reply);
    if (EFI_ERROR (Status) || (Reply.BodyLength == 0) || (Reply.Body == NULL) || (Reply.Body[0] == '\0')) {
      return EFI_INVALID_PARAMETER;
    }
    Text   = Reply.Body;
    Length = Reply.BodyLength;
  }
  ParseCloudManifest (ManifestUrl, Text, Length, Manifest, &Info);
  return CheckCloudManifest (Context, ManifestUrl, Text, Length, Depth, Manifest, &Info);
}

// Turns the checked entries into download items in the order of the manifest, and puts the
// launcher path into the context for LoadFromImageDisk. It relies on CheckCloudManifest having
// passed.
EFI_STATUS
BuildCloudPlan (
  IN OUT RECOVERY_CONTEXT  *Context,
  IN     CLOUD_MANIFEST    *Manifest,
  OUT    PLAN_NODE         **Plan
  )
{
  PLAN_NODE      **Tail;
  PLAN_NODE      *Node;
  DOWNLOAD_ITEM  *Item;
  CHAR8          Host[MANIFEST_TEXT_SIZE];
  CHAR8          Directory[MANIFEST_TEXT_SIZE];
  CHAR8          FileName[MANIFEST_TEXT_SIZE];
  UINTN          Index;

  *Plan = NULL;
  if (Manifest->FileCount == 0) {
    return EFI_NOT_FOUND;
  }
  // Tail points at the link to fill next, first the plan itself and then each node's Next, so
  // nodes are appended without a special case for the first.
  Tail = Plan;
  for (Index = 0; (Index < Manifest->FileCount) && (Index < MAX_MANIFEST_FILES); Index++) {
    CLOUD_FILE_ENTRY  *Entry = &Manifest->Files[Index];
    // An address that ends in a slash has no file name to store and is refused. The target path
    // must leave room for its terminator in DOWNLOAD_PATH_SIZE.
    if (EFI_ERROR (SplitUrlPath (Entry->Url, Host, Directory, FileName)) || (FileName[0] == '\0') ||
        (AsciiStrLen (Entry->TargetPath) >= DOWNLOAD_PATH_SIZE)) {
      FreeDownloadPlan (Plan);
      return EFI_INVALID_PARAMETER;
    }
    Item = (DOWNLOAD_ITEM *)AllocateZeroPool (sizeof (DOWNLOAD_ITEM));
    Node = (PLAN_NODE *)AllocateZeroPool (sizeof (PLAN_NODE));
    if ((Item == NULL) || (Node == NULL)) {
      if (Item != NULL) {
        FreePool (Item);
      }
      if (Node != NULL) {
        FreePool (Node);
      }
      FreeDownloadPlan (Plan);
      return EFI_OUT_OF_RESOURCES;
    }
    // The node joins the plan before its texts are allocated, so when one of them fails
    // FreeDownloadPlan reaches the half-filled item as well.
    Node->Item = Item;
    *Tail      = Node;
    Tail       = &Node->Next;
    Item->Url        = CopyLimited (Entry->Url, MANIFEST_TEXT_SIZE - 1);
    Item->Sha256     = CopyLimited (Entry->Sha256, MANIFEST_TEXT_SIZE - 1);
    Item->FileName   = CopyLimited (FileName, 128);
    Item->TargetPath = (CHAR8 *)AllocateZeroPool (DOWNLOAD_PATH_SIZE);
    if ((Item->Url == NULL) || (Item->Sha256 == NULL) || (Item->FileName == NULL) || (Item->TargetPath == NULL)) {
      FreeDownloadPlan (Plan);
      return EFI_OUT_OF_RESOURCES;
    }
    AsciiStrCpyS (Item->TargetPath, DOWNLOAD_PATH_SIZE, Entry->TargetPath);
    Item->FileType = GetFileTypeFromName (Item->FileName);
    // The manifest entries carry no size, so there is none to pass on.
    Item->Size     = 0;
    Item->Flag     = 1;
  }
  // Without a "launcher" element the boot path in the context is left as it was.
  if (Manifest->Launcher != NULL) {
    AsciiStrnCpyS (Context->BootPath, sizeof (Context->BootPath), Manifest->Launcher, sizeof (Context->BootPath) - 1);
  }
  return EFI_SUCCESS;
}

// Entry for the cloud source: Reply holds the manifest already downloaded from
// Context->RequestUrl. It is loaded and checked, turned into a plan, and freed again, since the
// plan has its own copies of the texts.
EFI_STATUS
BuildCloudRecoveryPlan (
  IN OUT RECOVERY_CONTEXT   *Context,
  IN CONST DOWNLOAD_RESULT  *Reply,
  OUT PLAN_NODE             **Plan
  )
{
  CLOUD_MANIFEST  *Manifest;
  EFI_STATUS      Status;

  *Plan          = NULL;
  // Must be reset before loading, or a certificate store seen in an earlier run would switch this
  // run's addresses to https.
  mCertStoreSeen = FALSE;
  Status = LoadManifest (Context, Context->RequestUrl, Reply->Body, Reply->BodyLength, 0, &Manifest);
  if (!EFI_ERROR (Status)) {
    Status = BuildCloudPlan (Context, Manifest, Plan);
  }
  // Also right after a failure: LoadManifest sets Manifest to NULL first, and the checks clear it
  // when they free it.
  FreeCloudManifest (NULL, &Manifest);
  return Status;
}
