/** @file
  The configuration package: downloaded to the scratch RAM disk, checked and
  unpacked there; "sys_config.xml" names the settings file and the
  certificate store with their SHA-256 digests; the settings file
  "sys_settings_fmo.xml" carries an XML signature and the settings (firmware
  version window, launcher, certificate store, exclusion lists) in groups for
  every machine ("any") and for one system id.
**/
#include <Library/FirmwareSupportLib.h>

#include "OsRecoveryConfig.h"

#define FILE_SYSTEM_INFO_FIRST_SIZE  1064
#define SCRATCH_PATH_MAX             512

RECOVERY_SETTINGS  *mRecoverySettings  = NULL;
CHAR8              *mSettingsFilePath  = NULL;
CHAR8              *mSettingsFileSha256 = NULL;
CHAR8              *mCertStorePath     = NULL;
CHAR8              *mCertStoreSha256   = NULL;

//
// Setting names, in the order they are tried: a setting is stored under the
// first key that its name contains.
//
typedef struct {
  CONST CHAR8  *Key;
  UINTN        Field;            // offset in RECOVERY_SETTINGS
  CONST CHAR8  *BracketWord;     // the word its value must start with, or NULL
} SETTING_KEY;

STATIC CONST SETTING_KEY  mSettingKeys[] = {
  { "netvane.minversion",                      OFFSET_OF (RECOVERY_SETTINGS, MinVersion),       NULL     },
  { "netvane.maxversion",                      OFFSET_OF (RECOVERY_SETTINGS, MaxVersion),       NULL     },
  { "fmo.launcher",                            OFFSET_OF (RECOVERY_SETTINGS, LauncherPath),     "fmo"    },
  { "netvane.certstore",                       OFFSET_OF (RECOVERY_SETTINGS, CertStorePath),    "config" },
  { "fmo.netvane.osbaseos.subsystem.excluded", OFFSET_OF (RECOVERY_SETTINGS, BaseOsExclusions), NULL     },
  { "fmo.drivers.excluded",                    OFFSET_OF (RECOVERY_SETTINGS, DriverExclusions), NULL     },
  { "fmo.netvane.osconfig.subsystem.excluded", OFFSET_OF (RECOVERY_SETTINGS, ConfigExclusions), NULL     },
};

