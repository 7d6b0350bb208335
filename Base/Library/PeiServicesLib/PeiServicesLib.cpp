/** @file
  The PEI services, called through the module's services table pointer.
**/
#include <PiPei.h>
#include <Library/PeiServicesLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Library/IoLib.h>
#include <Ppi/FirmwareVolumeInfo2.h>

// Lets a PEI module call the core's services as plain functions, without carrying the services
// table pointer around. Each wrapper fetches the pointer again through GetPeiServicesTablePointer,
// so that pointer must be set before the first call here, and then hands the arguments and the
// service's own status straight through. The firmware volume helpers at the end do more: they
// build a PPI and its descriptor in pool and publish them through the same install wrapper.
EFI_STATUS EFIAPI PeiServicesInstallPpi (IN CONST EFI_PEI_PPI_DESCRIPTOR *PpiList)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();
  return (*PeiServices)->InstallPpi (PeiServices, PpiList);
}

EFI_STATUS EFIAPI PeiServicesReInstallPpi (IN CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi, IN CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();
  return (*PeiServices)->ReInstallPpi (PeiServices, OldPpi, NewPpi);
}

// PpiDescriptor may be NULL when the caller wants only the interface; it is handed on as given,
// with no check here.
EFI_STATUS EFIAPI PeiServicesLocatePpi (IN CONST EFI_GUID *Guid, IN UINTN Instance, IN OUT EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor OPTIONAL, IN OUT VOID **Ppi)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();
  return (*PeiServices)->LocatePpi (PeiServices, Guid, Instance, PpiDescriptor, Ppi);
}

EFI_STATUS EFIAPI PeiServicesNotifyPpi (IN CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();
  return (*PeiServices)->NotifyPpi (PeiServices, NotifyList);
}

EFI_STATUS EFIAPI PeiServicesGetBootMode (OUT EFI_BOOT_MODE *BootMode)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();
  return (*PeiServices)->GetBootMode (PeiServices, BootMode);
}

EFI_STATUS EFIAPI PeiServicesSetBootMode (IN EFI_BOOT_MODE BootMode)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();
  return (*PeiServices)->SetBootMode (PeiServices, BootMode);
}

EFI_STATUS EFIAPI PeiServicesGetHobList (OUT VOID **HobList)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();
  return (*PeiServices)->GetHobList (PeiServices, HobList);
}

EFI_STATUS EFIAPI PeiServicesCreateHob (IN UINT16 Type, IN UINT16 Length, OUT VOID **Hob)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();
  return (*PeiServices)->CreateHob (PeiServices, Type, Length, Hob);
}

EFI_STATUS EFIAPI PeiServicesFfsFindNextVolume (IN UINTN Instance, IN OUT EFI_PEI_FV_HANDLE *VolumeHandle)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();
  return (*PeiServices)->FfsFindNextVolume (PeiServices, Instance, VolumeHandle);
}

EFI_STATUS EFIAPI PeiServicesFfsFindNextFile (IN EFI_FV_FILETYPE SearchType, IN EFI_PEI_FV_HANDLE VolumeHandle, IN OUT EFI_PEI_FILE_HANDLE *FileHandle)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();
  return (*PeiServices)->FfsFindNextFile (PeiServices, SearchType, VolumeHandle, FileHandle);
}

EFI_STATUS EFIAPI PeiServicesFfsFindSectionData (IN EFI_SECTION_TYPE SectionType, IN EFI_PEI_FILE_HANDLE FileHandle, OUT VOID **SectionData)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();
  return (*PeiServices)->FfsFindSectionData (PeiServices, SectionType, FileHandle, SectionData);
}

// This service's prototype has no table argument, unlike most in the table, so PeiServices serves
// only to find the function pointer. The file and volume information calls, ResetSystem2 and
// RegisterForShadow follow the same pattern.
EFI_STATUS EFIAPI PeiServicesFfsFindFileByName (IN CONST EFI_GUID *FileName, IN EFI_PEI_FV_HANDLE VolumeHandle, OUT EFI_PEI_FILE_HANDLE *FileHandle)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();
  return (*PeiServices)->FfsFindFileByName (FileName, VolumeHandle, FileHandle);
}

