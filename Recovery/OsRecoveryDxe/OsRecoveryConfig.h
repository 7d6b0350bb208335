/** @file
  Private definitions of the recovery application's configuration side: the
  XML signature of the settings file, the configuration package with
  "sys_config.xml" and "sys_settings_fmo.xml", and the download plan built
  from the recovery-information reply.
**/
#ifndef OS_RECOVERY_CONFIG_H_
#define OS_RECOVERY_CONFIG_H_

#include "OsRecoveryDxeImpl.h"

#include <Protocol/ArchiveExtract.h>
#include <Protocol/XmlParser.h>

#include "OsRecoveryDigest.h"

// RunDownloadSteps passes the same text to CreateDisk as a literal, so a change here has to be
// made there too.
#define SCRATCH_DISK_LABEL        "CALSIZERAM"
#define SYS_CONFIG_FILE_NAME      "sys_config.xml"
#define SETTINGS_FILE_NAME        "sys_settings_fmo.xml"

// SetPath accepts at most 126 characters: a printed length of 127 could also be a longer path cut
// to fit, so it is refused.
#define DOWNLOAD_PATH_SIZE        128     // target path and extraction directory buffers
#define ITEM_FILE_NAME_MAX        128
#define EXCLUSION_VALUE_MAX       128
#define RELEASE_DATE_MAX          128

//
// Settings read from the verified settings file; every field a pool text or
// NULL.
//
typedef struct {
  CHAR8  *MinVersion;
  CHAR8  *MaxVersion;
  CHAR8  *LauncherPath;
  // Names a file on the scratch disk; leading slashes are skipped when it is read. When it is
  // NULL, ReadCaBundle holds no bundle and the run goes on without installing one.
  CHAR8  *CertStorePath;
  CHAR8  *BaseOsExclusions;
  CHAR8  *DriverExclusions;
  CHAR8  *ConfigExclusions;
} RECOVERY_SETTINGS;

typedef struct _EXCLUSION_NODE {
  CHAR8                   *Kind;     // "subsystem"
  CHAR8                   *Value;    // at most EXCLUSION_VALUE_MAX characters
  struct _EXCLUSION_NODE  *Next;
} EXCLUSION_NODE;

typedef struct {
  UINT16  First;
  // Holds 0 to 255, so a second number of 260 is kept as 4.
  UINT8   Second;    // low 8 bits of the second number
  UINT16  Third;
} VERSION_TRIPLE;

typedef struct {
  UINT16  Year;
  UINT8   Month;
  UINT8   Day;
  UINT8   Hour;
  UINT8   Minute;
  UINT8   Second;
} RELEASE_DATE;

//
// XML signature fields of a settings document.
//
#define XML_DIGEST_SHA256          1
#define XML_DIGEST_SHA512          2
#define XML_C14N_KIND_INCLUSIVE    1
#define XML_C14N_KIND_EXCLUSIVE    2
#define XML_SIGNATURE_RSA_SHA256   1
#define XML_SIGNATURE_RSA_SHA512   2
#define XML_SIGNATURE_VALUE_MAX    512
#define XML_NAMESPACE_MAX          512
#define XML_SIGNED_INFO_MAX        1024
#define XML_OBJECT_NAMESPACE_MAX   256

// Passed from step to step: ReadXmlSignatureFields fills it, CheckXmlSignatureLayout completes it,
// and the two verify functions take it as input. FreeXmlSignatureInfo ends its use.
typedef struct {
  CHAR8     *SignatureValue;
  CHAR8     *DigestValue;
  UINT32    DigestKind;
  UINT32    CanonicalizationKind;
  UINT32    SignatureKind;
  CHAR8     *NamespaceUri;
  XML_NODE  *Object;        // the signed Object element, once the layout is checked
} XML_SIGNATURE_INFO;

//
// The download plan.
//
#define FILE_TYPE_TXT      0
#define FILE_TYPE_CONFIG   1
#define FILE_TYPE_XML      2
#define FILE_TYPE_JSON     3
#define FILE_TYPE_EFI      4
// The one type that DownloadPlanFiles unpacks; the archive is deleted after extraction to free its
// disk for the next file. Files of the other types stay where they were downloaded.
#define FILE_TYPE_ZIP      5
#define FILE_TYPE_EXE      6
#define FILE_TYPE_OTHER    7

