/** @file
  Hand-off block lookup and builders over the PEI services.

  Builders go through the CreateHob service, which leaves the new HOB's data
  as it finds it; every builder here writes each field of what it creates.
**/
#include <PiPei.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/HobLib.h>
#include <Library/PeiServicesLib.h>

// Finds entries in the PEI hand-off block list and appends new ones. Lookups start from the list
// head that the PEI service reports and walk forward by each block's own length; GUID lookups are
// built on the walk by type. Builders obtain a block through InternalCreateHob and then fill it
// in; those returning VOID give the caller no sign when creation fails, those returning a pointer
// give NULL. GetHobList asserts on failure and, where execution continues, hands back NULL on an
// error status, which the lookups accept.
VOID *EFIAPI GetHobList (VOID)
{
  VOID        *HobList = NULL;
  EFI_STATUS  Status   = PeiServicesGetHobList (&HobList);

  ASSERT (!EFI_ERROR (Status) && HobList != NULL);
  return EFI_ERROR (Status) ? NULL : HobList;
}

// Returns the first block of Type at or after HobStart, so HobStart itself can match. To go on
// after a hit, the caller must first step past it with GET_NEXT_HOB, or the same block comes back.
// The end marker stops the loop before its type is compared, so asking for the end type gives
// NULL.
VOID *EFIAPI GetNextHob (IN UINT16 Type, IN CONST VOID *HobStart)
{
  EFI_PEI_HOB_POINTERS  Hob;

  if (HobStart == NULL) {
    return NULL;
  }
  Hob.Raw = (UINT8 *)HobStart;
  while (!END_OF_HOB_LIST (Hob)) {
    if (Hob.Header->HobType == Type) {
      return Hob.Raw;
    }
    if (Hob.Header->HobLength < sizeof (EFI_HOB_GENERIC_HEADER)) {
      //
      // A damaged list would make the walk loop or run off; stop here.
      //
      return NULL;
    }
    Hob.Raw = (UINT8 *)GET_NEXT_HOB (Hob);
  }
  return NULL;
}

VOID *EFIAPI GetFirstHob (IN UINT16 Type)
{
  return GetNextHob (Type, GetHobList ());
}

VOID *EFIAPI GetNextGuidHob (IN CONST EFI_GUID *Guid, IN CONST VOID *HobStart)
{
  EFI_PEI_HOB_POINTERS  GuidHob;

  GuidHob.Raw = (UINT8 *)HobStart;
  while ((GuidHob.Raw = (UINT8 *)GetNextHob (EFI_HOB_TYPE_GUID_EXTENSION, GuidHob.Raw)) != NULL) {
    if (CompareGuid (Guid, &GuidHob.Guid->Name)) {
      break;
    }
    // Without this step the next GetNextHob call would return the same non-matching block again,
    // without end.
    GuidHob.Raw = (UINT8 *)GET_NEXT_HOB (GuidHob);
  }
  return GuidHob.Raw;
}

VOID *EFIAPI GetFirstGuidHob (IN CONST EFI_GUID *Guid)
{
  return GetNextGuidHob (Guid, GetHobList ());
}

EFI_BOOT_MODE EFIAPI GetBootModeHob (VOID)
{
  // The list begins with the hand-off table, so its head can be read as one. With no list, the
  // boot mode falls back to full configuration.
  EFI_HOB_HANDOFF_INFO_TABLE  *HandOffHob = (EFI_HOB_HANDOFF_INFO_TABLE *)GetHobList ();

  return HandOffHob != NULL ? HandOffHob->BootMode : BOOT_WITH_FULL_CONFIGURATION;
}

static VOID *InternalCreateHob (IN UINT16 Type, IN UINTN Length)
{
  VOID        *Hob = NULL;
  EFI_STATUS  Status;

  // The service rounds a block's length up to a multiple of 8 in a 16-bit field: 0xFFF8 still
  // fits, 0xFFF9 would become 0x10000. The test also protects the narrowing cast below.
  if (Length > 0xFFF8) {
    return NULL;
  }
  Status = PeiServicesCreateHob (Type, (UINT16)Length, &Hob);
  if (EFI_ERROR (Status)) {
    return NULL;
  }
  return Hob;
}