STATIC
CHAR8 *
CopyString (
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

STATIC
VOID
FreeText (
  IN OUT CHAR8  **Text
  )
{
  if (*Text != NULL) {
    FreePool (*Text);
    *Text = NULL;
  }
}

/**
  A decimal number: leading blanks and zeros skipped, digits up to the first
  other character.
**/
UINT64
ReadDecimalNumber (
  IN CONST CHAR8  *Text
  )
{
  UINT64  Value;

  Value = 0;
  if (Text == NULL) {
    return 0;
  }
  while ((*Text == ' ') || (*Text == '\t')) {
    Text++;
  }
  for ( ; (*Text >= '0') && (*Text <= '9'); Text++) {
    Value = Value * 10 + (UINT64)(*Text - '0');
  }
  return Value;
}

/**
  Checks the SHA-256 of a buffer against 64 hexadecimal digits.
**/
EFI_STATUS
VerifyBufferSha256 (
  IN CONST VOID   *Data,
  IN UINTN        Size,
  IN CONST CHAR8  *HexDigest
  )
{
  UINT8    Expected[SHA256_DIGEST_SIZE];
  UINT8    Digest[SHA256_DIGEST_SIZE];
  VOID     *Sha;
  BOOLEAN  Ok;

  if ((Data == NULL) || (HexDigest == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!ReadSha256Hex (HexDigest, Expected)) {
    return EFI_NOT_FOUND;
  }
  Sha = Sha256Start ();
  if (Sha == NULL) {
    return EFI_NOT_FOUND;
  }
  Ok = Sha256Add (Sha, Data, Size) && Sha256Finish (Sha, Digest);
  Sha256Free (Sha);
  return (Ok && (CompareMem (Digest, Expected, SHA256_DIGEST_SIZE) == 0)) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

/**
  Reads a file of the scratch disk (the volume must be labelled
  "CALSIZERAM") into a pool buffer with a terminator.
**/
EFI_STATUS
ReadScratchFile (
  IN RAM_DISK_REQUEST  *Scratch,
  IN CONST CHAR8       *Path,
  OUT CHAR8            **Text,
  OUT UINTN            *Size
  )
{
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL  *Fs;
  EFI_FILE_PROTOCOL                *Root;
  EFI_FILE_PROTOCOL                *File;
  EFI_FILE_SYSTEM_INFO             *FsInfo;
  EFI_FILE_INFO                    *FileInfo;
  UINTN                            InfoSize;
  CHAR16                           *WidePath;
  UINTN                            Length;
  UINTN                            Index;
  UINT64                           FileSize;
  UINTN                            Done;
  UINTN                            Chunk;
  CHAR8                            *Buffer;
  EFI_STATUS                       Status;

  if ((Scratch == NULL) || (Path == NULL) || (Text == NULL) || (Size == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *Text = NULL;
  *Size = 0;
  if (Scratch->Handle == NULL) {
    return EFI_NOT_FOUND;
  }
  Length = AsciiStrnLenS (Path, SCRATCH_PATH_MAX + 1);
  if ((Length == 0) || (Length > SCRATCH_PATH_MAX)) {
    return EFI_INVALID_PARAMETER;
  }

  Status = gBS->HandleProtocol (Scratch->Handle, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&Fs);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = Fs->OpenVolume (Fs, &Root);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  //
  // The volume must be the scratch disk.
  //
  InfoSize = FILE_SYSTEM_INFO_FIRST_SIZE;
  FsInfo   = (EFI_FILE_SYSTEM_INFO *)AllocateZeroPool (InfoSize + sizeof (CHAR16));
  if (FsInfo == NULL) {
    Root->Close (Root);
    return EFI_OUT_OF_RESOURCES;
  }
  Status = Root->GetInfo (Root, &gEfiFileSystemInfoGuid, &InfoSize, FsInfo);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    FreePool (FsInfo);
    FsInfo = (EFI_FILE_SYSTEM_INFO *)AllocateZeroPool (InfoSize + sizeof (CHAR16));
    Status = (FsInfo == NULL) ? EFI_OUT_OF_RESOURCES : Root->GetInfo (Root, &gEfiFileSystemInfoGuid, &InfoSize, FsInfo);
  }
  if (!EFI_ERROR (Status)) {
    CONST CHAR8  *Label = SCRATCH_DISK_LABEL;
    UINTN        Chars  = (InfoSize > SIZE_OF_EFI_FILE_SYSTEM_INFO) ? (InfoSize - SIZE_OF_EFI_FILE_SYSTEM_INFO) / sizeof (CHAR16) : 0;
    for (Index = 0; Index < Chars; Index++) {
      if (FsInfo->VolumeLabel[Index] != (CHAR16)(UINT8)Label[Index]) {
        break;
      }
      if (Label[Index] == '\0') {
        break;
      }
    }
    if ((Index >= Chars) || (Label[Index] != '\0') || (FsInfo->VolumeLabel[Index] != 0)) {
      Status = EFI_NOT_FOUND;
    }
  }
  if (FsInfo != NULL) {
    FreePool (FsInfo);
  }
  if (EFI_ERROR (Status)) {
    Root->Close (Root);
    return Status;
  }

  WidePath = (CHAR16 *)AllocateZeroPool ((Length + 1) * sizeof (CHAR16));
  if (WidePath == NULL) {
    Root->Close (Root);
    return EFI_OUT_OF_RESOURCES;
  }
  for (Index = 0; Index < Length; Index++) {
    WidePath[Index] = (Path[Index] == '/') ? u'\\' : (CHAR16)(UINT8)Path[Index];
  }
  Status = Root->Open (Root, &File, WidePath, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  FreePool (WidePath);
  Root->Close (Root);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  InfoSize = 0;
  FileInfo = NULL;
  Status   = File->GetInfo (File, &gEfiFileInfoGuid, &InfoSize, NULL);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    FileInfo = (EFI_FILE_INFO *)AllocateZeroPool (InfoSize);
    Status   = (FileInfo == NULL) ? EFI_OUT_OF_RESOURCES : File->GetInfo (File, &gEfiFileInfoGuid, &InfoSize, FileInfo);
  } else if (!EFI_ERROR (Status)) {
    Status = EFI_DEVICE_ERROR;
  }
  FileSize = 0;
  if (!EFI_ERROR (Status)) {
    FileSize = FileInfo->FileSize;
    if ((FileInfo->Attribute & EFI_FILE_DIRECTORY) != 0) {
      Status = EFI_NOT_FOUND;
    } else if (FileSize >= MAX_UINTN) {
      Status = EFI_OUT_OF_RESOURCES;
    }
  }
  if (FileInfo != NULL) {
    FreePool (FileInfo);
  }
  if (EFI_ERROR (Status)) {
    File->Close (File);
    return Status;
  }

  Buffer = (CHAR8 *)AllocatePool ((UINTN)FileSize + 1);
  if (Buffer == NULL) {
    File->Close (File);
    return EFI_OUT_OF_RESOURCES;
  }
  for (Done = 0; Done < (UINTN)FileSize; Done += Chunk) {
    Chunk  = (UINTN)FileSize - Done;
    Status = File->Read (File, &Chunk, Buffer + Done);
    if (EFI_ERROR (Status) || (Chunk == 0)) {
      Status = EFI_ERROR (Status) ? Status : EFI_DEVICE_ERROR;
      break;
    }
  }
  File->Close (File);
  if (EFI_ERROR (Status)) {
    FreePool (Buffer);
    return Status;
  }
  Buffer[FileSize] = '\0';
  *Text = Buffer;
  *Size = (UINTN)FileSize;
  return EFI_SUCCESS;
}

/**
  Reads "sys_config.xml": each child of its "supportapp" element may hold a
  "url" and a "signature" (SHA-256 in hexadecimal); a url that contains
  "sys_settings_fmo.xml" names the settings file, otherwise one that
  contains "certstore" the certificate store.
**/
EFI_STATUS
ReadSysConfig (
  IN CONST CHAR8  *Text,
  IN UINTN        Length
  )
{
  XML_PARSER_PROTOCOL  *Xml;
  XML_DOCUMENT         Document;
  XML_NODE             *Root;
  XML_NODE             *App;
  XML_NODE             *Child;
  XML_NODE             *Url;
  XML_NODE             *Signature;
  CHAR8                *UrlText;
  CHAR8                *SignatureText;
  CHAR8                **Path;
  CHAR8                **Digest;
  EFI_STATUS           Status;

  if ((Text == NULL) || (Length == 0) || (Length > MAX_INT32)) {
    return EFI_INVALID_PARAMETER;
  }
  Status = LocateXmlParser (&Xml);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  FreeText (&mSettingsFilePath);
  FreeText (&mSettingsFileSha256);
  FreeText (&mCertStorePath);
  FreeText (&mCertStoreSha256);

  Document = Xml->ParseMemory (Text, (INT32)Length);
  if (Document == NULL) {
    return EFI_NOT_FOUND;
  }
  Root = Xml->GetRootElement (Document);
  App  = (Root != NULL) ? FindXmlElement (Xml, Root, "supportapp") : NULL;
  if (App == NULL) {
    Xml->FreeDocument (Document);
    return EFI_NOT_FOUND;
  }

  Status = EFI_SUCCESS;
  for (Child = App->Children; (Child != NULL) && !EFI_ERROR (Status); Child = Child->Next) {
    if (Child->Type != XML_NODE_ELEMENT) {
      continue;
    }
    Url = FindXmlElement (Xml, Child->Children, "url");
    if (Url == NULL) {
      continue;
    }
    Signature     = FindXmlElement (Xml, Child->Children, "signature");
    UrlText       = Xml->GetNodeContent (Url);
    SignatureText = (Signature != NULL) ? Xml->GetNodeContent (Signature) : NULL;
    Path          = NULL;
    Digest        = NULL;
    if (UrlText != NULL) {
      if (AsciiStrStr (UrlText, SETTINGS_FILE_NAME) != NULL) {
        Path   = &mSettingsFilePath;
        Digest = &mSettingsFileSha256;
      } else if (AsciiStrStr (UrlText, "certstore") != NULL) {
        Path   = &mCertStorePath;
        Digest = &mCertStoreSha256;
      }
    }
    if ((Path != NULL) && (*Path == NULL)) {
      *Path   = CopyString (UrlText, 0);
      *Digest = CopyString ((SignatureText != NULL) ? SignatureText : "", 0);
      if ((*Path == NULL) || (*Digest == NULL)) {
        Status = EFI_OUT_OF_RESOURCES;
      }
    }
    if (UrlText != NULL) {
      Xml->FreeString (UrlText);
    }
    if (SignatureText != NULL) {
      Xml->FreeString (SignatureText);
    }
  }
  Xml->FreeDocument (Document);
  return Status;
}

/**
  Downloads the configuration package to the scratch disk, checks its
  SHA-256, unpacks it into the disk's root, reads "sys_config.xml" and
  returns the settings file after checking the SHA-256 that
  "sys_config.xml" gives for it over the very bytes returned.
**/
EFI_STATUS
FetchConfigurationPackage (
  IN RECOVERY_CONTEXT  *Context,
  IN DOWNLOAD_ITEM     *Package,
  OUT CHAR8            **Text,
  OUT UINTN            *Size
  )
{
  ARCHIVE_EXTRACT_PROTOCOL  *Archive;
  RECOVERY_UI_PROTOCOL      *Ui;
  CHAR8                     *Config;
  UINTN                     ConfigSize;
  CHAR8                     *Settings;
  UINTN                     SettingsSize;
  UINT32                    Answer;
  EFI_STATUS                Status;

  if ((Context == NULL) || (Package == NULL) || (Text == NULL) || (Size == NULL) || (Package->Url == NULL) ||
      (Package->TargetPath == NULL) || (Package->ExtractionDirectory == NULL) || (Package->Sha256 == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *Text = NULL;
  *Size = 0;

  Status = DownloadFileWithRetry (Package->Url, Package->FileName, Package->TargetPath, Package->Flag);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Archive = (ARCHIVE_EXTRACT_PROTOCOL *)Context->ArchiveExtract;
  if ((Archive == NULL) &&
      EFI_ERROR (gBS->LocateProtocol (&gArchiveExtractProtocolGuid, NULL, (VOID **)&Archive))) {
    return EFI_NOT_FOUND;
  }

  Status = VerifyFileSha256 (Package->TargetPath, Package->Sha256);
  if (EFI_ERROR (Status)) {
    Ui = Context->Ui;
    if ((Ui == NULL) && !EFI_ERROR (LocateRecoveryUi ())) {
      Ui = mRecoveryUi;
    }
    if (Ui != NULL) {
      Answer = 0;
      Ui->ShowDialog (RECOVERY_UI_DIALOG_MESSAGE, "Failed to verify file.", &Answer);
    }
    gBS->Stall (2000000);
    return Status;
  }

  Status = Archive->Extract (Archive, Package->ExtractionDirectory, Package->TargetPath);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = ReadScratchFile (&Context->ScratchDisk, SYS_CONFIG_FILE_NAME, &Config, &ConfigSize);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = ReadSysConfig (Config, ConfigSize);
  FreePool (Config);
  if (EFI_ERROR (Status) || (mSettingsFilePath == NULL)) {
    return EFI_NOT_FOUND;
  }

  //
  // The digest is checked over the bytes that are used, as read from the
  // scratch disk.
  //
  Status = ReadScratchFile (&Context->ScratchDisk, mSettingsFilePath, &Settings, &SettingsSize);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  if (EFI_ERROR (VerifyBufferSha256 (Settings, SettingsSize, mSettingsFileSha256))) {
    FreePool (Settings);
    return EFI_NOT_FOUND;
  }
  *Text = Settings;
  *Size = SettingsSize;
  return EFI_SUCCESS;
}

/**
  The text between the first '[' of Value and the first ']' after it must
  be Word exactly.
**/
EFI_STATUS
CheckBracketPrefix (
  IN CONST CHAR8  *Value,
  IN CONST CHAR8  *Word
  )
{
  CONST CHAR8  *Open;
  CONST CHAR8  *Close;
  UINTN        Length;

  if ((Value == NULL) || (Word == NULL)) {
    return EFI_NOT_FOUND;
  }
  for (Open = Value; (*Open != '\0') && (*Open != '['); Open++) {
  }
  if (*Open == '\0') {
    return EFI_NOT_FOUND;
  }
  for (Close = Open + 1; (*Close != '\0') && (*Close != ']'); Close++) {
  }
  if (*Close == '\0') {
    return EFI_NOT_FOUND;
  }
  Length = (UINTN)(Close - Open - 1);
  if ((Length != AsciiStrLen (Word)) || (CompareMem (Open + 1, Word, Length) != 0)) {
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

/**
  Reads the settings of one group: its first "setting" element (searched
  from the group onwards) and that element's following siblings.
**/
EFI_STATUS
ReadSettingGroup (
  IN XML_PARSER_PROTOCOL    *Xml,
  IN XML_NODE               *Group,
  IN OUT RECOVERY_SETTINGS  *Settings
  )
{
  XML_NODE     *Node;
  CHAR8        *Name;
  CHAR8        *Value;
  CONST CHAR8  *Stored;
  CHAR8        **Field;
  UINTN        Index;
  EFI_STATUS   Status;

  if ((Xml == NULL) || (Settings == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Group == NULL) {
    return EFI_SUCCESS;
  }

  Status = EFI_SUCCESS;
  for (Node = FindXmlElement (Xml, Group, "setting"); (Node != NULL) && !EFI_ERROR (Status); Node = Node->Next) {
    Name = Xml->GetAttribute (Node, "name");
    if (Name == NULL) {
      continue;
    }
    for (Index = 0; Index < ARRAY_SIZE (mSettingKeys); Index++) {
      if (AsciiStrStr (Name, mSettingKeys[Index].Key) != NULL) {
        break;
      }
    }
    Xml->FreeString (Name);
    if (Index == ARRAY_SIZE (mSettingKeys)) {
      continue;
    }

    Value = Xml->GetNodeContent (Node);
    if (Value == NULL) {
      continue;
    }
    Stored = Value;
    if (mSettingKeys[Index].BracketWord != NULL) {
      if (EFI_ERROR (CheckBracketPrefix (Value, mSettingKeys[Index].BracketWord))) {
        Xml->FreeString (Value);
        return EFI_NOT_FOUND;
      }
      while (*Stored != ']') {
        Stored++;
      }
      Stored++;
    }
    Field = (CHAR8 **)((UINT8 *)Settings + mSettingKeys[Index].Field);
    FreeText (Field);
    *Field = CopyString (Stored, 0);
    if (*Field == NULL) {
      Status = EFI_OUT_OF_RESOURCES;
    }
    Xml->FreeString (Value);
  }
  return Status;
}

/**
  Finds the "any" group and the group of this system's id among First and
  its following siblings.  The node right after the "any" group is not
  examined; the system's group ends the walk.
**/
EFI_STATUS
FindSettingGroups (
  IN XML_PARSER_PROTOCOL  *Xml,
  IN XML_NODE             *First,
  OUT XML_NODE            **AnyGroup,
  OUT XML_NODE            **SystemGroup
  )
{
  CHAR8       SystemId[SYSTEM_ID_LENGTH + 2];
  XML_NODE    *Node;
  CHAR8       *Name;
  BOOLEAN     IsSystem;
  EFI_STATUS  Status;

  if ((Xml == NULL) || (AnyGroup == NULL) || (SystemGroup == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *AnyGroup    = NULL;
  *SystemGroup = NULL;
  ZeroMem (SystemId, sizeof (SystemId));
  Status = ReadSystemId (SystemId);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  for (Node = First; Node != NULL; Node = Node->Next) {
    Name = Xml->GetAttribute (Node, "name");
    if (Name == NULL) {
      continue;
    }
    if (AsciiStrCmp (Name, "any") == 0) {
      *AnyGroup = Node;
      Node      = Node->Next;
      if (Node == NULL) {
        Xml->FreeString (Name);
        break;
      }
    }
    IsSystem = (BOOLEAN)(AsciiStrCmp (Name, SystemId) == 0);
    Xml->FreeString (Name);
    if (IsSystem) {
      *SystemGroup = Node;
      break;
    }
  }
  return EFI_SUCCESS;
}

VOID
FreeExclusionList (
  IN OUT EXCLUSION_NODE  **List
  )
{
  EXCLUSION_NODE  *Node;

  while ((List != NULL) && (*List != NULL)) {
    Node  = *List;
    *List = Node->Next;
    if (Node->Kind != NULL) {
      FreePool (Node->Kind);
    }
    if (Node->Value != NULL) {
      FreePool (Node->Value);
    }
    FreePool (Node);
  }
}

/**
  Splits a comma-separated text (cut in place) into exclusion nodes, each
  put at the head of the list; empty pieces are skipped.
**/
EFI_STATUS
ParseExclusionList (
  IN OUT CHAR8         *Text,
  OUT EXCLUSION_NODE   **List
  )
{
  CHAR8           *Piece;
  EXCLUSION_NODE  *Node;

  if ((Text == NULL) || (List == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *List = NULL;
  while (*Text != '\0') {
    Piece = Text;
    while ((*Text != '\0') && (*Text != ',')) {
      Text++;
    }
    if (*Text == ',') {
      *Text++ = '\0';
    }
    if (*Piece == '\0') {
      continue;
    }
    Node = (EXCLUSION_NODE *)AllocateZeroPool (sizeof (EXCLUSION_NODE));
    if (Node != NULL) {
      Node->Kind  = CopyString ("subsystem", 0);
      Node->Value = CopyString (Piece, EXCLUSION_VALUE_MAX);
    }
    if ((Node == NULL) || (Node->Kind == NULL) || (Node->Value == NULL)) {
      if (Node != NULL) {
        Node->Next = *List;
        *List      = Node;
      }
      FreeExclusionList (List);
      return EFI_OUT_OF_RESOURCES;
    }
    Node->Next = *List;
    *List      = Node;
  }
  return (*List == NULL) ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

VOID
FreeRecoverySettings (
  VOID
  )
{
  if (mRecoverySettings == NULL) {
    return;
  }
  FreeText (&mRecoverySettings->MinVersion);
  FreeText (&mRecoverySettings->MaxVersion);
  FreeText (&mRecoverySettings->LauncherPath);
  FreeText (&mRecoverySettings->CertStorePath);
  FreeText (&mRecoverySettings->BaseOsExclusions);
  FreeText (&mRecoverySettings->DriverExclusions);
  FreeText (&mRecoverySettings->ConfigExclusions);
  FreePool (mRecoverySettings);
  mRecoverySettings = NULL;
}

/**
  Releases what the configuration package left in module state: the
  settings and the files named by "sys_config.xml".
**/
VOID
FreeConfigurationState (
  VOID
  )
{
  FreeRecoverySettings ();
  FreeText (&mSettingsFilePath);
  FreeText (&mSettingsFileSha256);
  FreeText (&mCertStorePath);
  FreeText (&mCertStoreSha256);
}

/**
  Verifies the settings file's XML signature and reads its settings, from
  the signed Object only: the "any" group, then the system's group over it.
**/
EFI_STATUS
ParseSettingsFile (
  IN CONST CHAR8       *Text,
  IN UINTN             Length,
  OUT EXCLUSION_NODE   **BaseOsExclusions,
  OUT EXCLUSION_NODE   **DriverExclusions,
  OUT EXCLUSION_NODE   **ConfigExclusions
  )
{
  XML_PARSER_PROTOCOL  *Xml;
  XML_DOCUMENT         Document;
  XML_NODE             *Root;
  XML_NODE             *Settings;
  XML_NODE             *AnyGroup;
  XML_NODE             *SystemGroup;
  XML_SIGNATURE_INFO   Info;
  RECOVERY_SETTINGS    *Record;
  EFI_STATUS           Status;

  if ((Text == NULL) || (Length == 0) || (Length > MAX_INT32) || (BaseOsExclusions == NULL) ||
      (DriverExclusions == NULL) || (ConfigExclusions == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *BaseOsExclusions = NULL;
  *DriverExclusions = NULL;
  *ConfigExclusions = NULL;
  //
  // Settings of an earlier file never outlive a new one that fails.
  //
  FreeRecoverySettings ();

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

  Record = NULL;
  Status = ReadXmlSignatureFields (Xml, Root, &Info);
  if (!EFI_ERROR (Status)) {
    Status = CheckXmlSignatureLayout (Xml, Root, &Info);
  }
  if (!EFI_ERROR (Status)) {
    Status = VerifyXmlSignature (Xml, Text, Length, &Info);
  }

  if (!EFI_ERROR (Status)) {
    Settings = FindXmlElement (Xml, Info.Object->Children, "settings");
    Status   = (Settings == NULL) ? EFI_NOT_FOUND : FindSettingGroups (Xml, Settings->Children, &AnyGroup, &SystemGroup);
  }
  if (!EFI_ERROR (Status)) {
    Record = (RECOVERY_SETTINGS *)AllocateZeroPool (sizeof (RECOVERY_SETTINGS));
    Status = (Record == NULL) ? EFI_OUT_OF_RESOURCES : ReadSettingGroup (Xml, AnyGroup, Record);
  }
  if (!EFI_ERROR (Status)) {
    Status = ReadSettingGroup (Xml, SystemGroup, Record);
  }
  FreeXmlSignatureInfo (&Info);
  Xml->FreeDocument (Document);

  if (!EFI_ERROR (Status) && (Record->BaseOsExclusions != NULL)) {
    Status = ParseExclusionList (Record->BaseOsExclusions, BaseOsExclusions);
  }
  if (!EFI_ERROR (Status) && (Record->DriverExclusions != NULL)) {
    Status = ParseExclusionList (Record->DriverExclusions, DriverExclusions);
  }
  if (!EFI_ERROR (Status) && (Record->ConfigExclusions != NULL)) {
    Status = ParseExclusionList (Record->ConfigExclusions, ConfigExclusions);
  }

  mRecoverySettings = Record;
  if (EFI_ERROR (Status)) {
    FreeRecoverySettings ();
    FreeExclusionList (BaseOsExclusions);
    FreeExclusionList (DriverExclusions);
    FreeExclusionList (ConfigExclusions);
  }
  Xml->CleanupParser ();
  return Status;
}

/**
  Reads a version "a.b.c": split at the first two '.'; a and c as UINT16, b
  in its low 8 bits.  NULL for fewer than two '.' or no memory.
**/
VERSION_TRIPLE *
ParseVersionTriple (
  IN CONST CHAR8  *Text
  )
{
  CONST CHAR8     *FirstDot;
  CONST CHAR8     *SecondDot;
  VERSION_TRIPLE  *Version;

  if (Text == NULL) {
    return NULL;
  }
  FirstDot = AsciiStrStr (Text, ".");
  SecondDot = (FirstDot != NULL) ? AsciiStrStr (FirstDot + 1, ".") : NULL;
  if (SecondDot == NULL) {
    return NULL;
  }
  Version = (VERSION_TRIPLE *)AllocateZeroPool (sizeof (VERSION_TRIPLE));
  if (Version != NULL) {
    Version->First  = (UINT16)ReadDecimalNumber (Text);
    Version->Second = (UINT8)ReadDecimalNumber (FirstDot + 1);
    Version->Third  = (UINT16)ReadDecimalNumber (SecondDot + 1);
  }
  return Version;
}

/**
  The firmware version window of the settings: the maximum's first number
  at least 1 and its second at least the module's major version, the
  minimum's first at most 1 and its second at most that major version.
**/
EFI_STATUS
CheckFirmwareVersionWindow (
  VOID
  )
{
  VERSION_TRIPLE  *Minimum;
  VERSION_TRIPLE  *Maximum;
  UINT16          Major;
  EFI_STATUS      Status;

  if (mRecoverySettings == NULL) {
    return EFI_NOT_FOUND;
  }
  Minimum = ParseVersionTriple (mRecoverySettings->MinVersion);
  Maximum = ParseVersionTriple (mRecoverySettings->MaxVersion);
  Status  = ((Minimum == NULL) || (Maximum == NULL)) ? EFI_NOT_FOUND : EFI_SUCCESS;
  if (!EFI_ERROR (Status)) {
    Major  = 0;
    Status = GetModuleVersionInfo (NULL, &Major, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
    if (!EFI_ERROR (Status) &&
        !((Maximum->First >= 1) && (Maximum->Second >= Major) && (Minimum->First <= 1) && (Minimum->Second <= Major))) {
      Status = EFI_NOT_FOUND;
    }
  }
  if (Minimum != NULL) {
    FreePool (Minimum);
  }
  if (Maximum != NULL) {
    FreePool (Maximum);
  }
  return Status;
}
