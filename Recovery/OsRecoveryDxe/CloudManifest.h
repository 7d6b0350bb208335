/** @file
  Private definitions of the cloud-manifest source.
**/
#ifndef CLOUD_MANIFEST_H_
#define CLOUD_MANIFEST_H_

#include "DownloadSequence.h"

// The longest text that fits is 255 characters, since the terminator takes the last of the 256
// bytes.
#define MANIFEST_TEXT_SIZE  256   // URLs, paths and texts of a manifest, terminator included

typedef struct {
  CHAR8   *Url;          // resolved for files; as written for the CA-bundle entry
  VOID    *Reserved;
  CHAR8   *TargetPath;
  CHAR8   *Sha256;
  UINT32  UrlLength;
  UINT32  Flag;
} CLOUD_FILE_ENTRY;

// Four 8-byte pointers and two UINT32 make 32 + 8 = 40 bytes, so a build with 4-byte pointers, or
// a changed field, stops here.
STATIC_ASSERT (sizeof (CLOUD_FILE_ENTRY) == 40, "");

// Each part is a UINT8, so 255 is the highest value it can hold.
typedef struct {
  UINT8  Major;
  UINT8  Minor;
  UINT8  Patch;
} SCHEMA_VERSION;

typedef struct {
  SCHEMA_VERSION  Client;
  BOOLEAN         Valid;
  CHAR8           *Text;     // the compatible manifest's URL text
} SCHEMA_ENTRY;

typedef struct {
  BOOLEAN           HasSchema;
  BOOLEAN           MinValid;
  SCHEMA_VERSION    MinVersion;
  SCHEMA_VERSION    CurrentVersion;
  UINTN             IfSchemaCount;
  SCHEMA_ENTRY      *IfSchema;
  UINTN             FileCount;
  CLOUD_FILE_ENTRY  *Files;
  BOOLEAN           HasCaBundle;
  // Held by value, so there is no pointer to test for NULL; HasCaBundle is the separate flag for
  // it.
  CLOUD_FILE_ENTRY  CaBundle;
  CHAR8             *Launcher;
} CLOUD_MANIFEST;

extern BOOLEAN  mCertStoreSeen;

// No buffer size is passed for Resolved, so the caller must supply enough room for the result and
// its terminator.
EFI_STATUS ResolveManifestUrl (IN CONST CHAR8 *ManifestUrl, IN CONST CHAR8 *Text, OUT CHAR8 *Resolved);
EFI_STATUS SplitUrlPath (IN CONST CHAR8 *Url, OUT CHAR8 *Host, OUT CHAR8 *Directory, OUT CHAR8 *FileName);
BOOLEAN    IsRemoteUrl (IN CONST CHAR8 *Text);
BOOLEAN    IsValidTargetPath (IN CONST CHAR8 *Path);
BOOLEAN    ParseSchemaVersion (IN CONST CHAR8 *Text, OUT SCHEMA_VERSION *Version);

EFI_STATUS ParseCloudManifest (IN CONST CHAR8 *ManifestUrl, IN CONST CHAR8 *Text, IN UINTN Length,
                               OUT CLOUD_MANIFEST **Manifest, OUT XML_SIGNATURE_INFO *Info);
// Manifest is passed by address and may be replaced, so callers should reread their pointer
// afterwards.
EFI_STATUS CheckCloudManifest (IN OUT RECOVERY_CONTEXT *Context, IN CONST CHAR8 *ManifestUrl, IN CONST CHAR8 *Text,
                               IN UINTN Length, IN UINTN Depth, IN OUT CLOUD_MANIFEST **Manifest,
                               IN OUT XML_SIGNATURE_INFO *Info);
EFI_STATUS BuildCloudPlan (IN OUT RECOVERY_CONTEXT *Context, IN CLOUD_MANIFEST *Manifest, OUT PLAN_NODE **Plan);
VOID       FreeCloudManifest (IN OUT XML_SIGNATURE_INFO *Info, IN OUT CLOUD_MANIFEST **Manifest);

#endif