EFI_STATUS EFIAPI PeiServicesFfsGetFileInfo (IN CONST EFI_PEI_FILE_HANDLE FileHandle, OUT EFI_FV_FILE_INFO *FileInfo)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();
  return (*PeiServices)->FfsGetFileInfo (FileHandle, FileInfo);
}

EFI_STATUS EFIAPI PeiServicesFfsGetVolumeInfo (IN EFI_PEI_FV_HANDLE VolumeHandle, OUT EFI_FV_INFO *VolumeInfo)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();
  return (*PeiServices)->FfsGetVolumeInfo (VolumeHandle, VolumeInfo);
}

EFI_STATUS EFIAPI PeiServicesInstallPeiMemory (IN EFI_PHYSICAL_ADDRESS MemoryBegin, IN UINT64 MemoryLength)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();
  return (*PeiServices)->InstallPeiMemory (PeiServices, MemoryBegin, MemoryLength);
}

EFI_STATUS EFIAPI PeiServicesAllocatePages (IN EFI_MEMORY_TYPE MemoryType, IN UINTN Pages, OUT EFI_PHYSICAL_ADDRESS *Memory)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();
  return (*PeiServices)->AllocatePages (PeiServices, MemoryType, Pages, Memory);
}

EFI_STATUS EFIAPI PeiServicesFreePages (IN EFI_PHYSICAL_ADDRESS Memory, IN UINTN Pages)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();
  return (*PeiServices)->FreePages (PeiServices, Memory, Pages);
}

// The returned memory holds whatever was there before. Callers that need zeros must clear it
// themselves, as InternalInstallFvInfo does below.
EFI_STATUS EFIAPI PeiServicesAllocatePool (IN UINTN Size, OUT VOID **Buffer)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();
  return (*PeiServices)->AllocatePool (PeiServices, Size, Buffer);
}

EFI_STATUS EFIAPI PeiServicesResetSystem (VOID)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();
  return (*PeiServices)->ResetSystem (PeiServices);
}

// Unlike PeiServicesResetSystem this has no return value, so a caller gets no status if control
// ever comes back.
VOID EFIAPI PeiServicesResetSystem2 (IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus, IN UINTN DataSize, IN VOID *ResetData OPTIONAL)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();
  (*PeiServices)->ResetSystem2 (ResetType, ResetStatus, DataSize, ResetData);
}

EFI_STATUS EFIAPI PeiServicesReportStatusCode (IN EFI_STATUS_CODE_TYPE Type, IN EFI_STATUS_CODE_VALUE Value, IN UINT32 Instance, IN CONST EFI_GUID *CallerId OPTIONAL, IN CONST EFI_STATUS_CODE_DATA *Data OPTIONAL)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();
  return (*PeiServices)->ReportStatusCode (PeiServices, Type, Value, Instance, CallerId, Data);
}

EFI_STATUS EFIAPI PeiServicesFfsFindSectionData3 (IN EFI_SECTION_TYPE SectionType, IN UINTN SectionInstance, IN EFI_PEI_FILE_HANDLE FileHandle, OUT VOID **SectionData, OUT UINT32 *AuthenticationStatus)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();
  return (*PeiServices)->FindSectionData3 (PeiServices, SectionType, SectionInstance, FileHandle, SectionData, AuthenticationStatus);
}

EFI_STATUS EFIAPI PeiServicesFfsGetFileInfo2 (IN CONST EFI_PEI_FILE_HANDLE FileHandle, OUT EFI_FV_FILE_INFO2 *FileInfo)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();
  return (*PeiServices)->FfsGetFileInfo2 (FileHandle, FileInfo);
}

EFI_STATUS EFIAPI PeiServicesRegisterForShadow (IN EFI_PEI_FILE_HANDLE FileHandle)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();
  return (*PeiServices)->RegisterForShadow (FileHandle);
}

