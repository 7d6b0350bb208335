/** @file
  Private definitions of the download sequence, the boot-loader hand-off and
  the cloud-manifest source: the plan types they share with the plan
  builder, and their prototypes.
**/
#ifndef DOWNLOAD_SEQUENCE_H_
#define DOWNLOAD_SEQUENCE_H_

#include "OsRecoveryDxeImpl.h"

#if RECOVERY_PLAN_BUILDER_PRESENT
#include "OsRecoveryConfig.h"
#else
//
// The plan builder is not part of this build yet: the same records, and a
// plan builder that builds nothing (DownloadSequence.cpp).
//
#define DOWNLOAD_PATH_SIZE  128
#define FILE_TYPE_ZIP       5

typedef struct {
  UINT32  FileType;
  CHAR8   *TargetPath;
  CHAR8   *ExtractionDirectory;
  CHAR8   *FileName;
  CHAR8   *Url;
  UINT64  Size;
  CHAR8   *Sha256;
  UINT32  Flag;
} DOWNLOAD_ITEM;

typedef struct _PLAN_NODE {
  DOWNLOAD_ITEM      *Item;
  struct _PLAN_NODE  *Next;
} PLAN_NODE;

typedef struct {
  CHAR8  *MinVersion;
  CHAR8  *MaxVersion;
  CHAR8  *LauncherPath;
  CHAR8  *CertStorePath;
  CHAR8  *BaseOsExclusions;
  CHAR8  *DriverExclusions;
  CHAR8  *ConfigExclusions;
} RECOVERY_SETTINGS;

extern RECOVERY_SETTINGS  *mRecoverySettings;
extern CHAR8              *mCertStorePath;
extern CHAR8              *mCertStoreSha256;

EFI_STATUS BuildDownloadPlan (IN OUT RECOVERY_CONTEXT *Context, IN RECOVERY_INFO_RECORD *Info, OUT PLAN_NODE **Plan);
UINT32     GetFileTypeFromName (IN CONST CHAR8 *Name);
VOID       FreeDownloadPlan (IN OUT PLAN_NODE **Plan);
#endif

//
// Download sequence and RAM disks.
//
EFI_STATUS DownloadRecoveryImage (IN OUT RECOVERY_CONTEXT *Context);
EFI_STATUS BuildRecoveryPlan (IN OUT RECOVERY_CONTEXT *Context, IN CONST DOWNLOAD_RESULT *Reply, OUT PLAN_NODE **Plan);
VOID       SizeRamDisks (IN CONST PLAN_NODE *Plan, OUT UINT32 *ImageDiskMb, OUT UINT32 *DownloadDiskMb);
EFI_STATUS DownloadPlanFiles (IN RECOVERY_CONTEXT *Context, IN PLAN_NODE *Plan);
EFI_STATUS CreateDriversDirectory (IN RAM_DISK_REQUEST *ImageDisk);
EFI_STATUS DeleteDownloadedFile (IN EFI_HANDLE Disk, IN CONST CHAR8 *FileName);
EFI_STATUS CreateParentDirectories (IN EFI_HANDLE Disk, IN CONST CHAR8 *Path);
EFI_STATUS HoldCaBundleFile (IN EFI_HANDLE Disk, IN CONST CHAR8 *Path);
EFI_STATUS PublishRamDiskVariables (IN RAM_DISK_REQUEST *ImageDisk);

//
// Boot-loader hand-off.
//
#define BOOT_PATH_COPY_LENGTH  128

extern CHAR8       mBootPathCopy[BOOT_PATH_COPY_LENGTH + 1];
extern EFI_HANDLE  mServiceOsVolume;

EFI_STATUS LoadFromImageDisk (IN OUT RECOVERY_CONTEXT *Context);
EFI_STATUS OpenBootFileOnRamDisk (IN EFI_HANDLE Disk, IN CONST CHAR8 *Path);
EFI_STATUS LoadRecoveryBootLoader (IN EFI_HANDLE Disk);
EFI_STATUS StartFirstBootLoader (VOID);
EFI_STATUS FindServiceOsLoaderVolume (OUT EFI_HANDLE *Volume);
EFI_HANDLE SelectVolumeBySignature (IN CONST EFI_GUID *Signature);
EFI_STATUS RestoreSelectedVolume (IN EFI_HANDLE Handle);
EFI_HANDLE SelectVolumeHandle (IN EFI_HANDLE Handle);
VOID       ConvertSlashesToBackslashes (IN OUT CHAR8 *Text);

//
// Cloud-manifest source mode.
//
EFI_STATUS BuildCloudManifestUrl (OUT CHAR8 **Url);
EFI_STATUS BuildCloudRecoveryPlan (IN OUT RECOVERY_CONTEXT *Context, IN CONST DOWNLOAD_RESULT *Reply, OUT PLAN_NODE **Plan);

#endif
