/** @file
  Wrappers of the PEI services over the table of
  PeiServicesTablePointerLib.
**/
#ifndef PEI_SERVICES_LIB_H_
#define PEI_SERVICES_LIB_H_

#include <PiPei.h>

// Declares plain functions for the PEI services, so callers need not pass the services table
// themselves. They cover PPIs, boot mode, HOBs, firmware volumes, memory, reset and status codes.
// Volume access runs from the outside in: the handle from PeiServicesFfsFindNextVolume goes to the
// file searches, and the file handle they give goes to the section searches and file-info calls.
EXTERN_C_BEGIN

EFI_STATUS EFIAPI PeiServicesInstallPpi (IN CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);
EFI_STATUS EFIAPI PeiServicesReInstallPpi (IN CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi, IN CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi);
// Instance counts from zero among the PPIs that share the GUID, so a caller can visit them in turn
// by raising it until the call returns an error.
EFI_STATUS EFIAPI PeiServicesLocatePpi (IN CONST EFI_GUID *Guid, IN UINTN Instance, IN OUT EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor OPTIONAL, IN OUT VOID **Ppi);
EFI_STATUS EFIAPI PeiServicesNotifyPpi (IN CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
EFI_STATUS EFIAPI PeiServicesGetBootMode (OUT EFI_BOOT_MODE *BootMode);
EFI_STATUS EFIAPI PeiServicesSetBootMode (IN EFI_BOOT_MODE BootMode);
EFI_STATUS EFIAPI PeiServicesGetHobList (OUT VOID **HobList);
EFI_STATUS EFIAPI PeiServicesCreateHob (IN UINT16 Type, IN UINT16 Length, OUT VOID **Hob);
EFI_STATUS EFIAPI PeiServicesFfsFindNextVolume (IN UINTN Instance, IN OUT EFI_PEI_FV_HANDLE *VolumeHandle);
// FileHandle carries the position of the search: start with a NULL handle, then pass the previous
// result back to get the next match.
EFI_STATUS EFIAPI PeiServicesFfsFindNextFile (IN EFI_FV_FILETYPE SearchType, IN EFI_PEI_FV_HANDLE VolumeHandle, IN OUT EFI_PEI_FILE_HANDLE *FileHandle);
EFI_STATUS EFIAPI PeiServicesFfsFindSectionData (IN EFI_SECTION_TYPE SectionType, IN EFI_PEI_FILE_HANDLE FileHandle, OUT VOID **SectionData);
EFI_STATUS EFIAPI PeiServicesFfsFindFileByName (IN CONST EFI_GUID *FileName, IN EFI_PEI_FV_HANDLE VolumeHandle, OUT EFI_PEI_FILE_HANDLE *FileHandle);
EFI_STATUS EFIAPI PeiServicesFfsGetFileInfo (IN CONST EFI_PEI_FILE_HANDLE FileHandle, OUT EFI_FV_FILE_INFO *FileInfo);
// SectionInstance counts from zero among sections of the requested type, which lets a caller reach
// a second or later one; PeiServicesFfsFindSectionData has no such parameter.
EFI_STATUS EFIAPI PeiServicesFfsFindSectionData3 (IN EFI_SECTION_TYPE SectionType, IN UINTN SectionInstance, IN EFI_PEI_FILE_HANDLE FileHandle, OUT VOID **SectionData, OUT UINT32 *AuthenticationStatus);
EFI_STATUS EFIAPI PeiServicesFfsGetFileInfo2 (IN CONST EFI_PEI_FILE_HANDLE FileHandle, OUT EFI_FV_FILE_INFO2 *FileInfo);
EFI_STATUS EFIAPI PeiServicesRegisterForShadow (IN EFI_PEI_FILE_HANDLE FileHandle);
EFI_STATUS EFIAPI PeiServicesFfsGetVolumeInfo (IN EFI_PEI_FV_HANDLE VolumeHandle, OUT EFI_FV_INFO *VolumeInfo);
EFI_STATUS EFIAPI PeiServicesInstallPeiMemory (IN EFI_PHYSICAL_ADDRESS MemoryBegin, IN UINT64 MemoryLength);
EFI_STATUS EFIAPI PeiServicesAllocatePages (IN EFI_MEMORY_TYPE MemoryType, IN UINTN Pages, OUT EFI_PHYSICAL_ADDRESS *Memory);
EFI_STATUS EFIAPI PeiServicesFreePages (IN EFI_PHYSICAL_ADDRESS Memory, IN UINTN Pages);
EFI_STATUS EFIAPI PeiServicesAllocatePool (IN UINTN Size, OUT VOID **Buffer);
EFI_STATUS EFIAPI PeiServicesResetSystem (VOID);
// Returns nothing, so unlike with PeiServicesResetSystem the caller has no status to test.
VOID       EFIAPI PeiServicesResetSystem2 (IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus, IN UINTN DataSize, IN VOID *ResetData OPTIONAL);
EFI_STATUS EFIAPI PeiServicesReportStatusCode (IN EFI_STATUS_CODE_TYPE Type, IN EFI_STATUS_CODE_VALUE Value, IN UINT32 Instance, IN CONST EFI_GUID *CallerId OPTIONAL, IN CONST EFI_STATUS_CODE_DATA *Data OPTIONAL);

//
// Announce a firmware volume to the PEI core with the firmware-volume info
// PPI (version 1 or 2).  FvInfo is the volume's physical address; a NULL
// FvFormat takes the file-system GUID from the volume header.  Nothing is
// installed when memory for the PPI cannot be had.
//
VOID EFIAPI PeiServicesInstallFvInfoPpi (IN CONST EFI_GUID *FvFormat OPTIONAL, IN CONST VOID *FvInfo, IN UINT32 FvInfoSize, IN CONST EFI_GUID *ParentFvName OPTIONAL, IN CONST EFI_GUID *ParentFileName OPTIONAL);
// Takes the parameters of PeiServicesInstallFvInfoPpi plus AuthenticationStatus, for a volume
// whose authentication result must travel with the announcement.
VOID EFIAPI PeiServicesInstallFvInfo2Ppi (IN CONST EFI_GUID *FvFormat OPTIONAL, IN CONST VOID *FvInfo, IN UINT32 FvInfoSize, IN CONST EFI_GUID *ParentFvName OPTIONAL, IN CONST EFI_GUID *ParentFileName OPTIONAL, IN UINT32 AuthenticationStatus);

EXTERN_C_END

#endif