// Builds and publishes one PPI announcing a firmware volume. Both public variants use the larger
// version 2 structure; its leading fields match the first version and AuthenticationStatus comes
// last, so one layout serves either GUID and Version2 only selects which GUID is published.
static VOID InternalInstallFvInfo (IN BOOLEAN Version2, IN CONST EFI_GUID *FvFormat OPTIONAL, IN CONST VOID *FvInfo, IN UINT32 FvInfoSize,
                                   IN CONST EFI_GUID *ParentFvName OPTIONAL, IN CONST EFI_GUID *ParentFileName OPTIONAL,
                                   IN UINT32 AuthenticationStatus)
{
  EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI  *Info       = NULL;
  EFI_PEI_PPI_DESCRIPTOR             *Descriptor = NULL;
  UINT8                              *Bytes;

  // Without a volume there is nothing to announce, and the header read below needs a real address.
  if (FvInfo == NULL) {
    return;
  }
  // Both blocks come from pool, not the stack, because the PEI core keeps the descriptor pointer,
  // and through it the PPI, after this function returns. The second request is made only if the
  // first succeeded. On failure nothing is published and, with no return value, the caller is not
  // told.
  if (EFI_ERROR (PeiServicesAllocatePool (sizeof (*Info), (VOID **)&Info)) ||
      EFI_ERROR (PeiServicesAllocatePool (sizeof (*Descriptor), (VOID **)&Descriptor))) {
    return;
  }
  //
  // Pool is not cleared by the core: write every field.
  //
  Bytes = (UINT8 *)Info;
  for (UINTN Index = 0; Index < sizeof (*Info); Index++) {
    Bytes[Index] = 0;
  }
  // The format GUID is copied into the PPI, so the caller's GUID need not outlive this call.
  if (FvFormat != NULL) {
    Info->FvFormat = *FvFormat;
  } else {
    // With no format given, the volume names its own: the GUID is read from its header, so FvInfo
    // must already point at a readable firmware volume header. The field follows the 16-byte zero
    // vector, so a volume at 0xFFE00000 has its GUID read from 0xFFE00010.
    PhysicalMemoryRead ((UINT64)(UINTN)FvInfo + OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid), &Info->FvFormat,
                        sizeof (EFI_GUID));
  }
  // Only the address is stored. The volume must stay in place for as long as the PPI can be
  // located.
  Info->FvInfo               = (VOID *)FvInfo;
  Info->FvInfoSize           = FvInfoSize;
  // The parent names are kept as pointers, unlike FvFormat, so their GUIDs must also outlive this
  // call. NULL is stored as it is when there is no parent.
  Info->ParentFvName         = (EFI_GUID *)ParentFvName;
  Info->ParentFileName       = (EFI_GUID *)ParentFileName;
  Info->AuthenticationStatus = AuthenticationStatus;
  // InstallPpi walks descriptors until it meets the terminate flag. This list has a single entry,
  // so the flag must be here or the walk would run on into unrelated memory.
  Descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Descriptor->Guid  = Version2 ? &gEfiPeiFirmwareVolumeInfo2PpiGuid : &gEfiPeiFirmwareVolumeInfoPpiGuid;
  Descriptor->Ppi   = Info;
  // Installing comes last because it can run notification callbacks at once, and those read the
  // PPI.
  PeiServicesInstallPpi (Descriptor);
}

// Publishes under the first version's GUID, whose structure has no authentication field, so a
// plain 0 is passed.
VOID EFIAPI PeiServicesInstallFvInfoPpi (IN CONST EFI_GUID *FvFormat OPTIONAL, IN CONST VOID *FvInfo, IN UINT32 FvInfoSize,
                                         IN CONST EFI_GUID *ParentFvName OPTIONAL, IN CONST EFI_GUID *ParentFileName OPTIONAL)
{
  InternalInstallFvInfo (FALSE, FvFormat, FvInfo, FvInfoSize, ParentFvName, ParentFileName, 0);
}

// Publishes under the version 2 GUID, so consumers can also read the AuthenticationStatus given
// here.
VOID EFIAPI PeiServicesInstallFvInfo2Ppi (IN CONST EFI_GUID *FvFormat OPTIONAL, IN CONST VOID *FvInfo, IN UINT32 FvInfoSize,
                                          IN CONST EFI_GUID *ParentFvName OPTIONAL, IN CONST EFI_GUID *ParentFileName OPTIONAL,
                                          IN UINT32 AuthenticationStatus)
{
  InternalInstallFvInfo (TRUE, FvFormat, FvInfo, FvInfoSize, ParentFvName, ParentFileName, AuthenticationStatus);
}