// DownloadPlanFiles stops with EFI_INVALID_PARAMETER at an item whose FileName, Url or Sha256 is
// NULL.
typedef struct {
  UINT32  FileType;
  // In manifest mode this comes in as a place relative to the image disk's root and is overwritten
  // with the full path: on media 3, "a/b.efi" becomes "3:\a/b.efi". The buffer must therefore have
  // the full size, however short the text. In service mode it may be NULL, as SetPath then
  // allocates it.
  CHAR8   *TargetPath;            // DOWNLOAD_PATH_SIZE bytes
  // Set to the image disk's root before the download, then, for every item but the last, to a
  // folder under "drivers". The folder number counts all items, not just archives, so an archive
  // that follows one text file goes to folder 2.
  CHAR8   *ExtractionDirectory;   // DOWNLOAD_PATH_SIZE bytes
  CHAR8   *FileName;
  CHAR8   *Url;
  // In bytes. The sum over the plan sizes the image disk and the largest value the download disk,
  // so both depend on it being right before the plan is sized.
  UINT64  Size;
  CHAR8   *Sha256;
  UINT32  Flag;                   // 1 for the configuration package
} DOWNLOAD_ITEM;

// These offsets hold only with 8-byte pointers: 4 bytes of type and 4 of padding, four pointers up
// to 40, Size, Sha256 at 48, then Flag and 4 bytes of tail padding. A 32-bit build stops here.
STATIC_ASSERT (sizeof (DOWNLOAD_ITEM) == 64, "");
STATIC_ASSERT (OFFSET_OF (DOWNLOAD_ITEM, Size) == 40, "");
STATIC_ASSERT (OFFSET_OF (DOWNLOAD_ITEM, Flag) == 56, "");

// Carries the key and date needed for filtering and choosing. PLAN_NODE has no room for them, so
// such choices must be made before an item moves to a plan.
typedef struct _ITEM_NODE {
  DOWNLOAD_ITEM      *Item;
  CONST CHAR8        *Key;           // "title" (base OS), "subSystem" (driver), NULL
  CONST CHAR8        *ReleaseDate;
  struct _ITEM_NODE  *Next;
} ITEM_NODE;

// Order carries meaning: DownloadPlanFiles unpacks the last node into the image disk's root and
// earlier ones under "drivers". A plan of one item therefore goes to the root.
typedef struct _PLAN_NODE {
  DOWNLOAD_ITEM      *Item;
  struct _PLAN_NODE  *Next;
} PLAN_NODE;

//
// Entries of the reply's arrays; texts belong to the JSON service.
//
typedef struct _BASE_OS_ENTRY {
  CONST CHAR8            *Url;
  UINT64                 Size;
  CONST CHAR8            *Sha256;
  CONST CHAR8            *Title;
  CONST CHAR8            *SwbId;
  CONST CHAR8            *ReleaseDate;
  struct _BASE_OS_ENTRY  *Next;
} BASE_OS_ENTRY;

typedef struct _PARTS_ENTRY {
  CONST CHAR8          *Title;
  CONST CHAR8          *Description;
  JSON_NODE            OsCodes;
  JSON_NODE            Languages;
  CONST CHAR8          *SubSystem;
  CONST CHAR8          *Type;
  CONST CHAR8          *Importance;
  CONST CHAR8          *Revision;
  CONST CHAR8          *SwbId;
  CONST CHAR8          *ReleaseDate;
  JSON_NODE            Files;
  struct _PARTS_ENTRY  *Next;
} PARTS_ENTRY;

typedef struct _CONFIG_ENTRY {
  CONST CHAR8           *Url;
  UINT64                Size;
  CONST CHAR8           *Sha256;
  struct _CONFIG_ENTRY  *Next;
} CONFIG_ENTRY;

//
// Module state of the configuration side (kept for the rest of the run).
//
extern RECOVERY_SETTINGS  *mRecoverySettings;
extern CHAR8              *mSettingsFilePath;
extern CHAR8              *mSettingsFileSha256;
extern CHAR8              *mCertStorePath;
// ReadCaBundle compares the bundle with this after the plan is built, so the settings and
// certificate store state must outlive BuildRecoveryPlan. If it is NULL, no bundle is read.
extern CHAR8              *mCertStoreSha256;

//
// XML service and signature.
//
EFI_STATUS LocateXmlParser (OUT XML_PARSER_PROTOCOL **Xml);
XML_NODE  *FindXmlElement (IN XML_PARSER_PROTOCOL *Xml, IN XML_NODE *Node, IN CONST CHAR8 *Name);
EFI_STATUS ReadXmlSignatureFields (IN XML_PARSER_PROTOCOL *Xml, IN XML_NODE *Root, OUT XML_SIGNATURE_INFO *Info);
EFI_STATUS CheckXmlSignatureLayout (IN XML_PARSER_PROTOCOL *Xml, IN XML_NODE *Root, IN OUT XML_SIGNATURE_INFO *Info);
EFI_STATUS VerifyXmlSignature (IN XML_PARSER_PROTOCOL *Xml, IN CONST CHAR8 *Text, IN UINTN Length, IN XML_SIGNATURE_INFO *Info);
EFI_STATUS VerifyObjectDigest (IN CONST CHAR8 *Canonical, IN UINTN CanonicalLength, IN XML_SIGNATURE_INFO *Info);
EFI_STATUS RebuildSignedInfo (IN CONST CHAR8 *SignedInfo, IN UINTN Length, IN CONST CHAR8 *NamespaceUri, OUT CHAR8 **Rebuilt);
VOID       FreeXmlSignatureInfo (IN OUT XML_SIGNATURE_INFO *Info);