VOID EFIAPI BuildModuleHob (IN CONST EFI_GUID *ModuleName, IN EFI_PHYSICAL_ADDRESS MemoryAllocationModule, IN UINT64 ModuleLength, IN EFI_PHYSICAL_ADDRESS EntryPoint)
{
  EFI_HOB_MEMORY_ALLOCATION_MODULE  *Hob;

  Hob = (EFI_HOB_MEMORY_ALLOCATION_MODULE *)InternalCreateHob (EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof (*Hob));
  if (Hob == NULL) {
    return;
  }
  // CreateHob does not clear the block, so the header is zeroed first; this also covers its
  // reserved bytes, which no assignment below reaches.
  ZeroMem (&Hob->MemoryAllocationHeader, sizeof (Hob->MemoryAllocationHeader));
  Hob->MemoryAllocationHeader.MemoryBaseAddress = MemoryAllocationModule;
  Hob->MemoryAllocationHeader.MemoryLength      = ModuleLength;
  Hob->MemoryAllocationHeader.MemoryType        = EfiBootServicesCode;
  CopyGuid (&Hob->ModuleName, ModuleName);
  Hob->EntryPoint = EntryPoint;
}

VOID EFIAPI BuildResourceDescriptorHob (IN EFI_RESOURCE_TYPE ResourceType, IN EFI_RESOURCE_ATTRIBUTE_TYPE ResourceAttribute, IN EFI_PHYSICAL_ADDRESS PhysicalStart, IN UINT64 NumberOfBytes)
{
  EFI_HOB_RESOURCE_DESCRIPTOR  *Hob;

  Hob = (EFI_HOB_RESOURCE_DESCRIPTOR *)InternalCreateHob (EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof (*Hob));
  if (Hob == NULL) {
    return;
  }
  // No owner is passed in, so the field is zeroed rather than left with old memory contents.
  ZeroMem (&Hob->Owner, sizeof (Hob->Owner));
  Hob->ResourceType      = ResourceType;
  Hob->ResourceAttribute = ResourceAttribute;
  Hob->PhysicalStart     = PhysicalStart;
  Hob->ResourceLength    = NumberOfBytes;
}

VOID *EFIAPI BuildGuidHob (IN CONST EFI_GUID *Guid, IN UINTN DataLength)
{
  EFI_HOB_GUID_TYPE  *Hob;

  //
  // The HOB length is 16 bits and must stay a multiple of 8.
  //
  if (Guid == NULL || DataLength > (0xFFF8 - sizeof (EFI_HOB_GUID_TYPE))) {
    return NULL;
  }
  // The header takes 24 bytes, so DataLength can be at most 0xFFE0. Checking it before this
  // addition also keeps a huge DataLength from wrapping to a small sum.
  Hob = (EFI_HOB_GUID_TYPE *)InternalCreateHob (EFI_HOB_TYPE_GUID_EXTENSION, sizeof (EFI_HOB_GUID_TYPE) + DataLength);
  if (Hob == NULL) {
    return NULL;
  }
  CopyGuid (&Hob->Name, Guid);
  // Points just past the header, at the data area. Its bytes are not set here, so the caller must
  // fill them.
  return Hob + 1;
}

VOID *EFIAPI BuildGuidDataHob (IN CONST EFI_GUID *Guid, IN VOID *Data, IN UINTN DataLength)
{
  VOID  *HobData;

  // Empty data may come with a NULL pointer: the copy of zero bytes then returns HobData at once.
  if (DataLength > 0 && Data == NULL) {
    return NULL;
  }
  HobData = BuildGuidHob (Guid, DataLength);
  if (HobData == NULL) {
    return NULL;
  }
  return CopyMem (HobData, Data, DataLength);
}

