/** @file
  Private definitions of the download sequence, the boot-loader hand-off and
  the cloud-manifest source (the plan records come from the plan builder's
  header).
**/
#ifndef DOWNLOAD_SEQUENCE_H_
#define DOWNLOAD_SEQUENCE_H_

#include "OsRecoveryDxeImpl.h"

#include "OsRecoveryConfig.h"

//
// Download sequence and RAM disks.
//
EFI_STATUS DownloadRecoveryImage (IN OUT RECOVERY_CONTEXT *Context);
// Also sets mImageDiskSizeMb and mDownloadDiskSizeMb, so it must succeed before either disk is
// made.
EFI_STATUS BuildRecoveryPlan (IN OUT RECOVERY_CONTEXT *Context, IN CONST DOWNLOAD_RESULT *Reply, OUT PLAN_NODE **Plan);
// The headroom is added only above the minimum: files of 1024 MB in total ask for a 1024 MB image
// disk, files of 1025 MB for 1225 MB.
VOID       SizeRamDisks (IN CONST PLAN_NODE *Plan, OUT UINT32 *ImageDiskMb, OUT UINT32 *DownloadDiskMb);
EFI_STATUS DownloadPlanFiles (IN RECOVERY_CONTEXT *Context, IN PLAN_NODE *Plan);
EFI_STATUS CreateDriversDirectory (IN RAM_DISK_REQUEST *ImageDisk);
EFI_STATUS DeleteDownloadedFile (IN EFI_HANDLE Disk, IN CONST CHAR8 *FileName);
// Cuts the path at each separator in turn, so "a/b/c.txt" makes "a" and then "a\b"; the last part
// is taken as the file name and not made.
EFI_STATUS CreateParentDirectories (IN EFI_HANDLE Disk, IN CONST CHAR8 *Path);
EFI_STATUS HoldCaBundleFile (IN EFI_HANDLE Disk, IN CONST CHAR8 *Path, IN CONST CHAR8 *Sha256 OPTIONAL);
// Takes the size from mImageDiskSizeMb, not from ImageDisk, so the plan must be sized first: 4095
// MB is published in 4 bytes, 4096 MB in 8.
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