//
// Configuration package and settings file.
//
EFI_STATUS FetchConfigurationPackage (IN RECOVERY_CONTEXT *Context, IN DOWNLOAD_ITEM *Package, OUT CHAR8 **Text, OUT UINTN *Size);
// Usable only while the scratch disk exists; RunDownloadSteps releases that disk once the plan is
// built and the CA bundle has been read.
EFI_STATUS ReadScratchFile (IN RAM_DISK_REQUEST *Scratch, IN CONST CHAR8 *Path, OUT CHAR8 **Text, OUT UINTN *Size);
EFI_STATUS ReadSysConfig (IN CONST CHAR8 *Text, IN UINTN Length);
EFI_STATUS ParseSettingsFile (IN CONST CHAR8 *Text, IN UINTN Length, OUT EXCLUSION_NODE **BaseOsExclusions,
                              OUT EXCLUSION_NODE **DriverExclusions, OUT EXCLUSION_NODE **ConfigExclusions);
EFI_STATUS FindSettingGroups (IN XML_PARSER_PROTOCOL *Xml, IN XML_NODE *First, OUT XML_NODE **AnyGroup, OUT XML_NODE **SystemGroup);
EFI_STATUS ReadSettingGroup (IN XML_PARSER_PROTOCOL *Xml, IN XML_NODE *Group, IN OUT RECOVERY_SETTINGS *Settings);
EFI_STATUS CheckBracketPrefix (IN CONST CHAR8 *Value, IN CONST CHAR8 *Word);
EFI_STATUS ParseExclusionList (IN OUT CHAR8 *Text, OUT EXCLUSION_NODE **List);
VOID       FreeExclusionList (IN OUT EXCLUSION_NODE **List);
EFI_STATUS CheckFirmwareVersionWindow (VOID);
VERSION_TRIPLE *ParseVersionTriple (IN CONST CHAR8 *Text);
VOID       FreeRecoverySettings (VOID);
VOID       FreeConfigurationState (VOID);
UINT64     ReadDecimalNumber (IN CONST CHAR8 *Text);

//
// Download plan.
//
EFI_STATUS BuildDownloadPlan (IN OUT RECOVERY_CONTEXT *Context, IN RECOVERY_INFO_RECORD *Info, OUT PLAN_NODE **Plan);
EFI_STATUS ReadBaseOsEntries (IN JSON_NODE Array, IN JSON_PARSER_PROTOCOL *Json, OUT BASE_OS_ENTRY **List);
EFI_STATUS ReadPartsEntries (IN JSON_NODE Array, IN JSON_PARSER_PROTOCOL *Json, OUT PARTS_ENTRY **List);
EFI_STATUS ReadConfigEntries (IN JSON_NODE Array, IN JSON_PARSER_PROTOCOL *Json, OUT CONFIG_ENTRY **List);
EFI_STATUS SetItemFileName (IN OUT DOWNLOAD_ITEM *Item);
UINT32     GetFileTypeFromName (IN CONST CHAR8 *Name);
EFI_STATUS ParseReleaseDate (IN CONST CHAR8 *Text, OUT RELEASE_DATE *Date);
VOID       RemoveExcludedItems (IN OUT ITEM_NODE **Items, IN EXCLUSION_NODE *Exclusions);
VOID       RemoveApItems (IN OUT ITEM_NODE **Items);
EFI_STATUS MoveItemsToPlan (IN OUT ITEM_NODE **Items, OUT PLAN_NODE **Plan);
EFI_STATUS SelectNewestBaseOs (IN OUT ITEM_NODE **Items, IN EXCLUSION_NODE *Exclusions, OUT PLAN_NODE **Plan);
ITEM_NODE *FindNewestByReleaseDate (IN ITEM_NODE *Items);
// The node left at the end is the one unpacked into the image disk's root, so a change to the sort
// order changes where the operating system lands.
VOID       MergeAndSortPlan (IN OUT PLAN_NODE **BaseOs, IN OUT PLAN_NODE **Drivers, IN OUT PLAN_NODE **Configs, OUT PLAN_NODE **Plan);
VOID       FreeDownloadItem (IN DOWNLOAD_ITEM *Item);
VOID       FreeItemList (IN OUT ITEM_NODE **Items);
// Must accept an empty list: RunDownloadSteps also calls it when BuildRecoveryPlan fails, and the
// plan can still be NULL then.
VOID       FreeDownloadPlan (IN OUT PLAN_NODE **Plan);

#endif