VOID EFIAPI BuildFvHob (IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length)
{
  EFI_HOB_FIRMWARE_VOLUME  *Hob;

  Hob = (EFI_HOB_FIRMWARE_VOLUME *)InternalCreateHob (EFI_HOB_TYPE_FV, sizeof (*Hob));
  if (Hob == NULL) {
    return;
  }
  Hob->BaseAddress = BaseAddress;
  Hob->Length      = Length;
}

VOID EFIAPI BuildFv2Hob (IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length, IN CONST EFI_GUID *FvName, IN CONST EFI_GUID *FileName)
{
  EFI_HOB_FIRMWARE_VOLUME2  *Hob;

  Hob = (EFI_HOB_FIRMWARE_VOLUME2 *)InternalCreateHob (EFI_HOB_TYPE_FV2, sizeof (*Hob));
  if (Hob == NULL) {
    return;
  }
  Hob->BaseAddress = BaseAddress;
  Hob->Length      = Length;
  CopyGuid (&Hob->FvName, FvName);
  CopyGuid (&Hob->FileName, FileName);
}

VOID EFIAPI BuildCvHob (IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length)
{
  EFI_HOB_UEFI_CAPSULE  *Hob;

  Hob = (EFI_HOB_UEFI_CAPSULE *)InternalCreateHob (EFI_HOB_TYPE_UEFI_CAPSULE, sizeof (*Hob));
  if (Hob == NULL) {
    return;
  }
  Hob->BaseAddress = BaseAddress;
  Hob->Length      = Length;
}

VOID EFIAPI BuildCpuHob (IN UINT8 SizeOfMemorySpace, IN UINT8 SizeOfIoSpace)
{
  EFI_HOB_CPU  *Hob;

  Hob = (EFI_HOB_CPU *)InternalCreateHob (EFI_HOB_TYPE_CPU, sizeof (*Hob));
  if (Hob == NULL) {
    return;
  }
  Hob->SizeOfMemorySpace = SizeOfMemorySpace;
  Hob->SizeOfIoSpace     = SizeOfIoSpace;
  ZeroMem (Hob->Reserved, sizeof (Hob->Reserved));
}

static VOID InternalBuildAllocationHob (IN CONST EFI_GUID *Name, IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length, IN EFI_MEMORY_TYPE MemoryType)
{
  EFI_HOB_MEMORY_ALLOCATION  *Hob;

  Hob = (EFI_HOB_MEMORY_ALLOCATION *)InternalCreateHob (EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof (*Hob));
  if (Hob == NULL) {
    return;
  }
  ZeroMem (&Hob->AllocDescriptor, sizeof (Hob->AllocDescriptor));
  // A NULL Name leaves the zero GUID written above, which is how BuildMemoryAllocationHob records
  // an unnamed allocation.
  if (Name != NULL) {
    CopyGuid (&Hob->AllocDescriptor.Name, Name);
  }
  Hob->AllocDescriptor.MemoryBaseAddress = BaseAddress;
  Hob->AllocDescriptor.MemoryLength      = Length;
  Hob->AllocDescriptor.MemoryType        = MemoryType;
}

VOID EFIAPI BuildStackHob (IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length)
{
  // This name is what marks the block as the stack; otherwise it is an ordinary boot-services data
  // allocation.
  static EFI_GUID  StackGuid = { 0x4ed4bf27, 0x4092, 0x42e9, { 0x80, 0x7d, 0x52, 0x7b, 0x1d, 0x00, 0xc9, 0xbd } };

  InternalBuildAllocationHob (&StackGuid, BaseAddress, Length, EfiBootServicesData);
}

VOID EFIAPI BuildMemoryAllocationHob (IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length, IN EFI_MEMORY_TYPE MemoryType)
{
  InternalBuildAllocationHob (NULL, BaseAddress, Length, MemoryType);
}
